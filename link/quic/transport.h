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

// Wraps an established connection; the connection's executor must be a
// strand (connect_quic_attempt makes one).
std::shared_ptr<relay::QuicTransport> make_relay_transport(QuicConn conn);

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
