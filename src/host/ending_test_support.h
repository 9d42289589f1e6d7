// Test code only: what the end-of-control and privacy block tests run on.
// A manual clock that knows how many threads sit in a blocking wait on it,
// and a thread starter that keeps every "detached" thread so the test can
// wait until each has finished or is blocked on the clock, and joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <stop_token>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "tests/support/eventually.h"

namespace corvane::host::testing {

// A ManualClock that knows how many threads are blocked in a wait on it:
// a wait whose deadline has come or that was stopped no longer counts, even
// before its thread has run on.
class CountingClock final : public Clock {
 public:
  time_point now() const override { return manual.now(); }
  std::chrono::system_clock::time_point wall_now() const override { return manual.wall_now(); }
  boost::asio::awaitable<void> sleep_until(time_point deadline) override { return manual.sleep_until(deadline); }
  bool wait_until(time_point deadline, std::stop_token stop) override {
    auto waiter = std::make_shared<Waiter>();
    waiter->deadline = deadline;
    {
      std::lock_guard lock(mutex_);
      waiters_.push_back(waiter);
    }
    changed_.notify_all();
    bool reached = false;
    {
      std::stop_callback woken(stop, [&] { waiter->stopped = true; });
      reached = manual.wait_until(deadline, stop);
    }
    {
      std::lock_guard lock(mutex_);
      std::erase(waiters_, waiter);
    }
    changed_.notify_all();
    return reached;
  }
  void advance(duration d) { manual.advance(d); }
  int blocked() const {
    std::lock_guard lock(mutex_);
    return blocked_locked();
  }
  // Waits until exactly `n` threads are blocked and none is about to wake
  // (the real-time limit only guards against a hang).
  bool wait_blocked(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return blocked_locked() == n && static_cast<int>(waiters_.size()) == n;
    });
  }

  ManualClock manual;

 private:
  struct Waiter {
    time_point deadline;
    std::atomic<bool> stopped{false};
  };
  int blocked_locked() const {
    const auto t = now();
    int n = 0;
    for (const auto& w : waiters_) n += (!w->stopped && w->deadline > t) ? 1 : 0;
    return n;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Starts real threads in place of detached ones and keeps them.
class ThreadStarter {
 public:
  ~ThreadStarter() { join(); }

  std::function<void(std::string, std::function<void()>)> function() {
    return [this](std::string name, std::function<void()> body) {
      std::lock_guard lock(mutex_);
      if (fail_next_) {
        fail_next_ = false;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "can't start " + name);
      }
      ++started_;
      ++running_;
      threads_.emplace_back([this, body = std::move(body)] {
        body();
        --running_;
      });
    };
  }
  void fail_next() {
    std::lock_guard lock(mutex_);
    fail_next_ = true;
  }
  int started() const { return started_.load(); }
  int running() const { return running_.load(); }
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  bool fail_next_ = false;
  std::atomic<int> started_{0};
  std::atomic<int> running_{0};
};

// Waits until every started thread has finished or sits in a wait on the
// clock, `extra` counting other threads the test runs that wait on it.
inline bool settled(ThreadStarter& threads, CountingClock& clock, int extra = 0) {
  return corvane::testing::eventually([&] { return threads.running() + extra == clock.blocked(); });
}

}  // namespace corvane::host::testing
