// Awaiting a task that runs on another executor.
//
// `co_await co_spawn(other, task, use_awaitable)` is the obvious form, but this
// Asio passes the caller's cancellation on by posting a call that holds a raw
// pointer into the spawned task's completion handler; when the task ends
// before that call runs, the call reads freed memory. `run_on` keeps the
// signal it passes the cancellation through alive in every posted call and
// emits it on the task's own executor.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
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

}  // namespace run_on_detail

// Runs `task` on `where` and returns its result (or rethrows its exception);
// the caller's cancellation reaches the task on `where`.
template <class T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor where, boost::asio::awaitable<T> task) {
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  boost::asio::cancellation_state caller = co_await boost::asio::this_coro::cancellation_state;
  run_on_detail::CallerSlot hold(caller.slot(), where, signal);
  // Named: GCC 12 destroys a temporary in a co_await expression twice.
  auto spawned = boost::asio::co_spawn(where, std::move(task),
                                       boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_awaitable));
  co_return co_await std::move(spawned);
}

}  // namespace corvane
