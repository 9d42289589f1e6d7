/*
 * Exercises the capture threads and their registry, first with a scripted source behind a replaced
 * environment, then with the default environment on simulated displays. The fixture runs real
 * threads on a test clock and steers them through two channels: updates queued for the source, and
 * a gate that holds chosen openings. Tests wait for a visible effect, such as a counter, a log
 * line or the end of the thread, before they check anything else. A subscription must be given up
 * before its test ends, because the fixture's destructor expects that no capture thread is left.
 */
#include "src/host/capture/capture.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/sim/desktop_sim.h"
#include "platform/sim/display_world.h"
#include "src/host/capture/test_support.h"

namespace corvane::host::capture {
namespace {

using namespace std::chrono_literals;
// Must equal the logger name used in capture.cpp, or the log checks find nothing.
constexpr std::string_view kCaptureLog = "corvane_lib::host::capture";

using testing::SkipClock;
using testing::eventually;

// A source whose updates a test scripts; with nothing scripted it returns an
// empty update after a short real pause (a still desktop).
class ScriptedSource final : public CaptureSource {
 public:
  // Shared by the test and each source that the environment opens, so queued updates and recorded
  // calls survive a reopening.
  struct Shared {
    std::mutex mutex;
    std::deque<Result<FrameUpdate>> updates;
    std::vector<std::uint8_t> rates;
    std::vector<bool> draw_flags;
    int calls = 0;
    Clock* clock = nullptr;
    bool frames_when_idle = false;
  };
  explicit ScriptedSource(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  // Queued updates go out at once and in order, errors included. An error makes the loop drop this
  // source, and the next source goes on with the rest of the queue.
  Result<FrameUpdate> next_frame(std::chrono::nanoseconds, FramePool& pool, bool draw) override {
    std::unique_lock lock(s_->mutex);
    ++s_->calls;
    s_->draw_flags.push_back(draw);
    if (!s_->updates.empty()) {
      auto u = std::move(s_->updates.front());
      s_->updates.pop_front();
      return u;
    }
    const bool frames = s_->frames_when_idle;
    // Released before the pause, so that push() and calls() aren't held up by an idle source.
    lock.unlock();
    std::this_thread::sleep_for(1ms);
    FrameUpdate u;
    // Stamped with the test clock, the one the loop paces on, so the deadlines follow these
    // frames.
    if (frames) u.frame = take_cpu_frame(pool, 2, 2, s_->clock->now());
    return u;
  }
  void set_frame_rate(std::uint8_t fps) override {
    std::lock_guard lock(s_->mutex);
    s_->rates.push_back(fps);
  }

 private:
  std::shared_ptr<Shared> s_;
};

// The environment's functions hold `this`, and threads call them, so no capture thread may outlive
// the fixture.
class CaptureThreadTest : public ::testing::Test {
 protected:
  CaptureThreadTest() {
    source->clock = &clock;
    env.clock = &clock;
    env.open_display = [this](std::uint8_t screen) -> Result<std::unique_ptr<CaptureSource>> {
      std::unique_lock lock(open_mutex);
      const int n = ++opens;
      open_changed.notify_all();
      // Opening n passes when it lies below block_open_at or has been released. With block_open_at
      // = 4 and released = 0, openings 1 to 3 pass and the 4th waits until release_through(4).
      open_changed.wait(lock, [&] { return n < block_open_at || released >= n; });
      // The first `open_failures` openings fail, counted over the whole test and not per
      // subscription.
      if (n <= open_failures) return fail("display {} doesn't exist", screen);
      return std::make_unique<ScriptedSource>(source);
    };
    env.open_window = [this](const std::shared_ptr<WindowTarget>&) -> Result<std::unique_ptr<CaptureSource>> {
      if (window_opens_fail) return fail("window is unavailable");
      return std::make_unique<ScriptedSource>(source);
    };
    env.start_thread = [](std::string name, std::function<void()> body) {
      EXPECT_EQ(name.rfind("corvane-capture-", 0), 0u);
      std::thread(std::move(body)).detach();
    };
  }
  ~CaptureThreadTest() override {
    // Opened first: a thread held at the gate could never see its stop flag, and the wait below
    // would fail.
    release_all();
    EXPECT_TRUE(eventually([] { return testing::running_capture_threads() == 0; })) << "a capture thread is still running";
  }

  void release_all() {
    std::lock_guard lock(open_mutex);
    // Higher than any opening number a test reaches, so the gate stays open from here on.
    released = 1 << 30;
    open_changed.notify_all();
  }
  void release_through(int n) {
    std::lock_guard lock(open_mutex);
    released = n;
    open_changed.notify_all();
  }
  bool wait_opens(int n) {
    // `opens` rises as an opening begins, so seeing the nth one proves that the loop has fully
    // handled the one before.
    std::unique_lock lock(open_mutex);
    return open_changed.wait_for(lock, 5s, [&] { return opens >= n; });
  }
  void push(Result<FrameUpdate> u) {
    std::lock_guard lock(source->mutex);
    source->updates.push_back(std::move(u));
  }
  int calls() {
    std::lock_guard lock(source->mutex);
    return source->calls;
  }

  SkipClock clock;
  std::shared_ptr<ScriptedSource::Shared> source = std::make_shared<ScriptedSource::Shared>();
  CaptureEnvironment env;
  std::mutex open_mutex;
  std::condition_variable open_changed;
  int opens = 0;
  int open_failures = 0;
  int block_open_at = 1 << 30;
  int released = 0;
  bool window_opens_fail = false;
  log::Capture logs;
};

TEST(CapturePacing, FrameIntervals) {
  EXPECT_EQ(frame_interval(0), 1s);
  EXPECT_EQ(frame_interval(1), 1s);
  // The division truncates: 10^9 / 30 loses a third of a nanosecond.
  EXPECT_EQ(frame_interval(30), 33'333'333ns);
  EXPECT_EQ(frame_interval(60), 16'666'666ns);
}

TEST(CapturePacing, DeadlinesFollowFramesButCatchUpAtMostOneSixtyFourth) {
  const auto i = 64ms;
  const Clock::time_point base = Clock::time_point{} + 10s;
  EXPECT_EQ(next_capture_deadline(std::nullopt, base, i), base + i);
  // A frame that came late moves the deadline with it.
  EXPECT_EQ(next_capture_deadline(base, base + 30ms, i), base + 30ms + i);
  // A frame well before the deadline catches up by only 1 ms (64 ms / 64).
  EXPECT_EQ(next_capture_deadline(base, base - 20ms, i), base - 1ms + i);
  // Near the clock's origin the previous deadline stands.
  const Clock::time_point origin{};
  // The previous deadline, 0.5 ms after the origin, is less than the 1 ms catch-up, so nothing is
  // subtracted and 0.5 ms + 64 ms comes out.
  EXPECT_EQ(next_capture_deadline(origin + 500us, origin, i), origin + 500us + i);
}

TEST_F(CaptureThreadTest, OneCaptureServesTwoSubscribersAtTheFastestRate) {
  testing::ScopedCaptureEnvironment scope(env);
  auto slow = subscribe_capture(std::uint8_t{2}, 30, false).value();
  auto fast = subscribe_capture(std::uint8_t{2}, 60, true).value();
  EXPECT_EQ(slow.shared, fast.shared);
  EXPECT_NE(slow.id, fast.id);
  EXPECT_EQ(slow.shared->max_subscriber_fps(), 60);
  ASSERT_TRUE(eventually([&] { return calls() >= 3; }));
  unsubscribe_capture(fast);
  // Only the last rate is checked, since earlier entries depend on which rate the thread read when
  // it opened the source.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(source->mutex);
    return !source->rates.empty() && source->rates.back() == 30;
  }));
  EXPECT_FALSE(slow.shared->stopped());
  // Both subscribers were served by a single opening.
  EXPECT_EQ(opens, 1);
  unsubscribe_capture(slow);
  EXPECT_TRUE(slow.shared->stopped());
  // Waited for because the "capture stopped" line checked below is written before thread_ended()
  // turns true.
  ASSERT_TRUE(eventually([&] { return slow.shared->thread_ended(); }));
  EXPECT_TRUE(logs.contains(kCaptureLog, log::Level::info, "capture started screen=2 max_short=0 system_cursor=false"));
  EXPECT_TRUE(logs.contains(kCaptureLog, log::Level::info, "capture stopped screen=2"));

  // A stopped capture is not reused: the next subscriber starts a new one.
  auto again = subscribe_capture(std::uint8_t{2}, 30, false).value();
  // `slow` still holds the old record, so this shows that the stop flag, not the record's death,
  // prevents its reuse.
  EXPECT_NE(again.shared, slow.shared);
  unsubscribe_capture(again);
}

TEST_F(CaptureThreadTest, SubscriberRates) {
  // A record on its own, with no thread and no subscribers.
  CaptureShared shared(CaptureKey{});
  EXPECT_EQ(shared.max_subscriber_fps(), 30) << "no subscriber";
  testing::ScopedCaptureEnvironment scope(env);
  auto s = subscribe_capture(std::uint8_t{0}, 0, false).value();
  EXPECT_EQ(s.shared->max_subscriber_fps(), 1) << "raised to at least 1";
  unsubscribe_capture(s);
}

TEST_F(CaptureThreadTest, FailedOpeningsAreLoggedOnTheFirstAndEveryTwentiethAndReportedFromTheFourth) {
  open_failures = 1000;
  block_open_at = 4;
  testing::ScopedCaptureEnvironment scope(env);
  auto s = subscribe_capture(std::uint8_t{3}, 30, false).value();
  // The 4th opening is held at the gate, so exactly three failures have been handled when the slot
  // is read.
  ASSERT_TRUE(wait_opens(4));
  EXPECT_FALSE(s.shared->read_slot().failure) << "three failures are not reported yet";
  block_open_at = 5;
  // Lets the 4th fail and holds the 5th, which makes the 4th failure the newest one published.
  release_through(4);
  ASSERT_TRUE(wait_opens(5));
  EXPECT_EQ(s.shared->read_slot().failure, "display 3 doesn't exist");
  block_open_at = 45;
  // Openings 5 to 44 now fail in one go; the log then holds the 1st, 20th and 40th, and the 60th
  // would be the next.
  release_through(44);
  ASSERT_TRUE(wait_opens(45));
  EXPECT_EQ(logs.count(kCaptureLog, log::Level::warn, "can't open capture: display 3 doesn't exist screen=3"), 3u)
      << "the 1st, 20th and 40th";
  // The stop comes before the release, so the thread leaves its loop after the opening it is held
  // in instead of trying on.
  unsubscribe_capture(s);
  release_all();
  ASSERT_TRUE(eventually([&] { return s.shared->thread_ended(); }));
  EXPECT_LE(opens, 46);
}

TEST_F(CaptureThreadTest, AWindowThatCannotBeOpenedEndsItsCapture) {
  window_opens_fail = true;
  testing::ScopedCaptureEnvironment scope(env);
  auto target = std::make_shared<WindowTarget>();
  auto s = subscribe_capture(target, 30, false).value();
  ASSERT_TRUE(eventually([&] { return s.shared->thread_ended(); }));
  EXPECT_TRUE(target->ended.load());
  // A count of one shows that a window isn't retried.
  EXPECT_EQ(logs.count(kCaptureLog, log::Level::warn, "can't capture the selected window: window is unavailable"), 1u);
  unsubscribe_capture(s);
}

TEST_F(CaptureThreadTest, AnInterruptedWindowCaptureEndsAndADisplayReopens) {
  testing::ScopedCaptureEnvironment scope(env);
  // Queued before the subscription, so the first source fails on its first call and the second
  // opening is the reopening.
  push(fail("access lost"));
  auto display = subscribe_capture(std::uint8_t{1}, 30, false).value();
  ASSERT_TRUE(wait_opens(2));
  EXPECT_TRUE(logs.contains(kCaptureLog, log::Level::info, "capture interrupted, reopening: access lost screen=1"));
  unsubscribe_capture(display);
  // Both captures share the scripted updates: the display's thread must be gone first.
  ASSERT_TRUE(eventually([&] { return display.shared->thread_ended(); }));

  push(fail("the window went away"));
  auto target = std::make_shared<WindowTarget>();
  auto window = subscribe_capture(target, 30, false).value();
  ASSERT_TRUE(eventually([&] { return window.shared->thread_ended(); }));
  EXPECT_TRUE(target->ended.load());
  EXPECT_TRUE(logs.contains(kCaptureLog, log::Level::warn, "window capture interrupted: the window went away"));
  unsubscribe_capture(window);
}

// Pushes three updates in turn: one with several cursor fields, one repeating the shape and one
// taking the cursor off the display. Each is awaited before the next, so each step of the counters
// can be tied to its update.
TEST_F(CaptureThreadTest, PublicationCountsOnlyRealCursorChanges) {
  testing::ScopedCaptureEnvironment scope(env);
  const CursorShape arrow{{1, 2, 3, 4}, 1, 1, 0, 0};
  FrameUpdate first;
  first.cursor_shape = arrow;
  first.pointer_state = 1;
  first.cursor_on_display = 1;  // as stored: no change
  FrameUpdate same_shape;
  same_shape.cursor_shape = arrow;
  FrameUpdate gone;
  gone.cursor_on_display = 0;
  push(first);
  auto s = subscribe_capture(std::uint8_t{0}, 30, false).value();
  // The new shape and the new pointer state arrive in one update and count as one change.
  ASSERT_TRUE(eventually([&] { return s.shared->read_slot().cursor_changes == 1; }));
  auto slot = s.shared->read_slot();
  EXPECT_EQ(slot.cursor_shape_generation, 1u);
  EXPECT_EQ(slot.pointer_state, 1);
  // Read before the push, so that wait_wake() returns even if the thread publishes before the wait
  // begins.
  const std::uint32_t word = s.shared->wake_word();
  push(same_shape);
  // The repeated shape is still published and moves the wake word; only the cursor counters stay.
  EXPECT_NE(s.shared->wait_wake(word, 5s), word);
  slot = s.shared->read_slot();
  EXPECT_EQ(slot.cursor_changes, 1u) << "an identical shape is no news";
  EXPECT_EQ(slot.cursor_shape_generation, 1u);
  push(gone);
  ASSERT_TRUE(eventually([&] { return s.shared->read_slot().cursor_changes == 2; }));
  EXPECT_FALSE(s.shared->read_slot().cursor_on_display);
  unsubscribe_capture(s);
}

TEST_F(CaptureThreadTest, FramesClearTheFailureAndOverlaysGoWhenNobodyDrawsTheCursor) {
  // The 4th failure is the first one published, and the 5th opening succeeds, so the failure is in
  // the slot when the frame arrives.
  open_failures = 4;
  testing::ScopedCaptureEnvironment scope(env);
  auto s = subscribe_capture(std::uint8_t{0}, 30, true).value();
  ASSERT_TRUE(eventually([&] { return s.shared->read_slot().failure.has_value(); }));
  FrameUpdate u;
  u.frame = std::make_shared<CapturedFrame>();
  u.overlay_frame = std::make_shared<CapturedFrame>();
  push(u);
  ASSERT_TRUE(eventually([&] { return s.shared->read_slot().frame_count == 1; }));
  auto slot = s.shared->read_slot();
  EXPECT_FALSE(slot.failure);
  EXPECT_EQ(slot.overlay_count, 1u);
  EXPECT_TRUE(slot.latest_overlay_frame);

  // Joins before the drawing subscriber leaves. The record thus never runs out of subscribers, and
  // what drops the overlay is the changed cursor wish, not a new capture.
  auto plain = subscribe_capture(std::uint8_t{0}, 30, false).value();
  unsubscribe_capture(s);
  ASSERT_TRUE(eventually([&] { return !plain.shared->read_slot().latest_overlay_frame; }));
  const int at = calls();
  // Waits for further calls, so that the last recorded flag comes from a pass after the overlay
  // went.
  ASSERT_TRUE(eventually([&] { return calls() > at + 1; }));
  std::lock_guard lock(source->mutex);
  EXPECT_FALSE(source->draw_flags.back());
  unsubscribe_capture(plain);
}

TEST_F(CaptureThreadTest, AThreadThatCannotStartFailsTheSubscription) {
  // Throws without running the body, so subscribe() must take its count back itself; the fixture's
  // destructor would notice a leftover.
  env.start_thread = [](std::string, std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  {
    testing::ScopedCaptureEnvironment scope(env);
    auto s = subscribe_capture(std::uint8_t{5}, 30, false);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().chain().starts_with("can't start the capture thread: ")) << s.error().chain();
  }
}

TEST_F(CaptureThreadTest, PacingFollowsTheFastestSubscriber) {
  source->frames_when_idle = true;
  testing::ScopedCaptureEnvironment scope(env);
  const auto start = clock.now();
  auto s = subscribe_capture(std::uint8_t{0}, 60, false).value();
  // 61 frames span about 60 intervals, one second at 60 fps.
  ASSERT_TRUE(eventually([&] { return s.shared->read_slot().frame_count >= 61; }));
  unsubscribe_capture(s);
  ASSERT_TRUE(eventually([&] { return s.shared->thread_ended(); }));
  const auto frames = s.shared->read_slot().frame_count;
  // Frames are stamped when taken; each pass sleeps until a quarter interval
  // before its deadline, so n frames span about n − 1 intervals.
  const auto span = clock.now() - start;
  // A pass may wake a quarter interval early, hence the factor 3/4, and the frame counts leave
  // room at both ends. For 61 frames the bounds are about 737 ms and 1033 ms.
  EXPECT_GE(span, (frames - 2) * frame_interval(60) * 3 / 4);
  EXPECT_LE(span, (frames + 1) * frame_interval(60));
}

// ---- against the synthetic display world -------------------------------------

TEST(CaptureWithSimWorld, ReopensAfterAnOutputGoesAndReportsTheMissingDisplay) {
  platform::sim::SimDisplayWorld world;
  platform::gfx::testing::ScopedGraphics scope(world);
  world.set_real_waits(true);
  world.add_adapter(u"gpu");
  world.add_output(0, {.name = u"\\\\.\\DISPLAY1", .desktop = {0, 0, 160, 16}, .primary = true});
  world.set_continuous(u"\\\\.\\DISPLAY1", false);
  log::Capture logs;
  SkipClock clock;
  auto env = default_capture_environment();
  env.clock = &clock;
  testing::ScopedCaptureEnvironment env_scope(env);

  auto s = subscribe_capture(std::uint8_t{0}, 30, false).value();
  // Two images are scripted, and the counter read back from the latest frame's pixels must be 2,
  // which shows that the newer image was kept.
  world.script(u"\\\\.\\DISPLAY1", {platform::sim::ScriptStep::image(), platform::sim::ScriptStep::image()});
  ASSERT_TRUE(eventually([&] { return s.shared->read_slot().frame_count >= 2; }));
  auto frame = s.shared->read_slot().latest_frame;
  ASSERT_TRUE(frame);
  auto px = read_back_gpu_frame(*frame).value();
  EXPECT_EQ(platform::sim::read_frame_counter(px, 160, 16), 2);

  world.remove_output(u"\\\\.\\DISPLAY1");
  // Takes four failed openings after the interruption, since the first three are only retried.
  ASSERT_TRUE(eventually([&] { return s.shared->read_slot().failure.has_value(); }));
  EXPECT_EQ(s.shared->read_slot().failure, "display 0 doesn't exist");
  EXPECT_TRUE(logs.contains(kCaptureLog, log::Level::info, "capture interrupted, reopening: AcquireNextFrame: "));

  // A display appearing at that index is opened again.
  world.add_output(0, {.name = u"\\\\.\\DISPLAY7", .desktop = {0, 0, 160, 16}, .primary = true});
  world.set_continuous(u"\\\\.\\DISPLAY7", false);
  world.script(u"\\\\.\\DISPLAY7", {platform::sim::ScriptStep::image()});
  // The count goes on from 2 because the record is the same, and the publication that adds the
  // frame also clears the failure.
  ASSERT_TRUE(eventually([&] { return s.shared->read_slot().frame_count >= 3; }));
  EXPECT_FALSE(s.shared->read_slot().failure);
  unsubscribe_capture(s);
  ASSERT_TRUE(eventually([&] { return s.shared->thread_ended(); }));
}

// Opening a display moves the capture thread to the input desktop first, so
// that the lock screen is what it duplicates while it shows.
TEST(CaptureWithSimWorld, OpeningADisplayFollowsTheInputDesktop) {
  platform::sim::SimDisplayWorld world;
  platform::gfx::testing::ScopedGraphics scope(world);
  world.add_adapter(u"gpu");
  world.add_output(0, {.name = u"\\\\.\\DISPLAY1", .desktop = {0, 0, 160, 16}, .primary = true});
  ManualClock clock;
  platform::sim::SimDesktops desktops(clock);
  platform::desk::testing::ScopedDesktops desktops_scope(desktops);
  desktops.set_input_desktop(std::u16string(platform::desk::kWinlogonDesktop));
  const auto env = default_capture_environment();
  // Run on a thread of its own, because the desktop is a property of the calling thread and the
  // test's thread should keep its own.
  std::thread([&] {
    auto opened = env.open_display(0);
    EXPECT_TRUE(opened) << opened.error().chain();
    EXPECT_EQ(desktops.desktop_of(std::this_thread::get_id()), platform::desk::kWinlogonDesktop);
  }).join();
  // One opening makes exactly one switch.
  EXPECT_EQ(desktops.switches(), std::vector<std::u16string>{std::u16string(platform::desk::kWinlogonDesktop)});
}

}  // namespace
}  // namespace corvane::host::capture
