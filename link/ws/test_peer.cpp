/*
 * Plays the far end of a link at the WebSocket level, sending ready-made frames and returning
 * received messages as plain bytes. Flood::run produces a predictable load through Flood::write,
 * while the free functions set up either side of a connection and move single messages over it.
 * Some report errors as values and others throw.
 */
#include "link/ws/test_peer.h"

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "link/ws/connect.h"

namespace corvane::link::ws::testing {

namespace asio = boost::asio;

// A failed write ends the run early with `failed` set and `done` still false; `done` means that
// every fin frame was written.
asio::awaitable<void> Flood::run(WsStream& ws) {
  // A small send buffer keeps what the kernel holds, and so the test's
  // run time, small once the peer is held back.
  boost::system::error_code ignored;
  boost::beast::get_lowest_layer(ws).set_option(asio::socket_base::send_buffer_size(256 * 1024), ignored);
  // Named frames: GCC 12 mishandles temporaries in co_await arguments.
  for (std::uint32_t id = 1; id <= lanes; ++id) {
    const Bytes open = wss_open_stream_frame(id);
    if (!co_await write(ws, open)) co_return;
  }
  Bytes piece(kMaxDataPerFrame);
  // Checked only between rounds, so the total can pass the limit: 3 lanes with a limit of 1 still
  // send three full pieces. A limit of 0 sends no data, just the open and fin frames.
  while (!stop && written < limit) {
    for (std::uint32_t id = 1; id <= lanes; ++id) {
      // Starts at 0 on first use. The reference stays valid across the co_await, as map insertions
      // don't move other entries.
      std::size_t& at = sent[id];
      // Content depends only on stream and offset, so a receiver can recompute it: stream 1 has 13
      // at offset 0 and 20 at offset 1.
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = flood_byte(id, at + i);
      const Bytes data = wss_data_frame(id, piece);
      if (!co_await write(ws, data)) co_return;
      at += piece.size();
      written += piece.size();
    }
  }
  for (std::uint32_t id = 1; id <= lanes; ++id) {
    const Bytes fin = wss_fin_frame(id);
    if (!co_await write(ws, fin)) co_return;
  }
  done = true;
}

asio::awaitable<bool> Flood::write(WsStream& ws, const Bytes& frame) {
  auto [ec, n] = co_await ws.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  if (ec) failed = true;
  co_return !ec;
}

// Throws if connecting or either handshake fails.
asio::awaitable<std::shared_ptr<WsStream>> open_raw_client(asio::ip::tcp::endpoint server, asio::ssl::context& tls) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(server, asio::use_awaitable);
  auto ws = std::make_shared<WsStream>(std::move(socket), tls);
  co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_await ws->async_handshake("localhost", std::string(kWssPath), asio::use_awaitable);
  // Beast sends text messages by default, which must be valid UTF-8; frames are arbitrary bytes.
  ws->binary(true);
  co_return ws;
}

asio::awaitable<Result<std::shared_ptr<WsStream>>> accept_raw(WssListener& listener) {
  auto socket = co_await listener.accept_tcp();
  if (!socket) co_return fail(socket.error());
  auto ws = co_await listener.upgrade_stream(std::move(*socket));
  if (ws) (*ws)->binary(true);
  co_return ws;
}

// Throws on error, unlike Flood::write.
asio::awaitable<void> write_raw(WsStream& ws, const Bytes& frame) {
  co_await ws.async_write(asio::buffer(frame), asio::use_awaitable);
}

// Reads one whole message, joining its fragments. A message without payload gives the same result
// as an error.
asio::awaitable<Bytes> read_raw_message(WsStream& ws) {
  boost::beast::flat_buffer buf;
  auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Bytes{};
  auto d = buf.data();
  co_return Bytes(static_cast<const std::uint8_t*>(d.data()), static_cast<const std::uint8_t*>(d.data()) + d.size());
}

}  // namespace corvane::link::ws::testing
