// A wake-up for one waiting coroutine: a notification given while nobody
// waits is kept as one permit, and the next wait takes it at once. Notifying
// is safe from any thread and never waits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::link {

class Notifier {
 public:
  explicit Notifier(boost::asio::any_io_executor executor) : signal_(executor, 1) {}

  void notify() { signal_.try_send(boost::system::error_code{}); }

  // Completes with the next permit. A cancelled wait throws operation_aborted
  // and takes no permit with it.
  boost::asio::awaitable<void> wait() {
    auto [ec] = co_await signal_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> signal_;
};

}  // namespace corvane::link
