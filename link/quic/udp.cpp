/*
 * Opens the UDP socket a QUIC endpoint runs on, preferring one IPv6 socket that serves both
 * families and falling back to the target's own. Both tries go through the same binding steps,
 * which ask for large buffers, then read back and log what the system granted. Small buffers are
 * not an error: they cause one warning per process.
 */
#include "link/quic/udp.h"

#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>

#include <atomic>

#include "base/log.h"

namespace corvane::link::quic {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

std::atomic<bool> g_warned_small_buffers{false};

// Linux accepts any size and caps it at the system maximum, so "accepted"
// means the call succeeded; what was granted is read back afterwards.
void set_buffer_ladder(udp::socket& socket, int option) {
  // If every size is refused the socket keeps its default buffer, and binding goes on.
  for (int size : kSocketBufferLadder) {
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, option, &size, sizeof size) == 0) return;
  }
}

int read_buffer(udp::socket& socket, int option) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, option, &value, &len) != 0) return 0;
  return value;
}

}  // namespace

Result<udp::socket> bind_udp_socket(asio::any_io_executor executor, const udp::endpoint& local,
                                    bool dual_stack) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  // Asio opens sockets close-on-exec.
  socket.open(local.protocol(), ec);
  if (ec) return fail(Error::from_code(ec));
  // Has to come before bind(), since the system refuses the change on a bound socket.
  if (dual_stack) {
    socket.set_option(asio::ip::v6_only(false), ec);
    if (ec) return fail(Error::from_code(ec));
  }
  set_buffer_ladder(socket, SO_RCVBUF);
  set_buffer_ladder(socket, SO_SNDBUF);
  socket.bind(local, ec);
  if (ec) return fail(Error::from_code(ec));
  socket.non_blocking(true, ec);
  if (ec) return fail(Error::from_code(ec));

  const int recv = read_buffer(socket, SO_RCVBUF);
  const int send = read_buffer(socket, SO_SNDBUF);
  auto logger = log::get("corvane_link::udp");
  // A failure here only puts "?" in the log line; the socket is still returned.
  auto bound = socket.local_endpoint(ec);
  logger->debug("UDP socket buffers addr={} recv={} send={}",
                ec ? std::string("?") : bound.address().to_string() + ":" + std::to_string(bound.port()),
                recv, send);
  // Linux reports twice the size it granted: with a cap of 212992 both reads give 425984, below
  // 4194304, so the warning is due. exchange() lets one caller through even when several threads
  // bind sockets at once.
  if (std::min(recv, send) < kSocketBufferWarnBelow && !g_warned_small_buffers.exchange(true)) {
    logger->warn(
        "the system capped the UDP socket buffers (Linux: raise net.core.rmem_max and "
        "net.core.wmem_max to {}); high bitrates may drop packets recv={} send={}",
        kSocketBufferLadder.front(), recv, send);
  }
  return socket;
}

Result<udp::socket> create_quic_udp_socket(asio::any_io_executor executor,
                                           const udp::endpoint& target) {
  auto socket = bind_udp_socket(executor, udp::endpoint(asio::ip::address_v6::any(), 0), true);
  // A failure of any kind leads to the second try, whose error is then the one returned.
  if (socket) return socket;
  const auto any = target.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                            : asio::ip::address(asio::ip::address_v4::any());
  return bind_udp_socket(executor, udp::endpoint(any, 0), false);
}

}  // namespace corvane::link::quic
