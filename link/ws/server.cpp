/*
 * Takes a connection from a listening TCP socket to a running server-side link in stages: bind
 * builds the TLS context and the acceptor, accept_tcp yields a plain socket, upgrade_stream puts
 * TLS and the WebSocket handshake on it, and upgrade passes the result to start_wss_link. A stage
 * that fails ends the chain with an error that says where it stopped. The stages can be called
 * singly or, through accept, in one go.
 */
#include "link/ws/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "link/ws/connect.h"
#include "link/ws/tls.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

namespace corvane::link::ws {

WssListener::WssListener(tcp::acceptor acceptor, std::shared_ptr<asio::ssl::context> tls,
                         Clock& clock)
    : acceptor_(std::move(acceptor)), tls_(std::move(tls)), clock_(clock) {}

Result<std::unique_ptr<WssListener>> WssListener::bind(asio::any_io_executor executor,
                                                       tcp::endpoint endpoint,
                                                       std::string_view cert_pem,
                                                       std::string_view key_pem, Clock& clock) {
  // Comes first so that a failure here returns before a socket is opened.
  auto tls = make_tls_server_context(cert_pem, key_pem);
  if (!tls) return std::unexpected(tls.error());
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first error. The address
  // reuse option has to precede bind to have an effect on it.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail(Error::from_code(ec).context(fmt::format("can't listen on {}", endpoint_text(endpoint))));
  }
  // The constructor is private, which std::make_unique couldn't reach.
  return std::unique_ptr<WssListener>(new WssListener(std::move(acceptor), std::move(*tls), clock));
}

// Yields a default endpoint, with port 0, when the query fails, as it does after close().
tcp::endpoint WssListener::local_endpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

// An accept still pending completes with an error, so a coroutine waiting in accept_tcp resumes
// and returns it.
void WssListener::close() {
  boost::system::error_code ec;
  acceptor_.close(ec);
}

awaitable<Result<tcp::socket>> WssListener::accept_tcp() {
  // The strand becomes the new socket's executor, so one connection's handlers don't run
  // concurrently even if several threads run the context.
  auto [ec, socket] =
      co_await acceptor_.async_accept(asio::make_strand(acceptor_.get_executor()),
                                      asio::as_tuple(use_awaitable));
  if (ec) co_return fail(Error::from_code(ec).context("can't accept a connection"));
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::move(socket);
}

awaitable<Result<std::shared_ptr<WsStream>>> WssListener::upgrade_stream(tcp::socket socket) {
  boost::system::error_code ignored;
  // Read before the socket is moved into the stream; the error messages below need it.
  const auto peer = socket.remote_endpoint(ignored);
  const std::string where = endpoint_text(peer);
  auto ws = std::make_shared<WsStream>(std::move(socket), *tls_);
  {
    auto [ec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server,
                                                          asio::as_tuple(use_awaitable));
    if (ec) co_return fail(Error::from_code(ec).context(fmt::format("TLS handshake with {} failed", where)));
  }
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  {
    // The request is read here, not by the WebSocket stream, so that its target can be checked
    // before the upgrade is answered.
    auto [ec, n] = co_await http::async_read(ws->next_layer(), buffer, req,
                                             asio::as_tuple(use_awaitable));
    if (ec) co_return fail(Error::from_code(ec).context(fmt::format("can't read the request of {}", where)));
  }
  // The target is compared whole: the right path with "?x=1" appended is refused too.
  if (!websocket::is_upgrade(req) || req.target() != kWssPath) {
    http::response<http::string_body> res{http::status::not_found, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = "not found\n";
    res.keep_alive(false);
    // Follows the body because it derives Content-Length from it, here 10.
    res.prepare_payload();
    // The write's outcome is dropped: the caller gets the refusal either way.
    co_await http::async_write(ws->next_layer(), res, asio::as_tuple(use_awaitable));
    co_return fail("refused a request for {} from {}", std::string(req.target()), where);
  }
  ws->read_message_max(kMaxMessage);
  ws->write_buffer_bytes(kWriteBuffer);
  {
    // Answers from the request already parsed; without it, the stream would wait for a second one.
    auto [ec] = co_await ws->async_accept(req, asio::as_tuple(use_awaitable));
    if (ec) co_return fail(Error::from_code(ec).context(fmt::format("WebSocket upgrade with {} failed", where)));
  }
  co_return ws;
}

awaitable<Result<WssConn>> WssListener::upgrade(tcp::socket socket) {
  boost::system::error_code ignored;
  const auto peer = socket.remote_endpoint(ignored);
  auto ws = co_await upgrade_stream(std::move(socket));
  if (!ws) co_return fail(ws.error());
  co_return start_wss_link(std::move(*ws), peer, boost::beast::role_type::server, clock_);
}

awaitable<Result<WssConn>> WssListener::accept() {
  // Returns only once the upgrade has ended, so a slow peer holds up this caller; accept_tcp and
  // upgrade called separately let accepting go on. A failed upgrade leaves the acceptor open for
  // another call.
  auto socket = co_await accept_tcp();
  if (!socket) co_return fail(socket.error());
  co_return co_await upgrade(std::move(*socket));
}

}  // namespace corvane::link::ws
