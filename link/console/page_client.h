// A console client of our own (Beast), as the web UI's page speaks to the
// console endpoint: it opens with the right path and Origin, reads text and
// binary frames and writes either; and a console application whose relay
// settings the caller gives. The demo and the tests drive the console with
// them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "link/console/origin.h"
#include "link/console/service.h"

namespace corvane::link::console {

class RelayConsoleApp final : public ConsoleApp {
 public:
  explicit RelayConsoleApp(std::shared_ptr<const relay::RelaySettings> s) : settings_(std::move(s)) {}
  std::optional<ConsoleIdentity> console_identity() override { return ConsoleIdentity(keys_); }
  Watch<bool>& console_enabled() override { return enabled_; }
  Watch<std::shared_ptr<const relay::RelaySettings>>& relay_settings() override { return settings_; }
  nlohmann::json app_info(const relay::RelaySettings& s) override { return {{"server", s.server}}; }

 private:
  secure::StaticKeypair keys_ = secure::generate_static_keypair();
  Watch<bool> enabled_{true};
  Watch<std::shared_ptr<const relay::RelaySettings>> settings_;
};

using PageSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

struct PageFrame {
  bool binary = false;
  std::string data;
};

inline boost::asio::awaitable<std::shared_ptr<PageSocket>> open_console_page(std::uint16_t port, std::string token) {
  namespace http = boost::beast::http;
  namespace websocket = boost::beast::websocket;
  auto ws = std::make_shared<PageSocket>(co_await boost::asio::this_coro::executor);
  co_await ws->next_layer().async_connect({boost::asio::ip::address_v4::loopback(), port},
                                          boost::asio::use_awaitable);
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& r) { r.set(http::field::origin, kSchemeOrigin); }));
  co_await ws->async_handshake("127.0.0.1", "/" + token, boost::asio::use_awaitable);
  co_return ws;
}

inline boost::asio::awaitable<PageFrame> read_page_frame(std::shared_ptr<PageSocket> ws) {
  boost::beast::flat_buffer buffer;
  co_await ws->async_read(buffer, boost::asio::use_awaitable);
  co_return PageFrame{!ws->got_text(), boost::beast::buffers_to_string(buffer.data())};
}

inline boost::asio::awaitable<void> write_page_frame(std::shared_ptr<PageSocket> ws, PageFrame frame) {
  ws->binary(frame.binary);
  co_await ws->async_write(boost::asio::buffer(frame.data), boost::asio::use_awaitable);
}

}  // namespace corvane::link::console
