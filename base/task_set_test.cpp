/*
 * Drives task sets on a context that runs only inside the test's own poll and run calls, so each
 * test decides when tasks advance. Tasks are spawned, brought to their waits where needed, then
 * stopped or left to finish, and the set's size, the tasks' side effects and the captured log show
 * how they ended.
 */
#include "base/task_set.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/log.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace corvane {
namespace {

// Counts the coroutine bodies that were left, also when an exception unwinds them.
struct Guard {
  int* released;
  ~Guard() { ++*released; }
};

// Coroutines take what they use as parameters: a lambda's captures die with
// the lambda object, before the coroutine body runs.
asio::awaitable<void> sleep_holding(int* released) {
  Guard g{released};
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  co_await t.async_wait(asio::use_awaitable);
}

// Two waits raced against each other, as a read against its time limit.
asio::awaitable<void> race_two_sleeps() {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer a(ex, 1h), b(ex, 1h);
  co_await (a.async_wait(asio::use_awaitable) || b.async_wait(asio::use_awaitable));
}

asio::awaitable<void> throw_boom() {
  throw std::runtime_error("boom");
  // Makes this a coroutine: without it the throw would leave the call itself, before spawn() got a
  // task.
  co_return;
}

asio::awaitable<void> set_flag(bool* flag) {
  *flag = true;
  co_return;
}

TEST(TaskSet, StopCancelsEveryTaskAndReleasesWhatItHeld) {
  asio::io_context io;
  TaskSet tasks(io.get_executor(), "corvane_test");
  int released = 0;
  for (int i = 0; i < 3; ++i) {
    tasks.spawn("sleeper", sleep_holding(&released));
  }
  bool joined = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await tasks.join();
    joined = true;
  }, asio::detached);
  // Runs what is ready without waiting for the hour-long timers, so the sleepers and the joiner
  // are all suspended when stop() comes.
  io.poll();
  EXPECT_EQ(tasks.size(), 3u);
  tasks.stop();
  // stop() only posts the cancellations; they are delivered here. The limit keeps a missed one
  // from blocking the test for an hour.
  io.run_for(1s);
  EXPECT_EQ(released, 3);
  EXPECT_EQ(tasks.size(), 0u);
  EXPECT_TRUE(joined);
}

TEST(TaskSet, AFailingTaskIsLoggedAndLeavesOthersRunning) {
  log::Capture capture;
  asio::io_context io;
  TaskSet tasks(io.get_executor(), "corvane_test");
  bool other_done = false;
  tasks.spawn("bad", throw_boom());
  tasks.spawn("good", set_flag(&other_done));
  io.run();
  EXPECT_TRUE(other_done);
  EXPECT_TRUE(capture.contains("corvane_test", log::Level::err, "task bad failed: boom"));
}

TEST(TaskSet, StoppingRacedWaitsLogsNoFailure) {
  log::Capture capture;
  asio::io_context io;
  TaskSet tasks(io.get_executor(), "corvane_test");
  tasks.spawn("racer", race_two_sleeps());
  io.poll();
  tasks.stop();
  io.run_for(1s);
  // Shows that the race did end, so the missing log line below isn't just a task still waiting.
  EXPECT_EQ(tasks.size(), 0u);
  EXPECT_FALSE(capture.contains("corvane_test", log::Level::err, "task racer failed"));
}

}  // namespace
}  // namespace corvane
