// The QUIC adapter behind the relay connection's seam: a QuicConn as a
// relay::QuicTransport (and so as a LaneConn), and one QUIC connection
// attempt to the relay as connect_relay_server's QuicConnector wants it.
//
// Unlike QuicConn itself, everything here may be used from any thread of a
// multi-threaded context: the connection lives on a strand, waiting
// operations run there, and operations that must not wait hand their work to
// the strand when called from elsewhere.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "link/quic/conn.h"
#include "link/relay/connect.h"
#include "link/relay/conn.h"
#include "link/trust.h"

namespace corvane::link::quic {

// The transport plus what the accepting side needs: the peer's
// bidirectional streams (a relay client's control stream) and its address.
class QuicServerTransport : public relay::QuicTransport {
 public:
  virtual boost::asio::awaitable<std::expected<std::pair<SendStreamPtr, RecvStreamPtr>, RelayClose>>
  accept_bi() = 0;
  virtual boost::asio::ip::udp::endpoint remote() const = 0;
};

// Wraps an established connection (either side). Its endpoint should live on
// a strand when other threads use the result; on a one-thread context any
// executor serves.
std::shared_ptr<QuicServerTransport> make_relay_transport(QuicConn conn);

// The endpoint's next server connection, wrapped; may be called from any
// thread.
boost::asio::awaitable<Result<std::shared_ptr<QuicServerTransport>>> accept_transport(
    Endpoint& endpoint);

// One attempt at `address`: a fresh UDP socket and endpoint on a strand of
// the calling coroutine's executor, the relay client settings for `trust`,
// the handshake, and the fingerprint the server presented (absent in the web
// PKI mode). Sets `mismatch` when the verifier saw another fingerprint than
// the pinned one. Failures: "can't create a UDP socket" over the cause;
// "can't connect to {address}" over the connection error; "{address} didn't
// present a certificate".
boost::asio::awaitable<Result<relay::QuicAttempt>> connect_quic_attempt(
    boost::asio::ip::udp::endpoint address, std::string server_name, RelayTrust trust,
    CertMismatchFlag mismatch, Clock& clock);

// connect_quic_attempt with `clock`, for relay::ConnectEnv::quic.
relay::QuicConnector quic_connector(Clock& clock = Clock::system());

}  // namespace corvane::link::quic
