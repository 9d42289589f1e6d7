// The relay's view of a QUIC connection a client made (link/quic, server
// role) as a ClientConn: the client's first bidirectional stream is its
// control stream; everything else goes through the relay connection's QUIC
// transport.
#pragma once

#include "link/quic/conn.h"
#include "link/relay/quic_transport.h"
#include "tools/relay/client_conn.h"

namespace corvane::tools::relay {

// Made on the QUIC endpoint's executor, like the connection; used from any
// thread, as the transport is.
class QuicClientConn final : public ClientConn {
 public:
  // The transport holds no endpoint of its own: the listener's endpoint
  // serves every connection.
  explicit QuicClientConn(link::quic::QuicConn conn) : transport_(link::quic::Endpoint{}, std::move(conn)) {}

  boost::asio::awaitable<Result<ControlStream>> accept_control() override;
  void close(std::uint32_t code, std::string_view reason) override { transport_.close(code, reason); }
  boost::asio::ip::udp::endpoint remote() const override { return transport_.remote(); }
  std::string_view transport() const override { return "quic"; }

  boost::asio::awaitable<link::RelayClose> closed() override { return transport_.closed(); }
  boost::asio::awaitable<Result<link::SendStreamPtr>> open_uni() override { return transport_.open_uni(); }
  boost::asio::awaitable<std::expected<link::RecvStreamPtr, link::RelayClose>> accept_uni() override {
    return transport_.accept_uni();
  }
  boost::asio::awaitable<std::expected<link::Bytes, link::RelayClose>> read_datagram() override {
    return transport_.read_datagram();
  }
  std::expected<void, link::DatagramSendError> send_datagram(std::span<const std::uint8_t> bytes) override {
    return transport_.send_datagram(bytes);
  }
  boost::asio::awaitable<std::expected<void, link::DatagramSendError>> send_datagram_wait(
      std::span<const std::uint8_t> bytes) override {
    return transport_.send_datagram_wait(bytes);
  }
  std::size_t datagram_room() const override { return transport_.datagram_room(); }
  boost::asio::awaitable<void> datagram_room_freed() override { return transport_.datagram_room_freed(); }

 private:
  link::relay::QuicRelayTransport transport_;
};

}  // namespace corvane::tools::relay
