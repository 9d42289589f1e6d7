// Blocking file work from a coroutine runs on a blocking executor through
// `call_on`: the coroutine resumes with the job's result, and one cancelled
// while the job runs resumes once the job has finished.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "base/run_on.h"

namespace corvane::link::files {

// The pool that runs blocking file work when no executor is given.
boost::asio::any_io_executor files_blocking_pool();

}  // namespace corvane::link::files
