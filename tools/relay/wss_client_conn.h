// The relay's view of a WebSocket relay link (link/ws) as a ClientConn: the
// link's own stream semantics through the relay connection object, with the
// link's implicit control stream as the client's control stream.
#pragma once

#include "link/relay/conn.h"
#include "link/ws/link.h"
#include "tools/relay/client_conn.h"

namespace corvane::tools::relay {

class WssClientConn final : public ClientConn {
 public:
  explicit WssClientConn(link::ws::WssConn conn) : remote_(conn.remote_endpoint()), conn_(std::move(conn)) {}

  boost::asio::awaitable<Result<ControlStream>> accept_control() override;
  void close(std::uint32_t code, std::string_view reason) override { conn_.close(code, reason); }
  boost::asio::ip::udp::endpoint remote() const override { return {remote_.address(), remote_.port()}; }
  std::string_view transport() const override { return "wss"; }

  boost::asio::awaitable<link::RelayClose> closed() override { return conn_.closed(); }
  boost::asio::awaitable<Result<link::SendStreamPtr>> open_uni() override { return conn_.open_uni(); }
  boost::asio::awaitable<std::expected<link::RecvStreamPtr, link::RelayClose>> accept_uni() override {
    return conn_.accept_uni();
  }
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
  std::size_t datagram_room() const override { return conn_.datagram_room(); }
  boost::asio::awaitable<void> datagram_room_freed() override { return conn_.datagram_room_freed(); }

 private:
  boost::asio::ip::tcp::endpoint remote_;
  link::relay::RelayConn conn_;
};

}  // namespace corvane::tools::relay
