// Awaiting a task that runs on another executor.
//
// `co_await co_spawn(other, task, use_awaitable)` is the obvious form, but in
// this Asio it has two faults when `other` is another context (a thread pool,
// a second io_context):
// - it passes the caller's cancellation on by posting a call that holds a raw
//   pointer into the spawned task's completion handler; when the task ends
//   before that call runs, the call reads freed memory. `run_on` keeps the
//   signal it passes the cancellation through alive in every posted call and
//   emits it on the task's own executor.
// - it posts the caller's resumption and only then, on the task's thread,
//   releases the work it counted on the caller's context; a caller that
//   resumes, finishes and destroys its io_context in between leaves that
//   release to freed memory (a test's context, typically). Here the counted
//   work travels with the resumption and is released on the caller's thread.
//
// Work that runs to its end (`run_to_end_on`, `call_on`) on a shared pool may
// still be running when the caller's context is stopped and destroyed (a
// program quitting): its end would then post to freed memory. The caller's
// context waits, as it goes, until every such call has posted its end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

namespace run_on_detail {

// Takes the caller's slot for the length of the await and gives it back
// empty, so a cancellation arriving after the task ended reaches nothing.
class CallerSlot {
 public:
  CallerSlot(boost::asio::cancellation_slot slot, boost::asio::any_io_executor where,
             std::shared_ptr<boost::asio::cancellation_signal> signal)
      : slot_(slot) {
    if (!slot_.is_connected()) return;
    slot_.assign([where = std::move(where), signal = std::move(signal)](boost::asio::cancellation_type type) {
      boost::asio::post(where, [signal, type] { signal->emit(type); });
    });
  }
  ~CallerSlot() {
    if (slot_.is_connected()) slot_.clear();
  }
  CallerSlot(const CallerSlot&) = delete;
  CallerSlot& operator=(const CallerSlot&) = delete;

 private:
  boost::asio::cancellation_slot slot_;
};

// The calls of a context whose end is yet to be posted to it; the context's
// shutdown (the first step of its destruction, before its queue goes) waits
// for them.
class PendingEnds final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit PendingEnds(boost::asio::execution_context& context) : service(context) {}

  // One call, from its start until its end was posted (or it was dropped).
  class Hold {
   public:
    explicit Hold(PendingEnds* ends) : ends_(ends) {
      if (ends_ != nullptr) ends_->add(1);
    }
    Hold(Hold&& other) noexcept : ends_(std::exchange(other.ends_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() { release(); }
    void release() {
      if (auto* ends = std::exchange(ends_, nullptr)) ends->add(-1);
    }

   private:
    PendingEnds* ends_;
  };

  // Whom a call from `caller` to `where` must hold: the caller's context,
  // unless the call runs on that same context (its end can't come then).
  static PendingEnds* of(const boost::asio::any_io_executor& caller, const boost::asio::any_io_executor& where) {
    auto& context = boost::asio::query(caller, boost::asio::execution::context);
    if (&context == &boost::asio::query(where, boost::asio::execution::context)) return nullptr;
    return &boost::asio::use_service<PendingEnds>(context);
  }

 private:
  void shutdown() override {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return pending_ == 0; });
  }
  void add(int delta) {
    std::lock_guard lock(mutex_);
    pending_ += delta;
    if (pending_ == 0) ended_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  std::ptrdiff_t pending_ = 0;
};

template <class T>
struct Completion {
  using type = void(std::exception_ptr, T);
};
template <>
struct Completion<void> {
  using type = void(std::exception_ptr);
};

// Spawns the task on `where` with `slot` as its cancellation slot; its end is
// posted to the awaiting coroutine's executor together with the work counted
// there, which is released only on that executor. A task that runs to its
// end holds the caller's context until its end was posted.
struct SpawnReturning {
  template <class Handler, class T>
  void operator()(Handler handler, boost::asio::any_io_executor where, boost::asio::awaitable<T> task,
                  boost::asio::cancellation_slot slot, bool to_end) const {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    PendingEnds::Hold hold(to_end ? PendingEnds::of(work.get_executor(), where) : nullptr);
    auto ended = [handler = std::move(handler), work = std::move(work), hold = std::move(hold)](
                     std::exception_ptr e, auto... value) mutable {
      {
        // Its copy of the caller's executor goes before the hold does.
        auto caller = work.get_executor();
        boost::asio::post(caller, [handler = std::move(handler), work = std::move(work), e,
                                   values = std::make_tuple(std::move(value)...)]() mutable {
          work.reset();
          std::apply([&](auto&... v) { std::move(handler)(e, std::move(v)...); }, values);
        });
      }
      hold.release();
    };
    boost::asio::co_spawn(where, std::move(task),
                          boost::asio::bind_cancellation_slot(slot, boost::asio::bind_executor(where, std::move(ended))));
  }
};

// The blocking function as a coroutine of its own: its parameter lives in
// the frame (a coroutine lambda's captures would die with the lambda object).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> call(F job) {
  co_return job();
}

template <class T>
boost::asio::awaitable<T> spawn_returning(boost::asio::any_io_executor where, boost::asio::awaitable<T> task,
                                          boost::asio::cancellation_slot slot, bool to_end) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, typename Completion<T>::type>(
      SpawnReturning{}, boost::asio::use_awaitable, std::move(where), std::move(task), slot, to_end);
}

}  // namespace run_on_detail

// Runs `task` on `where` and returns its result (or rethrows its exception);
// the caller's cancellation reaches the task on `where`.
template <class T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor where, boost::asio::awaitable<T> task) {
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  boost::asio::cancellation_state caller = co_await boost::asio::this_coro::cancellation_state;
  run_on_detail::CallerSlot hold(caller.slot(), where, signal);
  // Named: GCC 12 destroys a temporary in a co_await expression twice.
  auto spawned = run_on_detail::spawn_returning(where, std::move(task), signal->slot(), false);
  co_return co_await std::move(spawned);
}

// Runs `task` on `where` to its end: for work that can't be interrupted (a
// blocking call on a pool thread). The caller's cancellation isn't passed on;
// a cancelled caller resumes once the task has ended, and the caller's
// context, when it goes first, waits for that end.
template <class T>
boost::asio::awaitable<T> run_to_end_on(boost::asio::any_io_executor where, boost::asio::awaitable<T> task) {
  return run_on_detail::spawn_returning(std::move(where), std::move(task), boost::asio::cancellation_slot(), true);
}

// Calls the blocking function `job` on `where` (a pool's thread, never an
// async thread) and resumes with its result; an exception of the job is
// rethrown here. The call can't be interrupted, so it runs to its end.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> call_on(boost::asio::any_io_executor where, F job) {
  auto task = run_on_detail::call(std::move(job));
  co_return co_await run_to_end_on(std::move(where), std::move(task));
}

}  // namespace corvane
