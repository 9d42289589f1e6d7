/*
 * Drives one Notifier through a cancelled wait and then ordinary ones, polling the context by hand
 * so that each step happens at a known point. The later steps show that the cancelled wait left
 * the notifier working.
 */
#include "base/notifier.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace corvane {
namespace {

namespace asio = boost::asio;

TEST(Notifier, ACancelledWaitThrowsAndTakesNoPermit) {
  asio::io_context io;
  Notifier n(io.get_executor());
  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  bool woke = false;
  // The pointers are parameters, not captures: parameters live in the coroutine's frame, while
  // captures would go with the temporary lambda.
  asio::co_spawn(io, [](Notifier* n, bool* w) -> asio::awaitable<void> {
    co_await n->wait();
    *w = true;
  }(&n, &woke), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { failure = e; }));
  // Parks the coroutine in wait() first. The cancellation then posts its completion, which needs
  // the second poll to run.
  io.poll();
  cancel.emit(asio::cancellation_type::all);
  io.restart();
  io.poll();
  EXPECT_FALSE(woke);
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // Two notifications while nobody waits are kept as one.
  n.notify();
  n.notify();
  io.restart();
  io.poll();
  int wakes = 0;
  auto once = [](Notifier* n, int* w) -> asio::awaitable<void> {
    co_await n->wait();
    ++*w;
  };
  asio::co_spawn(io, once(&n, &wakes), asio::detached);
  // One of the two takes the single permit; the other stays parked until the notify() further
  // down.
  asio::co_spawn(io, once(&n, &wakes), asio::detached);
  auto settle = [&] {
    for (int i = 0; i < 5; ++i) {
      io.restart();
      io.poll();
    }
  };
  settle();
  EXPECT_EQ(wakes, 1);
  n.notify();
  settle();
  EXPECT_EQ(wakes, 2);
}

}  // namespace
}  // namespace corvane
