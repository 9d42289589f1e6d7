/*
 * Calls functions on a strand from coroutines that run on a context with four threads, where code
 * outside the strand can really run in parallel. The fixture starts the threads, hands a coroutine
 * to them and blocks the test's thread on its future. The tests then check where the called
 * function ran and how results, exceptions and cancellation cross between the two executors.
 */
#include "base/strand.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace corvane {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

// A context run by four threads for the length of a test.
class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    // Stopping makes run() return even when a coroutine is still suspended, so the joins can't
    // hang on it. They must come before the members go, since destroying a joinable thread ends
    // the process.
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T run(awaitable<T> a) {
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    // Turns a deadlock into a failed test; get() below rethrows whatever the coroutine threw.
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      throw std::runtime_error("the coroutine did not finish");
    }
    return f.get();
  }

  asio::io_context io{4};
  // Keeps run() from returning while the threads have nothing to do yet.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
};

// Unsynchronised state that only the strand may touch: calls on several
// threads at once would lose updates.
struct OnStrand {
  Strand strand;
  int count = 0;
  // Atomic, unlike `count`, because it is written just when the code is off the strand.
  std::atomic<bool> off_strand{false};
};

awaitable<void> bump(OnStrand& s) {
  for (int i = 0; i < 200; ++i) {
    auto fn = [&s]() -> awaitable<int> {
      if (!s.strand.running_in_this_thread()) s.off_strand = true;
      ++s.count;
      // Suspends between the two increments, so other calls may interleave here, yet both
      // increments must still run on the strand.
      co_await asio::post(s.strand, asio::use_awaitable);
      co_return ++s.count;
    };
    co_await on_strand(s.strand, std::move(fn));
  }
}

TEST_F(Pool, CallsFromEveryThreadRunOneAtATimeOnTheStrand) {
  OnStrand s{asio::make_strand(io.get_executor())};
  auto all = [](OnStrand& s) -> awaitable<void> { co_await (bump(s) && bump(s) && bump(s) && bump(s)); };
  run(all(s));
  // 4 loops of 200 calls with 2 increments each.
  EXPECT_EQ(s.count, 1600);
  EXPECT_FALSE(s.off_strand);
}

TEST_F(Pool, CancellingTheCallerEndsTheWaitOnTheStrand) {
  const Strand strand = asio::make_strand(io.get_executor());
  std::atomic<bool> woke_on_strand{false};
  auto waiter = [&]() -> awaitable<bool> {
    // Never expires by itself, so only a cancellation can end the wait.
    asio::steady_timer t(strand, asio::steady_timer::time_point::max());
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    woke_on_strand = strand.running_in_this_thread();
    co_return ec == asio::error::operation_aborted;
  };
  auto caller = [&]() -> awaitable<bool> {
    asio::steady_timer soon(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    // The timer wins after 1 ms, which gives index 1 and cancels the strand call. The operator
    // resumes only when both sides have ended, so `woke_on_strand` is set before the test reads
    // it.
    auto r = co_await (on_strand(strand, std::move(waiter)) || soon.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  };
  EXPECT_TRUE(run(caller()));
  EXPECT_TRUE(woke_on_strand);
}

TEST_F(Pool, ResultsAndExceptionsReachTheCaller) {
  const Strand strand = asio::make_strand(io.get_executor());
  auto value = []() -> awaitable<std::vector<int>> { co_return std::vector<int>{1, 2, 3}; };
  auto thrower = []() -> awaitable<int> {
    throw std::runtime_error("inside");
    // Never reached, but it makes the lambda a coroutine, so the throw happens when it is awaited
    // and not when it is called.
    co_return 0;
  };
  auto caller = [&]() -> awaitable<std::string> {
    auto v = co_await on_strand(strand, std::move(value));
    if (v != std::vector<int>{1, 2, 3}) co_return "wrong value";
    try {
      co_await on_strand(strand, std::move(thrower));
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  };
  EXPECT_EQ(run(caller()), "inside");
}

}  // namespace
}  // namespace corvane
