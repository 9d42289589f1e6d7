/*
 * Turns the channel's closing into the normal end of a wait, and every other outcome into an
 * exception.
 */
#include "base/wake_once.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace corvane {

boost::asio::awaitable<void> WakeOnce::wait() {
  auto [ec] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec == boost::asio::experimental::error::channel_closed) co_return;
  // Nothing sends on this channel, so even a receive without an error throws, as
  // operation_aborted.
  throw boost::system::system_error(ec ? ec : boost::asio::error::operation_aborted);
}

}  // namespace corvane
