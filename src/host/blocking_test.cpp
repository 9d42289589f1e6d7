/*
 * Drives the blocking-pool coroutine from a plain test thread and checks where the work ran, what
 * it returned and how a throw is reported.
 */
#include "src/host/blocking.h"

#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace corvane::host {
namespace {

template <class T>
Result<T> run(boost::asio::awaitable<Result<T>> task) {
  // The loop belongs to this call, so run() returns once the coroutine has finished and `out` is
  // set; an exception that escapes the coroutine leaves through run() before the empty optional is
  // read.
  boost::asio::io_context io;
  std::optional<Result<T>> out;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { out = co_await std::move(task); },
                        [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run();
  return *out;
}

TEST(RunBlocking, RunsOffTheCallersThreadAndGivesTheResult) {
  const auto caller = std::this_thread::get_id();
  auto r = run(run_blocking([&] { return std::this_thread::get_id() != caller; }));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_TRUE(run(run_blocking([] {})));
}

TEST(RunBlocking, ATaskThatThrowsEndedAbnormally) {
  auto r = run(run_blocking([]() -> int { throw std::runtime_error("the enumeration blew up"); }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "the blocking task ended abnormally: the enumeration blew up");
}

}  // namespace
}  // namespace corvane::host
