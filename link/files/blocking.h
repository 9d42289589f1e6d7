// Blocking file work from a coroutine: the job runs on a blocking executor
// and the coroutine resumes with its result. A coroutine cancelled while
// the job runs resumes once the job has finished; its result is dropped.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/run_on.h"

namespace corvane::link::files {

// Runs `job` on `where` and resumes with its result; an exception of the
// job is rethrown here.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking(boost::asio::any_io_executor where, F job) {
  return call_on(std::move(where), std::move(job));
}

// The pool that runs blocking file work when no executor is given.
boost::asio::any_io_executor files_blocking_pool();

}  // namespace corvane::link::files
