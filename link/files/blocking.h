// Blocking file work from a coroutine: the job runs on a blocking executor
// and the coroutine resumes with its result. A coroutine cancelled while
// the job runs resumes once the job has finished; its result is dropped.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::link::files {

namespace blocking_detail {
// The job as a coroutine of its own: its parameter lives in the frame (a
// lambda's captures would die with the lambda object).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_job(F job) {
  co_return job();
}
}  // namespace blocking_detail

// Runs `job` on `where` and resumes with its result; an exception of the
// job is rethrown here.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> on_blocking(boost::asio::any_io_executor where, F job) {
  // Named: GCC 12 destroys a temporary in a co_await expression twice.
  auto task = blocking_detail::run_job(std::move(job));
  // No cancellation is passed on (the job can't be interrupted, and one
  // passed to another executor could arrive after the job's handler was freed).
  co_return co_await boost::asio::co_spawn(
      where, std::move(task),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

// The pool that runs blocking file work when no executor is given.
boost::asio::any_io_executor files_blocking_pool();

}  // namespace corvane::link::files
