#include "base/run_on.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Two contexts, each run by a thread of its own: the caller's and the task's.
class RunOn : public ::testing::Test {
 protected:
  ~RunOn() override {
    caller_work_.reset();
    task_work_.reset();
    caller_io_.stop();
    task_io_.stop();
    caller_thread_.join();
    task_thread_.join();
  }

  asio::io_context caller_io_, task_io_;
  asio::executor_work_guard<asio::io_context::executor_type> caller_work_{caller_io_.get_executor()},
      task_work_{task_io_.get_executor()};
  std::thread caller_thread_{[this] { caller_io_.run(); }}, task_thread_{[this] { task_io_.run(); }};
  asio::strand<asio::io_context::executor_type> task_strand_{task_io_.get_executor()};
};

asio::awaitable<int> answer_on(asio::strand<asio::io_context::executor_type> strand, bool throws) {
  if (!strand.running_in_this_thread()) throw std::logic_error("the task ran off its executor");
  if (throws) throw std::runtime_error("the task failed");
  co_return 42;
}

// Waits an hour unless cancelled; says whether the cancellation reached it on
// its own executor.
asio::awaitable<bool> wait_on(asio::strand<asio::io_context::executor_type> strand) {
  asio::steady_timer timer(strand, 1h);
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    co_return strand.running_in_this_thread();
  }
  co_return false;
}

// Finishes after `turns` trips through its executor's queue.
asio::awaitable<int> finish_after(int turns) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < turns; ++i) co_await asio::post(ex, asio::use_awaitable);
  co_return turns;
}

TEST_F(RunOn, TheTasksValueAndExceptionComeBackToTheCaller) {
  auto value = asio::co_spawn(caller_io_, run_on(task_strand_, answer_on(task_strand_, false)), asio::use_future);
  EXPECT_EQ(value.get(), 42);
  auto failure = asio::co_spawn(caller_io_, run_on(task_strand_, answer_on(task_strand_, true)), asio::use_future);
  EXPECT_THROW(failure.get(), std::runtime_error);
}

TEST_F(RunOn, TheCallersCancellationStopsTheTaskOnItsOwnExecutor) {
  asio::cancellation_signal cancel;
  std::promise<bool> ended;
  asio::co_spawn(caller_io_, run_on(task_strand_, wait_on(task_strand_)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, bool on_own_executor) {
                   ended.set_value(!e && on_own_executor);
                 }));
  // Emitted on the caller's thread, as a signal must be; a turn of the task's
  // queue first so the task is waiting on its timer.
  std::this_thread::sleep_for(20ms);
  asio::post(caller_io_, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

// The cancellation arrives while the task is ending, in every order the two
// threads give; the passed-on cancellation must never outlive what it uses
// (AddressSanitizer reports it if it does).
TEST_F(RunOn, ACancellationRacingTheTasksEndIsSafe) {
  constexpr int kRounds = 400;
  std::atomic<int> ended{0};
  for (int round = 0; round < kRounds; ++round) {
    auto cancel = std::make_shared<asio::cancellation_signal>();
    asio::post(caller_io_, [&, cancel, round] {
      asio::co_spawn(caller_io_, run_on(task_strand_, finish_after(round % 4)),
                     asio::bind_cancellation_slot(cancel->slot(), [&, cancel](std::exception_ptr, int) { ++ended; }));
      // A few turns later, racing the task's end on the other thread.
      asio::post(caller_io_, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
    });
  }
  for (int i = 0; i < 1000 && ended < kRounds; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended, kRounds);
}

// The caller resumes, finishes and destroys its context at once, while the
// task's thread may still be returning from the task: nothing may touch the
// destroyed context afterwards (AddressSanitizer reports it if anything does).
TEST(RunOnAnotherContext, TheCallersContextMayGoAsSoonAsTheCallerResumes) {
  asio::thread_pool pool(1);
  for (bool cancellable : {false, true}) {
    for (int round = 0; round < 300; ++round) {
      asio::io_context io;
      int got = -1;
      auto caller = [&]() -> asio::awaitable<void> {
        auto task = finish_after(round % 3);
        auto ran = cancellable ? run_on(pool.get_executor(), std::move(task))
                               : run_to_end_on(pool.get_executor(), std::move(task));
        got = co_await std::move(ran);
      };
      asio::co_spawn(io, caller, asio::detached);
      while (got < 0) io.poll_one();  // spins, so the caller resumes as early as it can
      ASSERT_EQ(got, round % 3);
    }
  }
}

// Says when its context starts to go: services shut down newest first, so
// one made after a call began does so before the context waits for it.
class OnShutdown final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  OnShutdown(asio::execution_context& context, std::promise<void>& going) : service(context), going_(going) {}

 private:
  void shutdown() override { going_.set_value(); }
  std::promise<void>& going_;
};

// A blocking call still under way when its caller's context is stopped and
// destroyed (a program quitting): the context waits for the call's end, and
// drops the caller's resumption with the rest of its queue. Were it not to
// wait, the call's end would post to the freed context (AddressSanitizer
// reports it) and the caller's frame would outlive its context.
TEST(RunOnAnotherContext, AContextThatGoesWaitsForTheBlockingCallsStillUnderWay) {
  asio::thread_pool pool(1);
  std::promise<void> started, going;
  auto released = going.get_future().share();
  bool caller_gone = false;
  {
    auto io = std::make_unique<asio::io_context>();
    auto caller = [&]() -> asio::awaitable<void> {
      struct Gone {
        bool& gone;
        ~Gone() { gone = true; }
      } gone{caller_gone};
      auto job = [&] {
        started.set_value();
        released.wait();
        return 1;
      };
      (void)co_await call_on(pool.get_executor(), std::move(job));
    };
    asio::co_spawn(*io, caller, asio::detached);
    std::thread runner([&] { io->run(); });
    started.get_future().wait();
    io->stop();
    runner.join();
    // Made now, so that it is told first when the context goes.
    asio::make_service<OnShutdown>(*io, going);
    io.reset();
  }
  EXPECT_TRUE(caller_gone);
  pool.join();
}

}  // namespace
}  // namespace corvane
