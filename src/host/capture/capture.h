// Shared captures: one display or window is captured once, however many
// streams show it. A process-wide registry maps a CaptureKey to a
// CaptureShared record; the first subscriber creates it and starts the thread
// "corvane-capture-{n}", which opens a CaptureSource, asks it for frames at
// the pace of the fastest subscriber, publishes frames and cursor news into
// the record and wakes the subscribers. The registry keeps only a weak
// reference: the record dies with its last subscriber and its thread.
//
// Locks: the registry lock, then a record's subscriber lock; the frame-slot
// lock is never held together with another, and no lock is held while a
// frame is awaited or the thread sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/clock.h"
#include "base/error.h"
#include "src/host/capture/frame.h"

namespace corvane::host::capture {

// The window a capture follows, shared by the capture thread, its source and
// the session's application logic (the flags are read on other threads).
struct WindowTarget {
  std::uint64_t window = 0;  // HWND
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
  std::atomic<bool> closed{false};      // the capture item's Closed event came
  std::atomic<bool> frame_seen{false};  // set with every delivered frame
  std::atomic<bool> ended{false};       // the capture failed or was interrupted
};

struct CaptureKey {
  std::uint8_t screen = 0;  // the display index; 0 for a window
  std::uint16_t max_short = 0;
  bool system_cursor = false;
  std::shared_ptr<WindowTarget> window;  // present exactly for window captures

  bool operator==(const CaptureKey& o) const {
    return screen == o.screen && max_short == o.max_short && system_cursor == o.system_cursor && window == o.window;
  }
};

struct SubscriberWish {
  bool draw_cursor = false;
  std::uint8_t fps = 30;
};

class CaptureShared {
 public:
  explicit CaptureShared(CaptureKey key) : key(std::move(key)) {}

  const CaptureKey key;

  // The frame slot: what the capture thread publishes. Guarded by `slot`.
  struct Slot {
    std::optional<std::string> failure;
    std::int32_t pointer_state = 0;
    std::uint64_t cursor_changes = 0;
    std::uint64_t cursor_shape_generation = 0;
    std::shared_ptr<const CursorShape> cursor_shape;
    bool cursor_on_display = true;
    std::uint64_t frame_count = 0;
    FramePtr latest_frame;
    std::uint64_t overlay_count = 0;
    FramePtr latest_overlay_frame;
  };
  Slot read_slot() const {
    std::lock_guard lock(slot_mutex_);
    return slot_;
  }

  // Incremented after every publication, under the slot lock.
  std::uint32_t wake_word() const { return wake_word_.load(); }
  // Blocks until the wake word differs from `seen` or `timeout` passes (real
  // time); returns the word.
  std::uint32_t wait_wake(std::uint32_t seen, std::chrono::nanoseconds timeout) const;

  // Subscribers: id → wish. Guarded by the subscriber lock.
  std::map<std::uint64_t, SubscriberWish> subscribers() const {
    std::lock_guard lock(subscriber_mutex_);
    return subscribers_;
  }
  // A subscriber's new rate; the capture follows its fastest subscriber.
  void set_subscriber_fps(std::uint64_t id, std::uint8_t fps) {
    std::lock_guard lock(subscriber_mutex_);
    if (auto it = subscribers_.find(id); it != subscribers_.end()) it->second.fps = fps;
  }
  // The largest fps of the subscribers, at least 1; 30 with none.
  std::uint8_t max_subscriber_fps() const;
  bool any_draw_cursor() const;

  bool stopped() const { return stop_.load(); }
  // True once the capture thread has ended.
  bool thread_ended() const { return thread_ended_.load(); }

 private:
  friend class CaptureThread;
  friend class CaptureRegistry;
  template <class F>
  void publish(F&& write) {
    std::lock_guard lock(slot_mutex_);
    write(slot_);
    wake_word_.fetch_add(1);
    wake_.notify_all();
  }

  mutable std::mutex slot_mutex_;
  mutable std::condition_variable wake_;
  Slot slot_;
  std::atomic<std::uint32_t> wake_word_{0};
  mutable std::mutex subscriber_mutex_;
  std::map<std::uint64_t, SubscriberWish> subscribers_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> thread_ended_{false};
};

// The source of a subscription: a display index or a window.
using CaptureTarget = std::variant<std::uint8_t, std::shared_ptr<WindowTarget>>;

struct Subscription {
  std::shared_ptr<CaptureShared> shared;
  std::uint64_t id = 0;
};

// Subscribes to the capture of `target`, creating it (and starting its
// thread) when none runs. Fails only when the thread can't be started.
Result<Subscription> subscribe_capture(const CaptureTarget& target, std::uint8_t fps, bool draw_cursor);
// Removes the subscriber; the last one stops the capture.
void unsubscribe_capture(const Subscription& subscription);

// The interval of a rate: 1 s for 0 or 1 fps, else 10^9 / fps nanoseconds.
std::chrono::nanoseconds frame_interval(std::uint8_t fps);
// The next pacing deadline after a frame captured at `t`: the pace follows
// the frames that arrive but never catches up by more than 1/64 of an
// interval per frame.
Clock::time_point next_capture_deadline(std::optional<Clock::time_point> previous, Clock::time_point t,
                                        std::chrono::nanoseconds interval);

// What the capture threads open sources with and sleep on. The default opens
// DXGI outputs by display index and window captures, on the system clock.
struct CaptureEnvironment {
  Clock* clock = &Clock::system();
  std::function<Result<std::unique_ptr<CaptureSource>>(std::uint8_t screen)> open_display;
  std::function<Result<std::unique_ptr<CaptureSource>>(const std::shared_ptr<WindowTarget>& window)> open_window;
  // Starts a thread running `body` named `name`; throws std::system_error
  // when it can't, as std::thread does.
  std::function<void(std::string name, std::function<void()> body)> start_thread;
};
CaptureEnvironment default_capture_environment();

// The body of a capture thread, for `shared`'s key.
void run_capture_thread(const std::shared_ptr<CaptureShared>& shared, const CaptureEnvironment& env);

namespace testing {

// Makes the registry start its threads with `env` while it lives. Not nestable.
class ScopedCaptureEnvironment {
 public:
  explicit ScopedCaptureEnvironment(CaptureEnvironment env);
  ~ScopedCaptureEnvironment();
  ScopedCaptureEnvironment(const ScopedCaptureEnvironment&) = delete;
  ScopedCaptureEnvironment& operator=(const ScopedCaptureEnvironment&) = delete;
};

// Capture threads now running in the process.
int running_capture_threads();

}  // namespace testing
}  // namespace corvane::host::capture
