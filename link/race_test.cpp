/*
 * Drives race_attempts with scripted attempts under a manual clock, so start times can be compared
 * exactly and no test waits in real time. race() numbers the scripts from 0 as addresses, runs the
 * race on the test's own thread and moves time on only after running the ready work. Each attempt
 * notes when it started, measured from the fixture's setup.
 */
#include "link/race.h"

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace corvane::link {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Each address is a number; its script says when its attempt ends and how.
struct Script {
  Clock::duration after{};
  // Adds an hour, far past the timeouts used here, so the race is over before the attempt could
  // end by itself.
  bool hang = false;
  bool succeed = false;
  bool throws = false;
};

class RaceTest : public ::testing::Test {
 protected:
  void SetUp() override { start_ = clock.now(); }

  static awaitable<Result<int>> attempt(int address, Script s, ManualClock& clock,
                                        std::map<int, Clock::duration>& started, Clock::time_point t0) {
    started[address] = clock.now() - t0;
    if (s.hang) co_await clock.sleep_for(std::chrono::hours(1));
    co_await clock.sleep_for(s.after);
    // throws wins over succeed; with neither set the attempt fails.
    if (s.throws) throw std::runtime_error("boom");
    if (s.succeed) co_return address;
    co_return fail("attempt {} failed", address);
  }

  std::optional<Result<int>> race(std::vector<Script> scripts, Clock::duration timeout) {
    std::vector<int> addresses;
    for (std::size_t i = 0; i < scripts.size(); ++i) addresses.push_back(static_cast<int>(i));
    std::function<awaitable<Result<int>>(int)> fn = [this, scripts](int a) {
      return attempt(a, scripts[a], clock, started, start_);
    };
    std::optional<Result<int>> out;
    RaceTexts texts{"corvane_link::net", "timed out connecting to r", "connection attempt failed"};
    asio::co_spawn(io, race_attempts<int>(addresses, std::move(fn), timeout, std::move(texts), clock),
                   [&](std::exception_ptr, Result<int> r) { out = std::move(r); });
    // Moves time in 10 ms steps until the race ends.
    for (int i = 0; i < 2000 && !out; ++i) {
      io.run_for(std::chrono::milliseconds(0));
      // A context that has run out of work stays stopped, so restart() has to come before the next
      // run.
      io.restart();
      io.poll();
      io.restart();
      if (!out) clock.advance(std::chrono::milliseconds(10));
    }
    // Still empty if the race has not ended after 2000 steps, which is 20 s of manual time.
    return out;
  }

  ManualClock clock;
  asio::io_context io;
  std::map<int, Clock::duration> started;
  Clock::time_point start_;
};

using std::chrono::milliseconds;

TEST_F(RaceTest, StaggeredStartsAndAtOnceAfterAFailure) {
  // The first hangs; the second starts 250 ms later and fails after 100 ms,
  // so the third starts at that moment and wins.
  auto r = race({{.hang = true}, {.after = milliseconds(100)}, {.after = milliseconds(50), .succeed = true}},
                std::chrono::seconds(3));
  // The failure at 350 ms overtakes the timer set for 500 ms, and the third attempt wins at 400
  // ms.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 2);
  EXPECT_EQ(started[0], milliseconds(0));
  EXPECT_EQ(started[1], milliseconds(250));
  EXPECT_EQ(started[2], milliseconds(350));
}

TEST_F(RaceTest, EveryAttemptFailingGivesTheLastError) {
  auto r = race({{.after = milliseconds(20)}, {.after = milliseconds(10)}}, std::chrono::seconds(3));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().chain(), "attempt 1 failed");
  // Started by the failure at 20 ms, not by the 250 ms timer; it fails at 30 ms with nothing else
  // running.
  EXPECT_EQ(started[1], milliseconds(20));
}

TEST_F(RaceTest, DeadlineGivesTheLastErrorOrTheTimeout) {
  auto r = race({{.hang = true}}, std::chrono::seconds(3));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().chain(), "timed out connecting to r");
  started.clear();
  // Attempt 0 fails at 10 ms, so at 3 s its error is reported in place of the timeout.
  auto r2 = race({{.after = milliseconds(10)}, {.hang = true}}, std::chrono::seconds(3));
  ASSERT_TRUE(r2 && !*r2);
  EXPECT_EQ(r2->error().chain(), "attempt 0 failed");
}

TEST_F(RaceTest, AnAbnormalEndEndsTheRaceAtOnce) {
  // The second attempt starts at 250 ms and throws at 260 ms; unlike a plain failure, that ends
  // the race while the first still runs.
  auto r = race({{.hang = true}, {.after = milliseconds(10), .throws = true}}, std::chrono::seconds(3));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().chain(), "connection attempt failed: boom");
}

TEST_F(RaceTest, NoAddressesWaitsForTheDeadline) {
  // With nothing to start, the deadline timer is the one source of events.
  auto r = race({}, std::chrono::seconds(1));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().chain(), "timed out connecting to r");
}

}  // namespace
}  // namespace corvane::link
