// A QUIC transport for tests: everything but the control stream is handed to
// an in-memory connection (link/fake_lane_conn.h); the control stream is a
// pair of in-memory pipes whose far ends the test holds in `relay`.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "link/fake_lane_conn.h"
#include "link/relay/conn.h"

namespace corvane::link::testing {

class FakeQuic final : public relay::QuicTransport {
 public:
  FakeQuic(std::shared_ptr<FakeConn> conn, boost::asio::any_io_executor ex)
      : conn_(std::move(conn)), ex_(std::move(ex)) {}
  boost::asio::awaitable<RelayClose> closed() override { return conn_->closed(); }
  boost::asio::awaitable<Result<SendStreamPtr>> open_uni() override { return conn_->open_uni(); }
  boost::asio::awaitable<std::expected<RecvStreamPtr, RelayClose>> accept_uni() override {
    return conn_->accept_uni();
  }
  boost::asio::awaitable<std::expected<Bytes, RelayClose>> read_datagram() override {
    return conn_->read_datagram();
  }
  std::expected<void, DatagramSendError> send_datagram(std::span<const std::uint8_t> b) override {
    return conn_->send_datagram(b);
  }
  boost::asio::awaitable<std::expected<void, DatagramSendError>> send_datagram_wait(
      std::span<const std::uint8_t> b) override {
    return conn_->send_datagram_wait(b);
  }
  std::size_t datagram_room() const override { return conn_->datagram_room(); }
  boost::asio::awaitable<void> datagram_room_freed() override { return conn_->datagram_room_freed(); }
  boost::asio::awaitable<Result<std::pair<SendStreamPtr, RecvStreamPtr>>> open_bi() override {
    auto up = make_fake_pipe(ex_);
    auto down = make_fake_pipe(ex_);
    relay.send = std::make_unique<relay::RelaySendStream>(std::move(down.send));
    relay.recv = std::make_unique<relay::RelayRecvStream>(std::move(up.recv));
    co_return std::pair{std::move(up.send), std::move(down.recv)};
  }
  void close(std::uint32_t code, std::string_view reason) override {
    conn_->close(RelayClose{code, std::string(reason)});
  }

  relay::ControlStream relay;  // the relay's ends of the control stream

 private:
  std::shared_ptr<FakeConn> conn_;
  boost::asio::any_io_executor ex_;
};

}  // namespace corvane::link::testing
