// The clock that every specified duration goes through, so that tests can
// replace it with a manual one and run a 30 s rule in microseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>

#include <boost/asio/awaitable.hpp>

namespace corvane {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time, for deadlines and intervals.
  virtual time_point now() const = 0;
  // Wall-clock time, for dates written to files and shown to users.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;

  // Completes once this clock reaches `deadline`. Cancelling the awaiting
  // coroutine ends the wait with boost::asio::error::operation_aborted.
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;
  boost::asio::awaitable<void> sleep_for(duration d);
  // sleep_until for loops that race a timer against other wake-ups many
  // times a second: true once the deadline is reached, false when cancelled,
  // without the exception (whose unwinding costs more than the wait).
  virtual boost::asio::awaitable<bool> sleep_until_or_cancelled(time_point deadline);

  // For OS threads: blocks until `deadline` or until `stop` is requested.
  // Returns false when stopped early.
  virtual bool wait_until(time_point deadline, std::stop_token stop) = 0;
  bool wait_for(duration d, std::stop_token stop) { return wait_until(now() + d, stop); }

  // The real clock, shared by the whole process.
  static Clock& system();
};

// A clock that moves only when told to. Sleeping coroutines must run on an
// io_context driven by one thread, and `advance` must be called from that
// thread (or while the context is not running); blocking waiters may be on
// any thread.
class ManualClock final : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;

  time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;
  boost::asio::awaitable<bool> sleep_until_or_cancelled(time_point deadline) override;
  bool wait_until(time_point deadline, std::stop_token stop) override;

  // Moves both times forward and wakes every sleeper whose deadline passed.
  void advance(duration d);
  void set_wall(std::chrono::system_clock::time_point t);
  // How many coroutines are sleeping on this clock now (lets a test wait until
  // the code under test reached its timer before advancing).
  std::size_t sleepers() const;

 private:
  struct Sleeper;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  time_point now_;
  std::chrono::system_clock::time_point wall_;
  std::list<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace corvane
