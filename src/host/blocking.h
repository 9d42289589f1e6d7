// Blocking work of the session task (display and window enumeration) runs on
// one process-wide pool thread, never on the async threads.
#pragma once

#include <exception>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/error.h"
#include "base/run_on.h"

namespace corvane::host {

boost::asio::thread_pool& session_blocking_pool();

// Runs `work` on the pool and resumes the caller when it returned. A task
// that ended abnormally (threw) gives "the blocking task ended abnormally".
// The call can't be interrupted: a cancellation isn't passed on, and the
// caller resumes once `work` is done.
template <class F, class T = std::invoke_result_t<F&>>
boost::asio::awaitable<Result<T>> run_blocking(F work) {
  auto job = [work = std::move(work)]() mutable -> Result<T> {
    try {
      if constexpr (std::is_void_v<T>) {
        work();
        return Result<T>{};
      } else {
        return Result<T>(work());
      }
    } catch (const std::exception& e) {
      return fail(Error(e.what()).context("the blocking task ended abnormally"));
    }
  };
  co_return co_await call_on(session_blocking_pool().get_executor(), std::move(job));
}

}  // namespace corvane::host
