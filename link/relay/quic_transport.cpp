#include "link/relay/quic_transport.h"

#include <boost/asio/this_coro.hpp>

#include "link/ws/connect.h"

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;

namespace corvane::link::relay {
namespace {

class QuicLaneSend final : public LaneSendStream {
 public:
  explicit QuicLaneSend(quic::QuicSendStream s) : s_(std::move(s)) {}
  std::expected<void, StreamWriteError> set_priority(std::int32_t priority) override {
    return s_.set_priority(priority);
  }
  awaitable<std::expected<void, StreamWriteError>> write_chunk(Bytes bytes) override {
    co_return co_await s_.write_chunk(std::move(bytes));
  }
  awaitable<std::expected<void, StreamWriteError>> write_all(std::span<const std::uint8_t> bytes) override {
    co_return co_await s_.write_all(bytes);
  }
  std::expected<void, StreamWriteError> finish() override { return s_.finish(); }
  std::expected<void, StreamWriteError> reset(std::uint32_t code) override { return s_.reset(code); }

 private:
  quic::QuicSendStream s_;
};

class QuicLaneRecv final : public LaneRecvStream {
 public:
  explicit QuicLaneRecv(quic::QuicRecvStream s) : s_(std::move(s)) {}
  awaitable<std::expected<std::size_t, StreamError>> read_some(std::span<std::uint8_t> buffer) override {
    co_return co_await s_.read_some(buffer);
  }
  awaitable<std::expected<void, StreamError>> read_exact(std::span<std::uint8_t> buffer) override {
    co_return co_await s_.read_exact(buffer);
  }
  void stop(std::uint32_t code) override { s_.stop(code); }

 private:
  quic::QuicRecvStream s_;
};

}  // namespace

SendStreamPtr quic_lane_send(quic::QuicSendStream stream) {
  return std::make_unique<QuicLaneSend>(std::move(stream));
}
RecvStreamPtr quic_lane_recv(quic::QuicRecvStream stream) {
  return std::make_unique<QuicLaneRecv>(std::move(stream));
}

awaitable<RelayClose> QuicRelayTransport::closed() { co_return co_await conn_.closed(); }

awaitable<Result<SendStreamPtr>> QuicRelayTransport::open_uni() {
  auto s = co_await conn_.open_uni();
  if (!s) co_return fail(std::move(s.error()));
  co_return quic_lane_send(std::move(*s));
}

awaitable<std::expected<RecvStreamPtr, RelayClose>> QuicRelayTransport::accept_uni() {
  auto s = co_await conn_.accept_uni();
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return quic_lane_recv(std::move(*s));
}

awaitable<std::expected<Bytes, RelayClose>> QuicRelayTransport::read_datagram() {
  co_return co_await conn_.read_datagram();
}

std::expected<void, DatagramSendError> QuicRelayTransport::send_datagram(std::span<const std::uint8_t> bytes) {
  return conn_.send_datagram(bytes);
}

awaitable<std::expected<void, DatagramSendError>> QuicRelayTransport::send_datagram_wait(
    std::span<const std::uint8_t> bytes) {
  co_return co_await conn_.send_datagram_wait(bytes);
}

std::size_t QuicRelayTransport::datagram_room() const { return conn_.datagram_room(); }

awaitable<void> QuicRelayTransport::datagram_room_freed() { co_await conn_.datagram_room_freed(); }

awaitable<Result<std::pair<SendStreamPtr, RecvStreamPtr>>> QuicRelayTransport::open_bi() {
  auto pair = co_await conn_.open_bidi();
  if (!pair) co_return fail(std::move(pair.error()));
  co_return std::pair{quic_lane_send(std::move(pair->first)), quic_lane_recv(std::move(pair->second))};
}

void QuicRelayTransport::close(std::uint32_t code, std::string_view reason) { conn_.close(code, reason); }

awaitable<Result<QuicAttempt>> connect_quic_attempt(udp::endpoint address, std::string server_name,
                                                    RelayTrust trust, CertMismatchFlag mismatch, Clock& clock) {
  auto slot = std::make_shared<ServerCertSlot>();
  auto endpoint = quic::Endpoint::for_target(co_await asio::this_coro::executor, address, clock);
  if (!endpoint) co_return fail(std::move(endpoint.error()));
  auto config = quic::relay_client_config(std::move(server_name), RelayCertVerifier(trust, slot));
  auto conn = co_await endpoint->connect(address, std::move(config));
  if (slot->mismatch && mismatch) *mismatch = true;
  if (!conn) co_return fail(std::move(conn.error()));
  std::optional<Fingerprint> fp;
  if (!trust.is_web_pki()) {
    fp = slot->fingerprint();
    if (!fp) {
      co_return fail("{} didn't present a certificate",
                     ws::endpoint_text(asio::ip::tcp::endpoint(address.address(), address.port())));
    }
  }
  co_return QuicAttempt{std::make_shared<QuicRelayTransport>(std::move(*endpoint), std::move(*conn)), fp};
}

QuicConnector quic_relay_connector(Clock& clock) {
  return [&clock](udp::endpoint address, std::string server_name, RelayTrust trust, CertMismatchFlag mismatch) {
    return connect_quic_attempt(address, std::move(server_name), trust, std::move(mismatch), clock);
  };
}

}  // namespace corvane::link::relay
