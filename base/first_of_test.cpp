/*
 * Runs races of small scripted loops on an io_context and checks which one ended the race, with
 * what, and that the loops had all stopped by then. LoopPlan says how a loop ends and after how
 * many turns, so the order of ends is fixed without real delays. One suite lets races end by
 * themselves; the other cancels three waiting loops from outside and expects a single
 * operation_aborted.
 */
#include "base/first_of.h"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How a loop ends: never (it waits until cancelled), with a value, with an
// error value or with an exception, after giving way `turns` times, which
// orders the loops' ends.
enum class Ends { Never, Ok, WithError, Throws };
struct LoopPlan {
  Ends ends;
  int turns = 0;
};

// Counts in its destructor, so a loop that returns, throws or is cancelled at its timer is counted
// alike once its frame unwinds.
struct Stopped {
  int* count;
  ~Stopped() { ++*count; }
};

asio::awaitable<Result<void>> loop(LoopPlan plan, std::size_t index, int* stopped) {
  Stopped s{stopped};
  auto ex = co_await asio::this_coro::executor;
  // Each post sends the loop to the back of the io_context's queue, letting the other loops run in
  // between.
  for (int i = 0; i < plan.turns; ++i) co_await asio::post(ex, asio::use_awaitable);
  switch (plan.ends) {
    case Ends::Never: {
      // An hour is far beyond the tests' ten-second run, so only cancellation ends this wait, by
      // throwing operation_aborted out of the co_await.
      asio::steady_timer forever(ex, 1h);
      co_await forever.async_wait(asio::use_awaitable);
      co_return fail("the timer fired");
    }
    case Ends::Ok:
      co_return Result<void>{};
    case Ends::WithError:
      co_return fail("loop {} failed", index);
    case Ends::Throws:
      throw std::runtime_error("loop " + std::to_string(index) + " threw");
  }
  co_return Result<void>{};
}

struct RaceCase {
  std::string name;
  std::vector<LoopPlan> loops;
  std::size_t index;         // of the loop that ends the race
  std::string error;         // its error, if it ends with one
  std::string thrown = "";  // what the race throws instead
};

class FirstOfList : public ::testing::TestWithParam<RaceCase> {};

TEST_P(FirstOfList, TheFirstLoopToEndEndsTheRaceAndEveryLoopHasStopped) {
  const RaceCase& c = GetParam();
  asio::io_context io;
  int stopped = 0;
  std::vector<asio::awaitable<Result<void>>> loops;
  // Calling loop only makes the coroutine; its body, Stopped included, starts when the race spawns
  // it.
  for (std::size_t i = 0; i < c.loops.size(); ++i) loops.push_back(loop(c.loops[i], i, &stopped));
  std::optional<FirstEnded> ended;
  std::string thrown;
  int stopped_at_end = -1;
  asio::co_spawn(io, first_of(std::move(loops)), [&](std::exception_ptr e, FirstEnded r) {
    // Taken as the race reports its end: read after run_for, it would also count loops that
    // stopped late. It stays -1 if the race never ends.
    stopped_at_end = stopped;
    if (!e) {
      ended = std::move(r);
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      thrown = x.what();
    }
  });
  io.run_for(10s);
  EXPECT_EQ(stopped_at_end, int(c.loops.size()));
  if (!c.thrown.empty()) {
    EXPECT_EQ(thrown, c.thrown);
    return;
  }
  ASSERT_TRUE(ended) << thrown;
  EXPECT_EQ(ended->index, c.index);
  if (c.error.empty()) {
    EXPECT_TRUE(ended->result) << ended->result.error().message();
  } else {
    ASSERT_FALSE(ended->result);
    EXPECT_EQ(ended->result.error().message(), c.error);
  }
}

// Turns decide the winner: in the first case loop 2 gives way once and loop 1 twice, so index 2
// ends the race. In the last the turns are 3, 1 and 2, so loop 1 throws first and its exception is
// the one that comes out.
INSTANTIATE_TEST_SUITE_P(
    Races, FirstOfList,
    ::testing::Values(
        RaceCase{"FirstToEndWins", {{Ends::Never}, {Ends::Ok, 2}, {Ends::Ok, 1}}, 2, ""},
        RaceCase{"AnErrorValueEndsTheRace", {{Ends::Never}, {Ends::WithError, 1}, {Ends::Ok, 3}}, 1, "loop 1 failed"},
        RaceCase{"OnlyLoopEndsIt", {{Ends::Ok, 2}}, 0, ""},
        RaceCase{"AThrowingLoopLeavesTheRaceToTheOthers", {{Ends::Throws, 0}, {Ends::Never}, {Ends::Ok, 2}}, 2, ""},
        RaceCase{"WhenEveryLoopThrowsTheFirstExceptionComesOut",
                 {{Ends::Throws, 3}, {Ends::Throws, 1}, {Ends::Throws, 2}}, 0, "", "loop 1 threw"}),
    [](const auto& info) { return info.param.name; });

// Cancelling a race cancels every loop; the caller sees the one cancellation,
// whether the race is a list or a chain of `||`.
using Racer = std::function<asio::awaitable<void>(int* stopped)>;

class FirstOfCancelled : public ::testing::TestWithParam<Racer> {};

TEST_P(FirstOfCancelled, EndsWithOneCancellation) {
  asio::io_context io;
  int stopped = 0;
  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, GetParam()(&stopped), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   failure = e;
                   done = true;
                 }));
  // Runs what is ready without blocking, which brings the three loops to their timers; the race
  // must still be open before it is cancelled.
  io.poll();
  ASSERT_FALSE(done);
  cancel.emit(asio::cancellation_type::terminal);
  io.run_for(10s);
  ASSERT_TRUE(done);
  EXPECT_EQ(stopped, 3);
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the race threw something else: " << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Races, FirstOfCancelled,
    ::testing::Values(
        [](int* stopped) -> asio::awaitable<void> {
          std::vector<asio::awaitable<Result<void>>> loops;
          for (std::size_t i = 0; i < 3; ++i) loops.push_back(loop({Ends::Never}, i, stopped));
          co_await first_of(std::move(loops));
        },
        [](int* stopped) -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          // The chain groups as (0 || 1) || 2, so cancelling can give a bundle inside a bundle,
          // which first_of has to open more than once.
          co_await first_of(loop({Ends::Never}, 0, stopped) || loop({Ends::Never}, 1, stopped) ||
                            loop({Ends::Never}, 2, stopped));
        }),
    [](const auto& info) { return info.index == 0 ? std::string("List") : std::string("Chain"); });

}  // namespace
}  // namespace corvane
