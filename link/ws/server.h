// The relay's side of the WebSocket link, for the test relay and for tests:
// accepts TCP, runs TLS with one certificate and upgrades requests for
// "/qb-relay/v1" (anything else gets 404), then runs the same link as a client.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "link/ws/link.h"

namespace corvane::link::ws {

class WssListener {
 public:
  // Listens on `endpoint` (port 0 picks a free one).
  static Result<std::unique_ptr<WssListener>> bind(boost::asio::any_io_executor executor,
                                                   boost::asio::ip::tcp::endpoint endpoint,
                                                   std::string_view cert_pem,
                                                   std::string_view key_pem, Clock& clock);

  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // The next TCP connection, on a strand of its own.
  boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> accept_tcp();
  // TLS and the WebSocket upgrade on an accepted connection. The caller
  // bounds how long it may take.
  boost::asio::awaitable<Result<std::shared_ptr<WsStream>>> upgrade_stream(
      boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<Result<WssConn>> upgrade(boost::asio::ip::tcp::socket socket);
  // accept_tcp and upgrade in one.
  boost::asio::awaitable<Result<WssConn>> accept();

  void close();

 private:
  WssListener(boost::asio::ip::tcp::acceptor acceptor,
              std::shared_ptr<boost::asio::ssl::context> tls, Clock& clock);
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  Clock& clock_;
};

}  // namespace corvane::link::ws
