// The QUIC form of the relay connection: one attempt to one relay address
// over our QUIC adapter (link/quic/), and the connection it yields as the
// relay connection object's QUIC transport.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "link/quic/conn.h"
#include "link/relay/conn.h"
#include "link/relay/connect.h"
#include "link/trust.h"

namespace corvane::link::relay {

// A QUIC connection with the endpoint (and UDP socket) it runs on. Lives on
// the endpoint's executor, like everything of the QUIC adapter.
class QuicRelayTransport final : public QuicTransport {
 public:
  QuicRelayTransport(quic::Endpoint endpoint, quic::QuicConn conn)
      : endpoint_(std::move(endpoint)), conn_(std::move(conn)) {}

  boost::asio::awaitable<RelayClose> closed() override;
  boost::asio::awaitable<Result<SendStreamPtr>> open_uni() override;
  boost::asio::awaitable<std::expected<RecvStreamPtr, RelayClose>> accept_uni() override;
  boost::asio::awaitable<std::expected<Bytes, RelayClose>> read_datagram() override;
  std::expected<void, DatagramSendError> send_datagram(std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<std::expected<void, DatagramSendError>> send_datagram_wait(
      std::span<const std::uint8_t> bytes) override;
  std::size_t datagram_room() const override;
  boost::asio::awaitable<void> datagram_room_freed() override;
  boost::asio::awaitable<Result<std::pair<SendStreamPtr, RecvStreamPtr>>> open_bi() override;
  void close(std::uint32_t code, std::string_view reason) override;

  const quic::QuicConn& conn() const { return conn_; }

 private:
  quic::Endpoint endpoint_;
  quic::QuicConn conn_;
};

// Stream halves of the QUIC adapter as lane streams.
SendStreamPtr quic_lane_send(quic::QuicSendStream stream);
RecvStreamPtr quic_lane_recv(quic::QuicRecvStream stream);

// One attempt: a fresh UDP socket and endpoint, the relay's client settings
// with the certificate decision of `trust`, the handshake, and the
// fingerprint the server presented (absent in the web PKI mode). A differing
// pin sets `mismatch`. Dropping it closes the endpoint and socket.
boost::asio::awaitable<Result<QuicAttempt>> connect_quic_attempt(boost::asio::ip::udp::endpoint address,
                                                                 std::string server_name, RelayTrust trust,
                                                                 CertMismatchFlag mismatch, Clock& clock);

// connect_quic_attempt as the set-up's QUIC connector.
QuicConnector quic_relay_connector(Clock& clock);

}  // namespace corvane::link::relay
