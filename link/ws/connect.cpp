#include "link/ws/connect.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/channel.h"
#include "base/task_set.h"
#include "link/race.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

namespace corvane::link::ws {

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

bool is_valid_server_name(std::string_view host) {
  boost::system::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  if (!ec) return true;
  if (host.empty() || host.size() > 253) return false;
  if (host.back() == '.') host.remove_suffix(1);
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const auto label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char ch : label) {
      const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

awaitable<Result<WssConn>> connect_wss_link(tcp::endpoint address, const TlsClientConfig& tls,
                                            std::string host, std::string server, Clock& clock) {
  const std::string where = endpoint_text(address);
  tcp::socket socket(asio::make_strand(co_await asio::this_coro::executor));
  {
    auto [ec] = co_await socket.async_connect(address, asio::as_tuple(use_awaitable));
    if (ec) co_return fail(Error::from_code(ec).context(fmt::format("TCP connect to {} failed", where)));
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  auto ws = std::make_shared<WsStream>(std::move(socket), *tls.context);
  auto& ssl_stream = ws->next_layer();
  boost::system::error_code addr_ec;
  asio::ip::make_address(host, addr_ec);
  if (addr_ec) SSL_set_tlsext_host_name(ssl_stream.native_handle(), host.c_str());
  {
    auto [ec] = co_await ssl_stream.async_handshake(asio::ssl::stream_base::client,
                                                    asio::as_tuple(use_awaitable));
    if (ec) {
      // The certificate decision's own reason says more than the TLS alert.
      Error cause = Error::from_code(ec);
      if (auto why = tls.rejection()) cause = std::move(*why);
      co_return fail(cause.context(fmt::format("TLS handshake with {} failed", where)));
    }
  }

  ws->read_message_max(kMaxMessage);
  ws->write_buffer_bytes(kWriteBuffer);
  // The library's standard request and nothing more.
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  {
    auto [ec] = co_await ws->async_handshake(server, std::string(kWssPath),
                                             asio::as_tuple(use_awaitable));
    if (ec) {
      co_return fail(Error::from_code(ec).context(fmt::format("WebSocket upgrade with {} failed", where)));
    }
  }
  co_return start_wss_link(std::move(ws), address, boost::beast::role_type::client, clock);
}

awaitable<Result<WssConnected>> open_wss_link(tcp::endpoint address, std::string host,
                                              std::string server, WssTrust trust,
                                              CertMismatchFlag mismatch_flag, Clock& clock) {
  auto tls = make_tls_client_config(trust, host, kWssAlpn);
  if (!tls) co_return fail(tls.error());
  if (!is_valid_server_name(host)) co_return fail("invalid TLS server name: {}", host);
  auto conn = co_await connect_wss_link(address, *tls, host, server, clock);
  if (tls->slot->mismatch && mismatch_flag) *mismatch_flag = true;
  if (!conn) co_return fail(conn.error());
  if (trust.is_web_pki()) co_return WssConnected{std::move(*conn), std::nullopt};
  const std::optional<Fingerprint> fp = tls->slot->fingerprint();
  if (!fp) co_return fail("{} didn't present a certificate", endpoint_text(address));
  co_return WssConnected{std::move(*conn), fp};
}

awaitable<Result<WssConnected>> connect_wss_fallback(std::vector<tcp::endpoint> addresses,
                                                     std::string host, Clock::duration timeout,
                                                     std::string server,
                                                     CertMismatchFlag mismatch_flag,
                                                     WssTrust trust, Clock& clock) {
  std::function<awaitable<Result<WssConnected>>(tcp::endpoint)> attempt =
      [host, server, trust, mismatch_flag, &clock](tcp::endpoint address) {
        return open_wss_link(address, host, server, trust, mismatch_flag, clock);
      };
  // A named value: GCC 12 destroys a braced temporary in a co_await twice.
  RaceTexts texts{"corvane_link::net", fmt::format("timed out connecting via WSS to {}", server),
                  "WSS connection attempt failed"};
  co_return co_await race_attempts<WssConnected>(std::move(addresses), std::move(attempt), timeout,
                                                 std::move(texts), clock);
}

}  // namespace corvane::link::ws
