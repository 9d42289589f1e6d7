// One client's connection as the test relay sees it, whatever carries it:
// the client's control stream, the streams and datagrams of its sessions,
// its address and an application close. The WebSocket listener wraps its
// links in this (wss_client_conn.h); a QUIC listener would wrap its
// connections the same way, and the relay's logic (relay.h) stays as it is.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.h"
#include "link/lane_conn.h"

namespace corvane::tools::relay {

struct ControlStream {
  link::SendStreamPtr send;
  link::RecvStreamPtr recv;
};

class ClientConn : public link::LaneConn {
 public:
  // The client's control stream: the WebSocket link's implicit one, or the
  // first bidirectional stream a QUIC client opens. Taken once.
  virtual boost::asio::awaitable<Result<ControlStream>> accept_control() = 0;
  // Ends the connection with an application close; only the first counts.
  // Never waits.
  virtual void close(std::uint32_t code, std::string_view reason) = 0;
  // The client's address as the relay sees it.
  virtual boost::asio::ip::udp::endpoint remote() const = 0;
  // "wss" or "quic", for log lines.
  virtual std::string_view transport() const = 0;
};

using ClientConnPtr = std::shared_ptr<ClientConn>;

}  // namespace corvane::tools::relay
