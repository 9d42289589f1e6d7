/*
 * Checks both clocks: the manual one through coroutine sleepers and blocking threads, the system
 * one through a cancelled sleep, a short real sleep and an early stop. Tests that wake a coroutine
 * poll first so that its sleep has begun, then advance the clock or emit a cancellation, and run
 * the context again to let the coroutine finish.
 */
#include "base/clock.h"

#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace corvane {
namespace {

TEST(ManualClock, SleepersWakeOnlyOnceTheirDeadlinePasses) {
  asio::io_context io;
  ManualClock clock;
  std::vector<int> woke;
  // The longer sleep starts first, so the result shows waking by deadline and not by start order.
  for (int seconds : {30, 10}) {
    asio::co_spawn(io, [&, seconds]() -> asio::awaitable<void> {
      co_await clock.sleep_for(std::chrono::seconds(seconds));
      woke.push_back(seconds);
    }, asio::detached);
  }
  io.poll();
  EXPECT_EQ(clock.sleepers(), 2u);
  clock.advance(9s);
  io.poll();
  EXPECT_TRUE(woke.empty());
  // Now exactly 10 s in: a deadline equal to the current time counts as reached.
  clock.advance(1s);
  io.poll();
  EXPECT_EQ(woke, std::vector<int>{10});
  clock.advance(20s);
  io.poll();
  EXPECT_EQ(woke, (std::vector<int>{10, 30}));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, PastDeadlineReturnsAtOnce) {
  asio::io_context io;
  ManualClock clock;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await clock.sleep_until(clock.now() - 1s);
    done = true;
  }, asio::detached);
  io.poll();
  EXPECT_TRUE(done);
}

TEST(ManualClock, BlockingWaitEndsOnAdvanceOrStop) {
  ManualClock clock;
  std::stop_source stop;
  bool reached = false;
  // Fixed before the thread starts, so the wait ends whether advance runs before or after the
  // thread begins waiting.
  const auto deadline = clock.now() + 5s;
  std::thread t([&] { reached = clock.wait_until(deadline, stop.get_token()); });
  clock.advance(5s);
  t.join();
  EXPECT_TRUE(reached);

  // The clock stands still from here on, so only the stop can end this wait.
  std::thread t2([&] { reached = clock.wait_until(clock.now() + 5s, stop.get_token()); });
  stop.request_stop();
  t2.join();
  EXPECT_FALSE(reached);
}

// GCC 12 takes the state that std::stop_source's constructor allocates for
// one that "may be used uninitialized" once the constructor is inlined here:
// a false positive of its own <stop_token>.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// sleep_until_or_cancelled answers false for a cancelled wait instead of
// throwing, on either clock; reaching the deadline answers true, and
// sleep_until keeps throwing operation_aborted when cancelled.
TEST(Clocks, ACancelledSleepAnswersFalseAndAReachedOneTrue) {
  ManualClock manual;
  for (Clock* clock : {static_cast<Clock*>(&manual), &Clock::system()}) {
    asio::io_context io;
    asio::cancellation_signal cancel;
    // Empty while the sleep is pending, which keeps unfinished apart from a false answer.
    std::optional<bool> answer;
    std::exception_ptr thrown;
    asio::co_spawn(io, clock->sleep_until_or_cancelled(clock->now() + 1h),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, bool reached) {
                     thrown = e;
                     answer = reached;
                   }));
    io.poll();
    EXPECT_FALSE(answer);
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_FALSE(thrown);
    EXPECT_EQ(answer, std::optional<bool>(false));

    io.restart();
    answer.reset();
    asio::co_spawn(io, clock->sleep_until_or_cancelled(clock->now() + 1ms),
                   [&](std::exception_ptr e, bool reached) {
                     thrown = e;
                     answer = reached;
                   });
    io.poll();
    // Moves the manual clock only; for the system clock, the run below blocks until the real
    // millisecond has passed.
    manual.advance(1ms);
    io.run();
    EXPECT_FALSE(thrown);
    EXPECT_EQ(answer, std::optional<bool>(true));

    // The run above ended for lack of work and left the context stopped, so it needs a restart
    // before the next sleep.
    io.restart();
    thrown = nullptr;
    asio::co_spawn(io, clock->sleep_until(clock->now() + 1h),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { thrown = e; }));
    io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    // Fatal on failure, because rethrowing a null exception_ptr is undefined.
    ASSERT_TRUE(thrown);
    try {
      std::rethrow_exception(thrown);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
  }
}

TEST(SystemClock, StopEndsABlockingWaitEarly) {
  std::stop_source stop;
  // Requested before the wait begins, so the call returns at once instead of taking 10 s.
  stop.request_stop();
  EXPECT_FALSE(Clock::system().wait_for(10s, stop.get_token()));
}
#pragma GCC diagnostic pop

}  // namespace
}  // namespace corvane
