/*
 * The pool is built on the first call; with its single thread, jobs run one after another.
 */
#include "src/host/blocking.h"

namespace corvane::host {

boost::asio::thread_pool& session_blocking_pool() {
  static boost::asio::thread_pool pool(1);
  return pool;
}

}  // namespace corvane::host
