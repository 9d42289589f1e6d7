/*
 * Runs one loop for each captured display or window and hands its results to subscribers through a
 * shared record. subscribe() finds or builds the record under the registry lock and starts the
 * thread; the loop then opens a source, paces itself, takes an update and publishes it, while
 * unsubscribe() only raises the stop flag that the loop polls. A display failure leads to a
 * reopening, a window failure ends the thread. Each thread works on its own copy of the
 * environment, so a changed override affects later captures only.
 */
#include "src/host/capture/capture.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "src/host/desktop.h"
#include "src/host/capture/displays.h"
#include "src/host/capture/dxgi.h"
#include "src/host/capture/window_source.h"

namespace corvane::host::capture {

namespace {

constexpr std::string_view kTarget = "corvane_lib::host::capture";
constexpr auto kAcquireTimeout = std::chrono::milliseconds(100);
// Failed display openings are this far apart, so the fourth, the first one reported to
// subscribers, comes after about 750 ms of waiting.
constexpr auto kRetryOpenWait = std::chrono::milliseconds(250);
constexpr auto kReopenWait = std::chrono::milliseconds(50);

// Raised before a thread is started and lowered by the thread's body as its last step, or by
// subscribe() when the start throws.
std::atomic<int> g_running_threads{0};

// Marked, so that the program's exit waits for a capture that is stopping.
void start_std_thread(std::string name, std::function<void()> body) { start_detached_thread(std::move(name), std::move(body)); }

}  // namespace

// ---- CaptureShared ---------------------------------------------------------------

std::uint32_t CaptureShared::wait_wake(std::uint32_t seen, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(slot_mutex_);
  // publish() changes the word under this same mutex, so a publication can't slip in between the
  // check and the sleep. One that came before the call makes it return at once.
  wake_.wait_for(lock, timeout, [&] { return wake_word_.load() != seen; });
  return wake_word_.load();
}

std::uint8_t CaptureShared::max_subscriber_fps() const {
  std::lock_guard lock(subscriber_mutex_);
  if (subscribers_.empty()) return 30;
  std::uint8_t best = 1;
  for (const auto& [id, s] : subscribers_) best = std::max(best, s.fps);
  return best;
}

bool CaptureShared::any_draw_cursor() const {
  std::lock_guard lock(subscriber_mutex_);
  return std::any_of(subscribers_.begin(), subscribers_.end(), [](const auto& s) { return s.second.draw_cursor; });
}

// ---- pacing -----------------------------------------------------------------------

std::chrono::nanoseconds frame_interval(std::uint8_t fps) {
  if (fps <= 1) return std::chrono::seconds(1);
  return std::chrono::nanoseconds(1'000'000'000 / fps);
}

Clock::time_point next_capture_deadline(std::optional<Clock::time_point> previous, Clock::time_point t,
                                        std::chrono::nanoseconds interval) {
  if (!previous) return t + interval;
  // Example at 60 fps (interval 16.667 ms, catch-up 0.260 ms) with the previous deadline at 100
  // ms: a frame at 105 ms gives 121.667 ms, while one at 95 ms is lifted to 99.740 ms and gives
  // 116.406 ms.
  const auto catch_up = interval / 64;
  // Before the clock's origin the earlier deadline itself stands in.
  const Clock::time_point floor =
      previous->time_since_epoch() >= catch_up ? *previous - catch_up : *previous;
  return std::max(t, floor) + interval;
}

// ---- the thread -----------------------------------------------------------------------

class CaptureThread {
 public:
  CaptureThread(const std::shared_ptr<CaptureShared>& shared, const CaptureEnvironment& env)
      : shared_(shared), env_(env), clock_(*env.clock), log_(log::get(kTarget)) {}

  void run() {
    const CaptureKey& key = shared_->key;
    log_->info("capture started screen={} max_short={} system_cursor={}", key.screen, key.max_short,
               key.system_cursor);
    // Windows raises the thread's priority and DPI awareness here; Linux
    // threads of one process share both, so nothing is done.
    if (!shared_->stop_.load()) loop();
    log_->info("capture stopped screen={}", key.screen);
    // The source and the pool go here, on the capture thread, before thread_ended_ is set by the
    // caller in subscribe().
    source_.reset();
    pool_.clear();
  }

 private:
  bool is_window() const { return shared_->key.window != nullptr; }
  bool stopping() const { return shared_->stop_.load(); }
  // The empty stop token never asks for a stop, so a wait runs its full length and the loop sees
  // stop_ only afterwards.
  void sleep(std::chrono::nanoseconds d) { clock_.wait_for(d, std::stop_token()); }

  void loop() {
    std::uint8_t rate = shared_->max_subscriber_fps();
    auto interval = frame_interval(rate);
    std::optional<Clock::time_point> deadline;
    // Failed openings in a row; a successful one sets it back to 0.
    std::uint64_t failures = 0;

    while (!stopping()) {
      // 1-2. Open.
      if (!source_) {
        auto opened = is_window() ? env_.open_window(shared_->key.window) : env_.open_display(shared_->key.screen);
        if (!opened) {
          // A window isn't tried again: `ended` tells the session, and the thread finishes.
          if (is_window()) {
            log_->warn("can't capture the selected window: {:#}", opened.error());
            shared_->key.window->ended.store(true);
            return;
          }
          const std::uint64_t n = failures;
          // `n` counts the failures before this one: n = 0, 19 and 39 log the 1st, 20th and 40th,
          // and n = 3 is the first to be published as a failure.
          if (n == 0 || (n + 1) % 20 == 0) {
            log_->warn("can't open capture: {:#} screen={}", opened.error(), shared_->key.screen);
          }
          if (n + 1 > 3) {
            std::string text = opened.error().chain();
            shared_->publish([&](CaptureShared::Slot& s) { s.failure = std::move(text); });
          }
          ++failures;
          sleep(kRetryOpenWait);
          continue;
        }
        source_ = std::move(*opened);
        failures = 0;
        // Read again, because subscribers may have come, gone or changed their rate during the
        // retries.
        rate = shared_->max_subscriber_fps();
        interval = frame_interval(rate);
      }

      // 3. Rate.
      if (const std::uint8_t r = shared_->max_subscriber_fps(); r != rate) {
        source_->set_frame_rate(r);
        rate = r;
        // A deadline already set stays; the new interval changes how early the loop wakes for it
        // and the deadlines computed after it.
        interval = frame_interval(rate);
      }

      // 4. Pace: wake a quarter interval early and let the source wait.
      if (deadline) {
        // At 60 fps this wakes about 4.17 ms before the deadline. A deadline already passed means
        // no sleep at all.
        const auto wake = *deadline - interval / 4;
        if (wake > clock_.now()) clock_.wait_until(wake, std::stop_token());
      }

      // 5. Cursor choice.
      const bool draw = shared_->any_draw_cursor();
      if (!draw) {
        // Written without publish(), so the wake word stands still and no subscriber wakes just
        // because the overlay was dropped.
        std::lock_guard lock(shared_->slot_mutex_);
        shared_->slot_.latest_overlay_frame.reset();
      }

      // 6-7. Acquire.
      auto update = source_->next_frame(kAcquireTimeout, pool_, draw);
      if (!update) {
        if (is_window()) {
          log_->warn("window capture interrupted: {:#}", update.error());
          shared_->key.window->ended.store(true);
          return;
        }
        log_->info("capture interrupted, reopening: {:#} screen={}", update.error(), shared_->key.screen);
        // The pool is emptied along with the source that filled it. The record keeps its last
        // frames and the deadline survives, so subscribers still have a picture while the display
        // is reopened.
        source_.reset();
        pool_.clear();
        sleep(kReopenWait);
        continue;
      }

      // 8. Deadline.
      const FramePtr& timed = update->frame ? update->frame : update->overlay_frame;
      if (timed) deadline = next_capture_deadline(deadline, timed->capture_time, interval);

      // 9. Nothing new.
      if (update->empty()) continue;

      // 10. Publish.
      publish(std::move(*update));
    }
  }

  void publish(FrameUpdate u) {
    std::shared_ptr<const CursorShape> shape;
    // Allocated before the slot lock is taken, to keep the locked part short.
    if (u.cursor_shape) shape = std::make_shared<const CursorShape>(std::move(*u.cursor_shape));
    shared_->publish([&](CaptureShared::Slot& s) {
      if (u.frame) {
        ++s.frame_count;
        s.latest_frame = std::move(u.frame);
        s.failure.reset();
      }
      if (u.overlay_frame) {
        ++s.overlay_count;
        s.latest_overlay_frame = std::move(u.overlay_frame);
        s.failure.reset();
      }
      bool changed = false;
      // The sentinel means the source said nothing about the state, which differs from reporting
      // the stored value again; neither counts as a change.
      if (u.pointer_state != kNoPointerNews && u.pointer_state != s.pointer_state) {
        s.pointer_state = u.pointer_state;
        changed = true;
      }
      if (u.cursor_on_display != kNoDisplayNews && (u.cursor_on_display != 0) != s.cursor_on_display) {
        s.cursor_on_display = u.cursor_on_display != 0;
        changed = true;
      }
      // Compared by content, so a source that sends the same shape again doesn't raise the
      // generation.
      if (shape && !(s.cursor_shape && *s.cursor_shape == *shape)) {
        s.cursor_shape = std::move(shape);
        ++s.cursor_shape_generation;
        changed = true;
      }
      // One step for each publication, however many cursor fields changed: a new shape together
      // with a new pointer state adds 1, not 2.
      if (changed) ++s.cursor_changes;
    });
  }

  std::shared_ptr<CaptureShared> shared_;
  // Only a reference: the environment must outlive run(). The thread body made in subscribe()
  // holds a copy for this.
  const CaptureEnvironment& env_;
  Clock& clock_;
  std::shared_ptr<spdlog::logger> log_;
  std::unique_ptr<CaptureSource> source_;
  FramePool pool_;
};

void run_capture_thread(const std::shared_ptr<CaptureShared>& shared, const CaptureEnvironment& env) {
  CaptureThread(shared, env).run();
}

// ---- the registry ----------------------------------------------------------------------

CaptureEnvironment default_capture_environment() {
  CaptureEnvironment env;
  env.open_display = [](std::uint8_t screen) -> Result<std::unique_ptr<CaptureSource>> {
    // The duplication shows the desktop the thread sits on: after a switch
    // to the lock screen, that one.
    (void)switch_to_input_desktop();
    // Listed anew at each opening, so the index means the display that holds that place now, even
    // if it is another one than before.
    auto outputs = list_desktop_outputs();
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    if (screen >= outputs->size()) return fail("display {} doesn't exist", screen);
    return open_dxgi_source((*outputs)[screen], screen);
  };
  env.open_window = [](const std::shared_ptr<WindowTarget>& window) { return open_window_source(window); };
  env.start_thread = start_std_thread;
  return env;
}

class CaptureRegistry {
 public:
  static CaptureRegistry& get() {
    static CaptureRegistry registry;
    return registry;
  }

  // The key is filled from the target alone, so subscribers differing in fps or cursor wish share
  // a record. The registry lock is held to the end, thread start included; otherwise two callers
  // could each create a capture for one key.
  Result<Subscription> subscribe(const CaptureTarget& target, std::uint8_t fps, bool draw_cursor) {
    CaptureKey key;
    if (const auto* screen = std::get_if<std::uint8_t>(&target)) {
      key.screen = *screen;
    } else {
      key.window = std::get<std::shared_ptr<WindowTarget>>(target);
    }
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_subscriber_++;
    for (auto it = records_.begin(); it != records_.end();) {
      auto shared = it->second.lock();
      if (!shared) {
        it = records_.erase(it);
        continue;
      }
      // A stopped record can still be alive, held by its thread or an old Subscription, but its
      // loop is ending and must not be joined. unsubscribe() sets stop_ under the same registry
      // lock, so it can't stop between this check and the insertion.
      if (it->first == key && !shared->stop_.load()) {
        std::lock_guard sub(shared->subscriber_mutex_);
        shared->subscribers_[id] = SubscriberWish{draw_cursor, fps};
        return Subscription{shared, id};
      }
      ++it;
    }
    auto shared = std::make_shared<CaptureShared>(key);
    // Entered before the thread starts, so that its first look at the rate finds this subscriber
    // and not the default of 30. Nobody else knows the record yet, hence no subscriber lock.
    shared->subscribers_[id] = SubscriberWish{draw_cursor, fps};
    const CaptureEnvironment env = environment();
    try {
      g_running_threads.fetch_add(1);
      env.start_thread(fmt::format("corvane-capture-{}", key.screen), [shared, env] {
        run_capture_thread(shared, env);
        shared->thread_ended_.store(true);
        g_running_threads.fetch_sub(1);
      });
    } catch (const std::system_error& e) {
      g_running_threads.fetch_sub(1);
      return std::unexpected(Error::from_code(e.code()).context("can't start the capture thread"));
    }
    // Listed only after the thread has started, so a failed start leaves no record behind.
    records_.emplace_back(key, shared);
    return Subscription{shared, id};
  }

  // Returns without waiting for the thread, which may still be inside the source; thread_ended()
  // tells when it is done.
  void unsubscribe(const Subscription& s) {
    if (!s.shared) return;
    std::lock_guard lock(mutex_);
    std::lock_guard sub(s.shared->subscriber_mutex_);
    s.shared->subscribers_.erase(s.id);
    if (!s.shared->subscribers_.empty()) return;
    s.shared->stop_.store(true);
    for (auto it = records_.begin(); it != records_.end(); ++it) {
      if (it->first == s.shared->key) {
        auto held = it->second.lock();
        // Compares the record itself as well as the key: a newer capture of the same target may be
        // listed by now and must stay.
        if (!held || held == s.shared) {
          records_.erase(it);
          break;
        }
      }
    }
  }

  CaptureEnvironment environment() {
    std::lock_guard lock(env_mutex_);
    return override_ ? *override_ : default_capture_environment();
  }
  void set_override(std::optional<CaptureEnvironment> env) {
    std::lock_guard lock(env_mutex_);
    override_ = std::move(env);
  }

 private:
  std::mutex mutex_;
  // The weak pointer lets a record die, but the key beside it keeps a window's target alive until
  // the entry is erased.
  std::vector<std::pair<CaptureKey, std::weak_ptr<CaptureShared>>> records_;
  std::uint64_t next_subscriber_ = 1;
  // Separate from mutex_, because subscribe() calls environment() while it holds that one.
  std::mutex env_mutex_;
  std::optional<CaptureEnvironment> override_;
};

Result<Subscription> subscribe_capture(const CaptureTarget& target, std::uint8_t fps, bool draw_cursor) {
  return CaptureRegistry::get().subscribe(target, fps, draw_cursor);
}

void unsubscribe_capture(const Subscription& subscription) { CaptureRegistry::get().unsubscribe(subscription); }

namespace testing {

ScopedCaptureEnvironment::ScopedCaptureEnvironment(CaptureEnvironment env) {
  CaptureRegistry::get().set_override(std::move(env));
}
ScopedCaptureEnvironment::~ScopedCaptureEnvironment() { CaptureRegistry::get().set_override(std::nullopt); }

int running_capture_threads() { return g_running_threads.load(); }

}  // namespace testing
}  // namespace corvane::host::capture
