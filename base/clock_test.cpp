#include "base/clock.h"

#include <thread>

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
  const auto deadline = clock.now() + 5s;
  std::thread t([&] { reached = clock.wait_until(deadline, stop.get_token()); });
  clock.advance(5s);
  t.join();
  EXPECT_TRUE(reached);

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
TEST(SystemClock, StopEndsABlockingWaitEarly) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(Clock::system().wait_for(10s, stop.get_token()));
}
#pragma GCC diagnostic pop

}  // namespace
}  // namespace corvane
