/*
 * Drives the backoff on a manual clock and measures each wait by advancing that clock in small
 * steps, then checks a table of accept errors against the verdict each must give. No real time has
 * to pass, because the coroutine resumes only when the test advances the clock and polls the
 * context.
 */
#include "base/backoff.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace corvane {
namespace {

TEST(Backoff, WaitsDoubleUpToTheMaximumAndStartOverAfterReset) {
  asio::io_context io;
  ManualClock clock;
  Backoff backoff(clock, 10ms, 50ms);
  std::vector<Clock::duration> waited;
  auto wait_once = [&] {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await backoff.wait();
      done = true;
    }, asio::detached);
    // The previous wait left the context out of work and therefore stopped; without the restart,
    // poll would run nothing.
    io.restart();
    io.poll();
    Clock::duration d{};
    // Steps of 1 ms make the count exact: a 10 ms wait ends on the tenth step.
    while (!done) {
      clock.advance(1ms);
      d += 1ms;
      io.restart();
      io.poll();
    }
    waited.push_back(d);
  };
  for (int i = 0; i < 5; ++i) wait_once();
  backoff.reset();
  wait_once();
  // Doubling 40 ms gives 80, which the cap cuts to 50.
  EXPECT_EQ(waited, (std::vector<Clock::duration>{10ms, 20ms, 40ms, 50ms, 50ms, 10ms}));
}

TEST(Backoff, OnlyAClosedListenerEndsAnAcceptLoop) {
  const std::pair<std::error_code, bool> cases[] = {
      {make_error_code(asio::error::operation_aborted), true},
      {make_error_code(asio::error::bad_descriptor), true},
      {std::make_error_code(std::errc::too_many_files_open), false},
      {std::make_error_code(std::errc::too_many_files_open_in_system), false},
      {std::make_error_code(std::errc::not_enough_memory), false},
      {std::make_error_code(std::errc::no_buffer_space), false},
      {std::make_error_code(std::errc::connection_aborted), false},
      {std::make_error_code(std::errc::protocol_error), false},
  };
  for (const auto& [ec, ends] : cases) EXPECT_EQ(accept_failure_ends_listener(ec), ends) << ec.message();
}

}  // namespace
}  // namespace corvane
