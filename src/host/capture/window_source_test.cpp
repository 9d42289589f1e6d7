/*
 * Runs window capture against simulated display and window worlds. The fixture installs both
 * worlds, makes a window and its target, and wraps opening, presenting and taking a frame. Tests
 * then change the window or plan a fault, often between opening and taking, and check the update,
 * the error text and the counts of sessions, pools and initialised threads. Where an error is
 * expected they call next_frame or open_window_source directly, because the fixture's helpers
 * report errors as test failures. One test runs the capture thread itself through a subscription.
 */
#include "src/host/capture/window_source.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/sim/display_world.h"
#include "platform/sim/window_world.h"

namespace corvane::host::capture {
namespace {

namespace gfx = platform::gfx;
namespace wnd = platform::wnd;
using platform::sim::SimWindowConfig;
using namespace std::chrono_literals;

// One GPU with video support, one 640 × 480 window of another process in
// the foreground; frames come only when presented.
class WindowSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    displays.add_adapter(u"gpu", true);
    window = windows.create_window(SimWindowConfig{});
    windows.set_foreground(window);
    target = std::make_shared<WindowTarget>();
    target->window = window;
    target->process_id = 4000;
    target->thread_id = 4001;
  }

  // Gives null when opening failed, so a test has to assert the result before it uses the source.
  std::unique_ptr<CaptureSource> open() {
    auto s = open_window_source(target, clock);
    EXPECT_TRUE(s) << s.error().chain();
    return s ? std::move(*s) : nullptr;
  }
  // Presents `n` pictures and waits until the worker delivered them.
  void present(int n = 1) {
    windows.present(window, n);
    windows.flush();
  }
  // An error is reported and then turned into an empty update, so a test that expects emptiness
  // still fails on it. The timeout passes in real time, whatever the manual clock shows.
  FrameUpdate next(CaptureSource& s, std::chrono::nanoseconds timeout = 50ms) {
    auto u = s.next_frame(timeout, pool, false);
    EXPECT_TRUE(u) << u.error().chain();
    return u ? std::move(*u) : FrameUpdate{};
  }
  // Reads the number carried by the picture, which tells the presented pictures apart: the first
  // carries 1, the second 2.
  static std::optional<std::uint16_t> counter(CapturedFrame& f) {
    auto p = read_back_gpu_frame(f);
    EXPECT_TRUE(p) << p.error().chain();
    if (!p) return std::nullopt;
    return platform::sim::read_frame_counter(*p, f.width, f.height);
  }

  // The order of these members matters: each world comes before the scope that installs it, so the
  // scope is taken down first. A test's own source goes earlier still, while both worlds are in
  // place.
  platform::sim::SimDisplayWorld displays;
  gfx::testing::ScopedGraphics graphics_scope{displays};
  platform::sim::SimWindowWorld windows;
  wnd::testing::ScopedWindowSystem window_scope{windows};
  ManualClock clock;
  FramePool pool;
  wnd::Hwnd window = 0;
  std::shared_ptr<WindowTarget> target;
};

TEST_F(WindowSourceTest, DeliversThePresentedPicturesOnThePooledTexture) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(windows.started_sessions(), 1);
  present();
  auto u = next(*s);
  ASSERT_TRUE(u.frame);
  EXPECT_FALSE(u.cursor_shape);
  EXPECT_FALSE(u.overlay_frame);
  EXPECT_EQ(u.pointer_state, kNoPointerNews);
  EXPECT_EQ(u.cursor_on_display, kNoDisplayNews);
  EXPECT_EQ(u.frame->width, 640u);
  EXPECT_EQ(u.frame->height, 480u);
  // Exact equality holds because the manual clock stands still unless moved.
  EXPECT_EQ(u.frame->capture_time, clock.now());
  EXPECT_EQ(counter(*u.frame), 1);
  EXPECT_TRUE(target->frame_seen.load());
  EXPECT_EQ(pool.size(), 1u);
  auto* texture = u.frame->texture->texture.get();

  // Once nobody else holds the frame, its texture is used again.
  u = {};
  present();
  auto again = s->next_frame(50ms, pool, true);  // drawing the cursor changes nothing
  ASSERT_TRUE(again && again->frame);
  EXPECT_FALSE(again->overlay_frame);
  EXPECT_EQ(again->frame->texture->texture.get(), texture);
  EXPECT_EQ(counter(*again->frame), 2);
}

TEST_F(WindowSourceTest, TwoWaitingNotificationsGiveTheNewerPicture) {
  auto s = open();
  ASSERT_TRUE(s);
  // Both arrivals are counted. The wait uses one, try_receive the other, and picture 1 is closed
  // in favour of picture 2.
  present(2);
  auto u = next(*s);
  ASSERT_TRUE(u.frame);
  EXPECT_EQ(counter(*u.frame), 2);
  // Nothing is left over for the next call.
  EXPECT_TRUE(next(*s, 10ms).empty());
}

TEST_F(WindowSourceTest, AFullChannelDropsNotificationsButThePoolKeepsTwoBuffers) {
  auto s = open();
  ASSERT_TRUE(s);
  present(5);  // two pictures fit the pool, two notifications the channel
  auto u = next(*s);
  ASSERT_TRUE(u.frame);
  // Pictures 3 to 5 found no free buffer, so the newest one kept is 2 and not 5.
  EXPECT_EQ(counter(*u.frame), 2);
  EXPECT_TRUE(next(*s, 10ms).empty());
}

TEST_F(WindowSourceTest, MinimisedWindowsGiveEmptyUpdatesUntilRestored) {
  auto s = open();
  ASSERT_TRUE(s);
  windows.set_iconic(window, true);
  present();
  // The empty update still uses up the notification and closes the frame, so the buffers are free
  // for the restored window.
  EXPECT_TRUE(next(*s).empty());
  windows.set_iconic(window, false);
  present();
  auto u = next(*s);
  ASSERT_TRUE(u.frame);
  EXPECT_EQ(window_state(*target), proto::ApplicationsState::Active);
}

// Active needs both the foreground and an enabled window. Each half is taken away in turn, and
// next_frame accepts Inactive just as well.
TEST_F(WindowSourceTest, BackgroundAndDisabledWindowsKeepBeingCaptured) {
  auto s = open();
  ASSERT_TRUE(s);
  windows.set_enabled(window, false);  // behind its own modal dialog
  present();
  EXPECT_TRUE(next(*s).frame);
  EXPECT_EQ(window_state(*target), proto::ApplicationsState::Inactive);
  windows.set_enabled(window, true);
  windows.set_foreground(0);
  present();
  EXPECT_TRUE(next(*s).frame);
  EXPECT_EQ(window_state(*target), proto::ApplicationsState::Inactive);
}

TEST_F(WindowSourceTest, ResizingGivesOneEmptyUpdateThenFramesOfTheNewSize) {
  auto s = open();
  ASSERT_TRUE(s);
  windows.set_frame(window, {0, 0, 800, 600});
  present();
  // The content is 800 × 600 but the pool still 640 × 480, so picture 1 is given up for a recreate
  // and picture 2 is the first delivered.
  EXPECT_TRUE(next(*s).empty());
  present();
  auto u = next(*s);
  ASSERT_TRUE(u.frame);
  EXPECT_EQ(u.frame->width, 800u);
  EXPECT_EQ(u.frame->height, 600u);
  EXPECT_EQ(counter(*u.frame), 2);
  EXPECT_EQ(windows.started_sessions(), 1);
}

TEST_F(WindowSourceTest, AResizeWithoutAFrameWithinATimeoutRebuildsTheSession) {
  auto s = open();
  ASSERT_TRUE(s);
  windows.set_frame(window, {0, 0, 320, 200});
  present();
  EXPECT_TRUE(next(*s).empty());  // recreated
  EXPECT_TRUE(next(*s, 5ms).empty());  // nothing came: rebuilt
  // One call for opening and one for the rebuild. The old session and pool were stopped, hence one
  // of each below.
  EXPECT_EQ(windows.faults().calls("CreateFreeThreaded"), 2);
  EXPECT_EQ(windows.started_sessions(), 1);
  EXPECT_EQ(windows.open_pools(), 1);
  present();
  auto u = next(*s);
  ASSERT_TRUE(u.frame);
  EXPECT_EQ(u.frame->width, 320u);
}

TEST_F(WindowSourceTest, AFailedRebuildEndsTheCaptureWithTheStartError) {
  auto s = open();
  ASSERT_TRUE(s);
  windows.set_frame(window, {0, 0, 320, 200});
  present();
  EXPECT_TRUE(next(*s).empty());
  // Planned after opening, so it strikes the start inside the rebuild that the next timeout
  // brings.
  windows.faults().fail("StartCapture", 0x80070005);
  auto u = s->next_frame(5ms, pool, false);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "StartCapture");
  // The half-built session was taken down; the old one still runs until release.
  EXPECT_EQ(windows.open_pools(), 1);
}

TEST_F(WindowSourceTest, OversizedWindowsEndTheCapture) {
  // The first two exceed only the side limit, by one pixel, at an area of 1,638,500. The third
  // keeps to the sides but has 35,397,632 pixels, 8,192 over the area limit.
  for (wnd::Rect frame : {wnd::Rect{0, 0, 16385, 100}, wnd::Rect{0, 0, 100, 16385}, wnd::Rect{0, 0, 8192, 4321}}) {
    // Opening refuses such sizes itself, so the window starts small and grows afterwards.
    windows.set_frame(window, {0, 0, 640, 480});
    auto s = open();
    ASSERT_TRUE(s);
    windows.set_frame(window, frame);
    present();
    auto u = s->next_frame(50ms, pool, false);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), "invalid window dimensions");
  }
  // The largest allowed area is fine.
  windows.set_frame(window, {0, 0, 640, 480});
  auto s = open();
  windows.set_frame(window, {0, 0, 8192, 4320});
  present();
  EXPECT_TRUE(next(*s).empty());
}

TEST_F(WindowSourceTest, ClosedWindowsAreUnavailableOnlyWhenAFrameIsTaken) {
  auto s = open();
  ASSERT_TRUE(s);
  present();  // a frame waits when the window closes
  windows.destroy_window(window);
  windows.flush();
  EXPECT_TRUE(target->closed.load());
  // The waiting frame leads next_frame to the state check, which finds the window closed.
  auto u = s->next_frame(50ms, pool, false);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "window is unavailable");
}

TEST_F(WindowSourceTest, ACloseWithoutFramesKeepsGivingEmptyUpdates) {
  auto s = open();
  ASSERT_TRUE(s);
  windows.destroy_window(window);
  windows.flush();
  EXPECT_TRUE(target->closed.load());
  // Without a notification the wait runs out before the window's state is looked at.
  EXPECT_TRUE(next(*s, 5ms).empty());
  EXPECT_TRUE(next(*s, 5ms).empty());
}

TEST_F(WindowSourceTest, WindowsThatCantBeShownAreUnavailable) {
  // The desktop case makes the state Locked, the last one Failed, and the three between fail the
  // validity check and give Closed. next_frame turns them all into the same error.
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"secure desktop", [&] { windows.set_input_desktop(u"Winlogon"); }},
      {"cloaked", [&] { windows.set_cloaked(window, 1); }},
      {"affinity", [&] { windows.set_affinity(window, wnd::kWdaMonitor); }},
      {"invisible", [&] { windows.set_visible(window, false); }},
      {"ended", [&] { target->ended.store(true); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the case before; otherwise open could already fail, or the old cause would hide the
    // new one.
    windows.set_input_desktop(u"Default");
    windows.set_cloaked(window, 0);
    windows.set_affinity(window, wnd::kWdaNone);
    windows.set_visible(window, true);
    target->ended.store(false);
    auto s = open();
    ASSERT_TRUE(s);
    c.change();
    EXPECT_TRUE(next(*s, 5ms).empty());  // no frame, no check
    present();
    auto u = s->next_frame(50ms, pool, false);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), "window is unavailable");
  }
}

TEST_F(WindowSourceTest, FailuresToTakeAFrameAreNotErrors) {
  auto s = open();
  ASSERT_TRUE(s);
  windows.faults().fail("TryGetNextFrame", 0x80004005);
  present();
  EXPECT_TRUE(next(*s).empty());
  windows.faults().fail("TryGetNextFrame", gfx::kOk);  // no frame
  present();
  EXPECT_TRUE(next(*s).empty());
}

TEST_F(WindowSourceTest, SurfaceFailuresEndTheCapture) {
  for (const char* call : {"get_Surface", "IDirect3DDxgiInterfaceAccess", "GetInterface", "CreateTexture2D"}) {
    SCOPED_TRACE(call);
    // A pooled frame could bring its own texture, and CreateTexture2D would then not be called.
    pool.clear();
    auto s = open();
    ASSERT_TRUE(s);
    if (std::string_view(call) == "CreateTexture2D") {
      displays.faults().fail(call, 0x8007000E);
    } else {
      windows.faults().fail(call, 0x80004005);
    }
    present();
    auto u = s->next_frame(50ms, pool, false);
    ASSERT_FALSE(u);
    EXPECT_NE(u.error().chain().find(call), std::string::npos) << u.error().chain();
  }
}

TEST_F(WindowSourceTest, OpeningChecksTheWindowAndTheDevice) {
  windows.set_input_desktop(u"Winlogon");
  auto s = open_window_source(target, clock);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "window is unavailable");
  windows.set_input_desktop(u"Default");

  windows.set_frame(window, {0, 0, 0, 100});
  s = open_window_source(target, clock);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid window dimensions");
  windows.set_frame(window, {0, 0, 640, 480});

  windows.faults().fail("StartCapture", 0x80070005);
  s = open_window_source(target, clock);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "StartCapture");
  // The failure came after the pool, its handler and the Closed subscription were in place; the
  // counts show the pool, session and runtime given back.
  EXPECT_EQ(windows.open_pools(), 0);
  EXPECT_EQ(windows.started_sessions(), 0);
  EXPECT_EQ(windows.initialised_threads(), 0);
}

// Has its own worlds, because the fixture's adapter supports video. No clock is passed, so the
// system clock is used.
TEST(WindowSourceDevice, ADeviceWithoutVideoSupportCantCaptureWindows) {
  platform::sim::SimDisplayWorld plain;
  plain.add_adapter(u"basic", false);
  gfx::testing::ScopedGraphics graphics_scope(plain);
  platform::sim::SimWindowWorld windows;
  wnd::testing::ScopedWindowSystem window_scope(windows);
  auto target = std::make_shared<WindowTarget>();
  target->window = windows.create_window(SimWindowConfig{});
  target->process_id = 4000;
  target->thread_id = 4001;
  auto s = open_window_source(target);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "the device has no video support");
  EXPECT_EQ(windows.initialised_threads(), 0);
}

TEST_F(WindowSourceTest, ReleaseTakesEverythingDown) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(windows.initialised_threads(), 1);
  s.reset();
  EXPECT_EQ(windows.started_sessions(), 0);
  EXPECT_EQ(windows.open_pools(), 0);
  EXPECT_EQ(windows.initialised_threads(), 0);
  // The Closed handler is gone: closing the window now changes nothing.
  windows.destroy_window(window);
  windows.flush();
  EXPECT_FALSE(target->closed.load());
}

TEST_F(WindowSourceTest, SupportNeedsTheRuntimeTheSessionAndTheItemFactory) {
  EXPECT_TRUE(window_capture_supported());
  windows.set_capture_supported(false);
  EXPECT_FALSE(window_capture_supported());
  windows.set_capture_supported(true);
  windows.faults().fail("RoInitialize", 0x80010106);
  EXPECT_FALSE(window_capture_supported());
  windows.faults().fail("RoGetActivationFactory(GraphicsCaptureItem)", 0x80040154, 2);
  EXPECT_FALSE(window_capture_supported());
  // Also covers the failed RoInitialize, which must not be balanced by an uninitialise.
  EXPECT_EQ(windows.initialised_threads(), 0);
}

TEST_F(WindowSourceTest, AThreadWithoutTheRuntimeTakesAnMtaReferenceAndRetries) {
  windows.faults().fail("RoGetActivationFactory(GraphicsCaptureItem)", wnd::kCoENotInitialized);
  // The item factory is not cached, so the planned failure meets this fetch; the second try
  // succeeds.
  EXPECT_TRUE(window_capture_supported());
  EXPECT_EQ(windows.faults().calls("CoIncrementMTAUsage"), 1);
}

TEST_F(WindowSourceTest, AgileFactoriesAreFetchedOnce) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(window_capture_supported());
  // The later calls find the factory in cached_factory, which accepts it only within the same
  // window system generation.
  EXPECT_EQ(windows.faults().calls("RoGetActivationFactory(GraphicsCaptureSession)"), 1);
}

TEST(WindowSourceFactories, OtherFactoriesAreFetchedForEachUse) {
  platform::sim::SimWindowWorld windows;
  windows.set_factories_agile(false);
  wnd::testing::ScopedWindowSystem scope(windows);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(window_capture_supported());
  // A factory that isn't agile never enters the cache, so each round fetches anew.
  EXPECT_EQ(windows.faults().calls("RoGetActivationFactory(GraphicsCaptureSession)"), 3);
}

// The capture thread against the worker thread of the window system: frames
// flow through the registry to a subscriber until the window can't be shown.
TEST_F(WindowSourceTest, CaptureThreadFollowsAWindowUntilItIsHidden) {
  auto sub = subscribe_capture(target, 60, false);
  ASSERT_TRUE(sub) << sub.error().chain();
  std::uint32_t seen = sub->shared->wake_word();
  // One limit for both loops, so a capture that stalls fails the checks instead of hanging the
  // test.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (sub->shared->read_slot().frame_count < 3 && std::chrono::steady_clock::now() < end) {
    windows.present(window);
    seen = sub->shared->wait_wake(seen, 20ms);
  }
  auto slot = sub->shared->read_slot();
  ASSERT_GE(slot.frame_count, 3u);
  ASSERT_TRUE(slot.latest_frame);
  EXPECT_EQ(slot.latest_frame->width, 640u);

  windows.set_cloaked(window, 1);
  while (!sub->shared->thread_ended() && std::chrono::steady_clock::now() < end) {
    // Hiding alone goes unnoticed: the state is checked only when a frame is taken, so pictures
    // must keep coming.
    windows.present(window);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(sub->shared->thread_ended());
  EXPECT_TRUE(target->ended.load());
  unsubscribe_capture(*sub);
}

}  // namespace
}  // namespace corvane::host::capture
