// The relay's view of a WebSocket relay link (link/ws) as a ClientConn.
#pragma once

#include "link/ws/link.h"
#include "tools/relay/client_conn.h"

namespace corvane::tools::relay {

// Stream halves of a link as the lane interfaces; used by the relay and by
// tests that play a client over a link.
link::SendStreamPtr wrap_send(link::ws::WssSendStream stream);
link::RecvStreamPtr wrap_recv(link::ws::WssRecvStream stream);

class WssClientConn final : public ClientConn {
 public:
  explicit WssClientConn(link::ws::WssConn conn) : conn_(std::move(conn)) {}

  boost::asio::awaitable<Result<ControlStream>> accept_control() override;
  void close(std::uint32_t code, std::string_view reason) override { conn_.close(code, reason); }
  boost::asio::ip::udp::endpoint remote() const override;
  std::string_view transport() const override { return "wss"; }

  boost::asio::awaitable<link::RelayClose> closed() override { return conn_.closed(); }
  boost::asio::awaitable<Result<link::SendStreamPtr>> open_uni() override;
  boost::asio::awaitable<std::expected<link::RecvStreamPtr, link::RelayClose>> accept_uni() override;
  boost::asio::awaitable<std::expected<link::Bytes, link::RelayClose>> read_datagram() override {
    return conn_.read_datagram();
  }
  std::expected<void, link::DatagramSendError> send_datagram(std::span<const std::uint8_t> bytes) override {
    return conn_.send_datagram(bytes);
  }
  boost::asio::awaitable<std::expected<void, link::DatagramSendError>> send_datagram_wait(
      std::span<const std::uint8_t> bytes) override {
    return conn_.send_datagram_wait(bytes);
  }
  // The relay forwards datagrams as they come and never paces them.
  std::size_t datagram_room() const override { return link::ws::kDatagramDepth * 1200; }
  boost::asio::awaitable<void> datagram_room_freed() override { co_return; }

  const link::ws::WssConn& link() const { return conn_; }

 private:
  link::ws::WssConn conn_;
};

}  // namespace corvane::tools::relay
