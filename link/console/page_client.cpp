/*
 * Plays the web page's side of the console connection: connects over loopback, then reads and
 * writes whole WebSocket messages. It also picks a session's video out of binary frames and builds
 * the matching acknowledgement.
 */
#include "link/console/page_client.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "proto/media.h"

namespace corvane::link::console {

boost::asio::awaitable<std::shared_ptr<PageSocket>> open_console_page(std::uint16_t port, std::string token) {
  namespace http = boost::beast::http;
  namespace websocket = boost::beast::websocket;
  auto ws = std::make_shared<PageSocket>(co_await boost::asio::this_coro::executor);
  co_await ws->next_layer().async_connect({boost::asio::ip::address_v4::loopback(), port},
                                          boost::asio::use_awaitable);
  // Must be set before the handshake, because the decorator edits the upgrade request that carries
  // the Origin.
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& r) { r.set(http::field::origin, kSchemeOrigin); }));
  co_await ws->async_handshake("127.0.0.1", "/" + token, boost::asio::use_awaitable);
  co_return ws;
}

boost::asio::awaitable<PageFrame> read_page_frame(std::shared_ptr<PageSocket> ws) {
  boost::beast::flat_buffer buffer;
  co_await ws->async_read(buffer, boost::asio::use_awaitable);
  // Text or binary is known only once the read has completed.
  co_return PageFrame{!ws->got_text(), boost::beast::buffers_to_string(buffer.data())};
}

boost::asio::awaitable<void> write_page_frame(std::shared_ptr<PageSocket> ws, PageFrame frame) {
  // The mode stays set on the stream, so each write sets it anew.
  ws->binary(frame.binary);
  co_await ws->async_write(boost::asio::buffer(frame.data), boost::asio::use_awaitable);
}

std::optional<PageVideoFrame> page_video_frame(const PageFrame& frame, std::uint32_t channel) {
  if (!frame.binary || frame.data.size() < 4) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data.data());
  const auto u32_at = [&](std::size_t at) {
    // The top byte is widened to unsigned first; shifting it as an int could reach the sign bit.
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | std::uint32_t{bytes[at + 3]} << 24;
  };
  if (u32_at(0) != channel) return std::nullopt;
  const auto header = proto::MediaHeader::parse({bytes + 4, frame.data.size() - 4});
  if (!header || header->kind != proto::MediaKind::Video) return std::nullopt;
  // The picture is a view into the frame's data, so the frame must outlive it.
  return PageVideoFrame{header->seq, header->stream, std::string_view(frame.data).substr(4 + header->header_len)};
}

// Ten bytes: session 9, sequence 258 and stream 0 give 01, 09 00 00 00, 02 01 00 00, 00.
PageFrame page_video_ack(std::uint32_t sid, const PageVideoFrame& video) {
  std::string ack{char{1}};
  for (std::uint32_t v : {sid, video.seq})
    for (int b = 0; b < 4; ++b) ack.push_back(static_cast<char>(v >> (8 * b)));
  ack.push_back(static_cast<char>(video.stream));
  return PageFrame{true, std::move(ack)};
}

}  // namespace corvane::link::console
