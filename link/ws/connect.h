// Reaching the relay over the WebSocket fallback: one attempt per resolved
// address, started 250 ms apart (at once after a failure) under one deadline;
// the first attempt that gets through wins and the others are aborted.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "link/race.h"
#include "link/ws/link.h"
#include "link/ws/tls.h"

namespace corvane::link::ws {

inline constexpr std::string_view kWssPath = "/qb-relay/v1";
inline constexpr std::string_view kWssAlpn = "http/1.1";

struct WssConnected {
  WssConn conn;
  // The server certificate's SHA-256; absent in the web PKI mode.
  std::optional<Fingerprint> fingerprint;
};

// The race. `host` is the TLS server name, `server` the URL authority (host
// and optional port) and the name in the timeout message.
boost::asio::awaitable<Result<WssConnected>> connect_wss_fallback(
    std::vector<boost::asio::ip::tcp::endpoint> addresses, std::string host,
    Clock::duration timeout, std::string server, CertMismatchFlag mismatch_flag, WssTrust trust,
    Clock& clock);

// One attempt to one address.
boost::asio::awaitable<Result<WssConnected>> open_wss_link(
    boost::asio::ip::tcp::endpoint address, std::string host, std::string server,
    WssTrust trust, CertMismatchFlag mismatch_flag, Clock& clock);

// TCP, TLS and the WebSocket upgrade to "wss://<server>/qb-relay/v1", then the
// link. An empty `sni` sends no server name (IP address hosts).
boost::asio::awaitable<Result<WssConn>> connect_wss_link(boost::asio::ip::tcp::endpoint address,
                                                         const TlsClientConfig& tls,
                                                         std::string host, std::string server,
                                                         Clock& clock);

// True for a DNS name or an IP address usable as a TLS server name.
bool is_valid_server_name(std::string_view host);

// "127.0.0.1:443", "[::1]:443".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace corvane::link::ws
