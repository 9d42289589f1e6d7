// The raw WebSocket side of the relay link's tests: a flooding peer, a raw
// client and the listener's raw side, with their reads and writes. Compiled
// once into the library rather than in each test that uses them: every use
// of the WebSocket stream's operations instantiates its whole TLS and
// WebSocket machinery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/error.h"
#include "link/ws/link.h"
#include "link/ws/server.h"

namespace corvane::link::ws::testing {

// The byte at `offset` of stream `id` in a flood (below).
inline std::uint8_t flood_byte(std::uint32_t id, std::size_t offset) {
  return static_cast<std::uint8_t>(offset * 7 + offset / 251 + id * 13);
}

// A peer that opens streams 1..lanes and writes full Data frames on them in
// turn, as fast as the socket takes them, until `stop` is set or `limit`
// bytes have gone out; then it finishes every stream.
struct Flood {
  std::uint32_t lanes = 1;
  std::size_t limit = 0;
  bool stop = false;
  bool done = false;
  bool failed = false;
  std::size_t written = 0;
  std::map<std::uint32_t, std::size_t> sent{};  // data bytes per stream

  boost::asio::awaitable<void> run(WsStream& ws);
  boost::asio::awaitable<bool> write(WsStream& ws, const Bytes& frame);
};

// A raw WebSocket client of `server`, upgraded and in binary mode, with the
// TLS settings of `tls`.
boost::asio::awaitable<std::shared_ptr<WsStream>> open_raw_client(boost::asio::ip::tcp::endpoint server,
                                                                  boost::asio::ssl::context& tls);
// The raw WebSocket of the listener's next connection, upgraded and in binary
// mode.
boost::asio::awaitable<Result<std::shared_ptr<WsStream>>> accept_raw(WssListener& listener);
boost::asio::awaitable<void> write_raw(WsStream& ws, const Bytes& frame);
// The next binary message; empty on a read error.
boost::asio::awaitable<Bytes> read_raw_message(WsStream& ws);

}  // namespace corvane::link::ws::testing
