// One waiting coroutine's single wake-up. Waking is safe from any thread,
// before the wait starts (the wait then returns at once), during it, and while
// the io_context is being torn down.
//
// Waking closes the channel instead of sending on it. When an io_context shuts
// down, this Asio version abandons a channel's waiting receive but leaves the
// channel believing it still has a waiter, so a send made from a destructor
// that runs during that teardown (a coroutine frame being destroyed) would
// dereference the abandoned waiter. Closing never touches it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace corvane {

class WakeOnce {
 public:
  explicit WakeOnce(boost::asio::any_io_executor executor) : channel_(std::move(executor)) {}
  WakeOnce(const WakeOnce&) = delete;
  WakeOnce& operator=(const WakeOnce&) = delete;

  void wake() { channel_.close(); }
  // Returns once woken. A cancelled wait throws boost::system::system_error.
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace corvane
