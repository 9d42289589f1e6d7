/*
 * Checks what the channel promises about values and waiters: close keeps what is queued, a full
 * channel holds senders back, and cancelled or losing waits take nothing. Most tests step a
 * single-threaded context with poll, so a coroutine is known to be parked before the test sends,
 * receives, cancels or closes. The last one runs producers and consumers on a thread pool to
 * exercise the locking.
 */
#include "base/channel.h"

#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;

namespace corvane {
namespace {

TEST(Channel, CloseKeepsQueuedValuesForReceivers) {
  asio::io_context io;
  Channel<int> ch(io.get_executor(), 4);
  EXPECT_EQ(ch.try_send(1), Channel<int>::TrySend::sent);
  EXPECT_EQ(ch.try_send(2), Channel<int>::TrySend::sent);
  ch.close();
  EXPECT_EQ(ch.try_send(3), Channel<int>::TrySend::closed);
  std::vector<int> got;
  bool ended = false;
  // The receiver starts after the close, so it has to drain 1 and 2 before receive gives an empty
  // optional and the loop ends.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (auto v = co_await ch.receive()) got.push_back(*v);
    ended = true;
  }, asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_TRUE(ended);
}

TEST(Channel, FullChannelMakesSendersWaitAndTrySendRefuse) {
  asio::io_context io;
  Channel<int> ch(io.get_executor(), 1);
  EXPECT_EQ(ch.try_send(1), Channel<int>::TrySend::sent);
  EXPECT_EQ(ch.try_send(2), Channel<int>::TrySend::full);
  bool second_sent = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    second_sent = co_await ch.send(2);
  }, asio::detached);
  io.poll();
  EXPECT_FALSE(second_sent);
  // Taking the value wakes the parked sender, which puts 2 in the freed slot during the next poll.
  EXPECT_EQ(ch.try_receive(), 1);
  io.poll();
  EXPECT_TRUE(second_sent);
  EXPECT_EQ(ch.try_receive(), 2);
}

// A receive that was cancelled while waiting must not make the channel lose
// the wake-up of a later send (a plain Asio channel of this version does).
TEST(Channel, ACancelledReceiveDoesNotLoseLaterSends) {
  asio::io_context io;
  Channel<int> ch(io.get_executor(), 4);
  asio::cancellation_signal cancel;
  bool first_aborted = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await ch.receive(); },
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { first_aborted = e != nullptr; }));
  io.restart();
  io.poll();
  cancel.emit(asio::cancellation_type::all);
  io.restart();
  io.poll();
  EXPECT_TRUE(first_aborted);

  std::optional<int> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await ch.receive(); }, asio::detached);
  // The first receive was the context's only work; its end stopped the context, and poll would do
  // nothing without this restart.
  io.restart();
  io.poll();
  EXPECT_EQ(ch.try_send(7), Channel<int>::TrySend::sent);
  io.restart();
  io.poll();
  EXPECT_EQ(got, 7);
}

// Two channels raced with `||` and both ready at once: a receive would lose
// the loser's value; readiness takes nothing, so both values are still there.
TEST(Channel, ReadinessThatLosesARaceKeepsTheValue) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  Channel<int> a(io.get_executor(), 4), b(io.get_executor(), 4);
  std::vector<int> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    (void)co_await (a.ready() || b.ready());
    for (auto* ch : {&a, &b}) {
      if (auto v = ch->try_receive()) got.push_back(*v);
    }
    // Closed and drained: ready at once, with nothing to take.
    a.close();
    co_await a.ready();
    EXPECT_FALSE(a.try_receive());
  }, asio::detached);
  io.poll();
  EXPECT_TRUE(got.empty());
  // Both values are sent before the context runs again, so both channels hold one when the race
  // resumes.
  ASSERT_EQ(a.try_send(1), Channel<int>::TrySend::sent);
  ASSERT_EQ(b.try_send(2), Channel<int>::TrySend::sent);
  io.run();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Channel, CloseWakesEveryWaitingReceiver) {
  asio::io_context io;
  Channel<int> ch(io.get_executor(), 1);
  int ended = 0;
  // Each receiver parks on the same signal, which stores one wake-up at most, so ending all three
  // depends on close releasing every waiter.
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      if (!co_await ch.receive()) ++ended;
    }, asio::detached);
  }
  io.restart();
  io.poll();
  EXPECT_EQ(ended, 0);
  ch.close();
  io.restart();
  io.poll();
  EXPECT_EQ(ended, 3);
}

TEST(Channel, ManyProducersAndConsumersOnThreadsLoseNothing) {
  asio::thread_pool pool(4);
  // With room for 8 of the 6000 values, producers can be made to wait as well as consumers.
  Channel<int> ch(pool.get_executor(), 8);
  constexpr int kPerProducer = 2000;
  std::atomic<long> sum = 0;
  std::atomic<int> count = 0;
  std::vector<std::future<void>> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.push_back(asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      while (auto v = co_await ch.receive()) {
        sum += *v;
        ++count;
      }
    }, asio::use_future));
  }
  std::vector<std::future<void>> producers;
  for (int p = 0; p < 3; ++p) {
    producers.push_back(asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      for (int i = 1; i <= kPerProducer; ++i) co_await ch.send(i);
    }, asio::use_future));
  }
  // All sends must finish before close: a send that finds the channel closed drops its value, and
  // the totals would fall short.
  for (auto& f : producers) f.get();
  ch.close();
  for (auto& f : consumers) f.get();
  EXPECT_EQ(count, 3 * kPerProducer);
  // Each producer sends 1 to 2000, which adds up to 2001000; three give 6003000.
  EXPECT_EQ(sum, 3L * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
}  // namespace corvane
