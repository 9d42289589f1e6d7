/*
 * Implements time for coroutines and blocking threads twice: on the system's clocks with real
 * timers, and on a clock whose steady time moves only through advance. A manual sleeper parks on a
 * timer set to the far end of time and lists itself under the mutex; advance marks the due
 * sleepers, then cancels their timers, and the mark tells a reached deadline from a cancelled
 * coroutine. Blocking waiters of the manual clock share the same mutex and are woken through a
 * condition variable.
 */
#include "base/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace corvane {

asio::awaitable<void> Clock::sleep_for(duration d) { co_await sleep_until(now() + d); }

asio::awaitable<bool> Clock::sleep_until_or_cancelled(time_point deadline) {
  try {
    co_await sleep_until(deadline);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    co_return false;
  }
  co_return true;
}

namespace {

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  asio::awaitable<void> sleep_until(time_point deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
  asio::awaitable<bool> sleep_until_or_cancelled(time_point deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  bool wait_until(time_point deadline, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate never holds and nothing notifies, so the wait ends by deadline or stop and
    // yields false for both; the stop check tells them apart.
    return !cv.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested();
  }
};

}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

// Shared by the sleeping coroutine and the clock's list. The timer lives in the coroutine's frame,
// so the pointer is good only while the entry is listed.
struct ManualClock::Sleeper {
  time_point deadline;
  asio::steady_timer* timer = nullptr;
  bool fired = false;
};

ManualClock::ManualClock()
    : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)),
      wall_(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}) {}

ManualClock::~ManualClock() = default;

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void ManualClock::set_wall(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mutex_);
  wall_ = t;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  const bool reached = co_await sleep_until_or_cancelled(deadline);
  if (!reached) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<bool> ManualClock::sleep_until_or_cancelled(time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time_point::max());
  auto sleeper = std::make_shared<Sleeper>();
  sleeper->deadline = deadline;
  sleeper->timer = &timer;
  {
    std::lock_guard lock(mutex_);
    // Checked under the lock that advance takes, so time cannot pass the deadline between this
    // check and the registration.
    if (deadline <= now_) co_return true;
    sleepers_.push_back(sleeper);
  }
  // Unregisters on every way out, cancellation included.
  struct Unregister {
    ManualClock* clock;
    std::shared_ptr<Sleeper> sleeper;
    ~Unregister() {
      std::lock_guard lock(clock->mutex_);
      clock->sleepers_.remove(sleeper);
    }
  } unregister{this, sleeper};
  // Woken by advance() through cancel(), so the code is always "aborted".
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mutex_);
  co_return sleeper->fired;
}

bool ManualClock::wait_until(time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, stop, [&] { return now_ >= deadline; });
  // Reads the time again, so a stop that coincides with a reached deadline still counts as
  // reached.
  return now_ >= deadline;
}

void ManualClock::advance(duration d) {
  std::vector<asio::steady_timer*> due;
  {
    std::lock_guard lock(mutex_);
    now_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    for (auto& s : sleepers_) {
      // A sleeper stays listed until its coroutine resumes, so a second advance before that must
      // skip it.
      if (!s->fired && s->deadline <= now_) {
        s->fired = true;
        due.push_back(s->timer);
      }
    }
  }
  // Timers are cancelled after the lock is released. The pointers are still good because the
  // sleepers run on this thread and cannot resume until advance returns.
  for (auto* timer : due) timer->cancel();
  changed_.notify_all();
}

}  // namespace corvane
