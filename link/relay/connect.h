// Reaching the relay server: the one operation through which the host and the
// controller get their relay connection. It resolves the configured address,
// races QUIC attempts over every resolved address, falls back to the
// WebSocket-over-TLS emulation when QUIC does not get through in time (or
// goes there directly for a "wss://" address), opens the control stream,
// exchanges the hellos with the version check, and remembers the server's
// certificate on first contact when the settings ask for that.
//
// Log target "corvane_link::net".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "link/relay/conn.h"
#include "link/relay/settings.h"
#include "link/trust.h"
#include "proto/relay.h"

namespace corvane::link::relay {

inline constexpr std::chrono::seconds kQuicPhaseWithFallback{3};
inline constexpr std::chrono::seconds kQuicPhaseAlone{8};
inline constexpr std::chrono::seconds kWssConnectLimit{8};
inline constexpr std::chrono::seconds kServerHelloLimit{8};
inline constexpr std::string_view kWssPrefix = "wss://";
// The TLS server name used when the relay is addressed by an IP literal.
inline constexpr std::string_view kIpServerName = "corvane";

using Role = proto::RelayRole;

struct ConnectedRelay {
  RelayConnPtr conn;
  // The control stream, positioned just after the server's hello.
  std::unique_ptr<RelaySendStream> control_send;
  std::unique_ptr<RelayRecvStream> control_recv;
  // The smaller of ours and the server's.
  std::uint16_t version = 0;
  bool via_wss = false;
  // The server hello's values, handed on unchanged.
  std::optional<std::uint64_t> hello_a;
  std::uint64_t hello_b = 0;
};

// One QUIC attempt's outcome: the connection (holding its endpoint and
// socket) and the fingerprint the server presented (absent in the web PKI
// mode).
struct QuicAttempt {
  std::shared_ptr<QuicTransport> conn;
  std::optional<Fingerprint> fingerprint;
};

// Makes one QUIC attempt to one address with the TLS server name, the
// connection's trust, and the call's mismatch flag (set when the attempt's
// verifier saw a differing pin). May be aborted at any await point.
using QuicConnector = std::function<boost::asio::awaitable<Result<QuicAttempt>>(
    boost::asio::ip::udp::endpoint, std::string server_name, RelayTrust, CertMismatchFlag)>;

// What a call needs from its surroundings.
struct ConnectEnv {
  Clock* clock = &Clock::system();
  // Empty: this build has no QUIC, and every QUIC attempt fails at once.
  QuicConnector quic;
};

// The default surroundings: the system clock and QUIC through our adapter
// (quic_transport.h).
ConnectEnv default_connect_env();

// Trims, then removes a leading "wss://" (exact, lower case) and every
// trailing '/' and sets the flag; otherwise the trimmed text and false.
std::pair<std::string, bool> split_server_address(std::string_view text);

struct ResolvedRelay {
  std::vector<boost::asio::ip::tcp::endpoint> addresses;  // deduplicated, resolver order
  std::string server_name;                                // TLS server name
};
// "host:port" (an IPv6 host in brackets) through the system resolver.
boost::asio::awaitable<Result<ResolvedRelay>> resolve_relay_address(std::string address);

// Connects, exchanges hellos and holds the control stream. `first` goes out
// right behind the client hello in the same write. `mismatch` is the
// caller's, fresh per call: set afterwards means a certificate mismatch.
// A failure whose chain carries the Problem `incompatible` is a version
// refusal. Dropping the call abandons every attempt it started.
boost::asio::awaitable<Result<ConnectedRelay>> connect_relay_server(
    Role role, std::shared_ptr<const RelaySettings> settings, CertMismatchFlag mismatch,
    std::optional<proto::ClientMsg> first, ConnectEnv env = default_connect_env());

}  // namespace corvane::link::relay
