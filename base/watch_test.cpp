#include "base/watch.h"

#include <memory>

#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;

namespace corvane {
namespace {

TEST(Watch, SnapshotsStayValidAcrossChanges) {
  Watch<std::string> w("a");
  auto first = w.snapshot();
  w.set("b");
  EXPECT_EQ(*first.value, "a");
  EXPECT_EQ(*w.get(), "b");
  EXPECT_EQ(w.version(), first.version + 1);
}

TEST(Watch, UpdateThatDeclinesNeitherPublishesNorWakes) {
  asio::io_context io;
  Watch<int> w(1);
  bool woke = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await w.changed(w.version());
    woke = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.poll();
  EXPECT_FALSE(w.update([](const int&) { return std::optional<int>(); }));
  io.poll();
  EXPECT_FALSE(woke);
  EXPECT_TRUE(w.update([](const int& v) { return std::optional<int>(v + 1); }));
  io.run();
  EXPECT_TRUE(woke);
  EXPECT_EQ(*w.get(), 2);
}

TEST(Watch, ReturnsAtOnceWhenAlreadyChanged) {
  asio::io_context io;
  Watch<int> w(1);
  const auto seen = w.version();
  w.set(5);
  int got = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    got = *(co_await w.changed(seen)).value;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run();
  EXPECT_EQ(got, 5);
}

TEST(Watch, WakesWaitersOnOtherThreads) {
  asio::io_context io;
  Watch<int> w(0);
  int got = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    got = *(co_await w.changed(0)).value;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  std::thread runner([&] { io.run(); });
  while (w.waiters() == 0) std::this_thread::yield();
  w.set(7);
  runner.join();
  EXPECT_EQ(got, 7);
}

TEST(Watch, CancelledWaitUnregisters) {
  asio::io_context io;
  Watch<int> w(0);
  asio::cancellation_signal signal;
  bool aborted = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    try {
      co_await w.changed(0);
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted ||
                e.code() == asio::experimental::error::channel_cancelled;
    }
  }, asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
  io.poll();
  EXPECT_EQ(w.waiters(), 1u);
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(aborted);
  EXPECT_EQ(w.waiters(), 0u);
}

// An io_context destroyed with coroutines still parked destroys their frames
// one after another; a frame whose destructor publishes must not touch the
// waiter whose receive the teardown already abandoned.
TEST(Watch, PublishingWhileTheContextIsTornDownIsSafe) {
  auto io = std::make_unique<asio::io_context>();
  Watch<int> w(0);
  asio::co_spawn(*io, [&]() -> asio::awaitable<void> { co_await w.changed(w.version()); }, asio::detached);
  io->poll();
  ASSERT_EQ(w.waiters(), 1u);
  struct PublishOnDestroy {
    Watch<int>& w;
    ~PublishOnDestroy() { w.set(1); }
  };
  // Parked on a channel made after the waiter's, so the teardown abandons both
  // receives before it destroys this frame.
  asio::co_spawn(*io, [&]() -> asio::awaitable<void> {
    PublishOnDestroy publisher{w};
    asio::experimental::concurrent_channel<void(boost::system::error_code)> never(co_await asio::this_coro::executor);
    co_await never.async_receive(asio::use_awaitable);
  }, asio::detached);
  io->poll();
  io.reset();
  EXPECT_EQ(*w.get(), 1);
}

// Waiters resume, and their context goes, as soon as a publisher on another
// thread woke them: the publisher's hold on their wake-ups must be gone by
// then (AddressSanitizer reports a wake-up destroyed on the publisher's
// thread after its context was freed).
TEST(Watch, AWokenWaitersContextMayGoAtOnce) {
  constexpr std::size_t kWaiters = 20;
  Watch<int> w(0);
  for (int round = 0; round < 200; ++round) {
    auto io = std::make_unique<asio::io_context>();
    for (std::size_t i = 0; i < kWaiters; ++i) {
      asio::co_spawn(*io, [&]() -> asio::awaitable<void> { co_await w.changed(w.version()); }, asio::detached);
    }
    io->poll();
    ASSERT_EQ(w.waiters(), kWaiters);
    std::thread publisher([&] { w.set(round + 1); });
    io->run();  // returns once every waiter resumed
    io.reset();
    publisher.join();
  }
}

TEST(WakeOnce, AWakeBeforeTheWaitIsKept) {
  asio::io_context io;
  WakeOnce wake(io.get_executor());
  wake.wake();
  bool woke = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await wake.wait();
    woke = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run();
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace corvane
