// A watched value: the current value of some process-wide state, published as
// immutable snapshots with a version that grows at every change, and an async
// wait for the next change.
//
// Readers take a snapshot (a reference to the current value) without holding
// any lock afterwards; a writer replaces the value and wakes every waiter.
// All members are safe from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/wake_once.h"

namespace corvane {

template <class T>
class Watch {
 public:
  struct Snapshot {
    std::shared_ptr<const T> value;
    std::uint64_t version = 0;
  };

  explicit Watch(T initial) : value_(std::make_shared<const T>(std::move(initial))) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  Snapshot snapshot() const {
    std::shared_lock lock(mutex_);
    return {value_, version_};
  }
  std::shared_ptr<const T> get() const { return snapshot().value; }
  std::uint64_t version() const { return snapshot().version; }

  // Publishes `value` and wakes every waiter.
  void set(T value) {
    update([&](const T&) { return std::optional<T>(std::move(value)); });
  }

  // Runs `decide(current)` under the write lock, so that concurrent updates
  // are serialised; when it returns a value, that value is published and the
  // waiters are woken after the lock is released. Returns whether it published.
  template <class F>
  bool update(F&& decide) {
    std::lock_guard waking(waking_);
    std::vector<std::shared_ptr<WakeOnce>> woken;
    {
      std::unique_lock lock(mutex_);
      std::optional<T> next = decide(*value_);
      if (!next) return false;
      value_ = std::make_shared<const T>(std::move(*next));
      ++version_;
      woken.swap(waiters_);
    }
    for (auto& w : woken) w->wake();
    woken.clear();
    return true;
  }

  // Completes with the current snapshot as soon as its version differs from
  // `seen` (at once when it already does). Cancellation ends the wait with a
  // boost::system::system_error.
  boost::asio::awaitable<Snapshot> changed(std::uint64_t seen) {
    auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
      auto ch = std::make_shared<WakeOnce>(executor);
      {
        std::unique_lock lock(mutex_);
        if (version_ != seen) co_return Snapshot{value_, version_};
        waiters_.push_back(ch);
      }
      Unregister guard{this, ch};
      co_await ch->wait();
    }
  }

  // Waiters registered now (for tests that must know a reader is parked).
  std::size_t waiters() const {
    std::shared_lock lock(mutex_);
    return waiters_.size();
  }

 private:
  // Removes a waiter that stops waiting without being woken (cancelled). A
  // woken waiter first lets its waker finish: the waker's reference to the
  // wake-up goes before the waiter's, so the channel is never destroyed on the
  // waker's thread, where the waiter's io_context may already be gone.
  struct Unregister {
    Watch* watch;
    std::shared_ptr<WakeOnce> ch;
    ~Unregister() {
      { std::lock_guard waking(watch->waking_); }
      std::unique_lock lock(watch->mutex_);
      std::erase(watch->waiters_, ch);
    }
  };

  // Held by an update while it wakes and lets go of its waiters. Recursive: a
  // wake during a context's teardown may destroy a waiter's frame on the
  // waking thread itself, and a frame's destructor may publish.
  std::recursive_mutex waking_;
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const T> value_;
  std::uint64_t version_ = 0;
  std::vector<std::shared_ptr<WakeOnce>> waiters_;
};

}  // namespace corvane
