#include "tools/relay/wss_client_conn.h"

namespace corvane::tools::relay {

namespace asio = boost::asio;
using asio::awaitable;
using link::Bytes;
using link::StreamError;
using link::StreamWriteError;

namespace {

class WssSend final : public link::LaneSendStream {
 public:
  explicit WssSend(link::ws::WssSendStream s) : s_(std::move(s)) {}
  std::expected<void, StreamWriteError> set_priority(std::int32_t priority) override {
    return s_.set_priority(priority);
  }
  awaitable<std::expected<void, StreamWriteError>> write_chunk(Bytes bytes) override {
    return s_.write_chunk(std::move(bytes));
  }
  awaitable<std::expected<void, StreamWriteError>> write_all(std::span<const std::uint8_t> bytes) override {
    return s_.write_all(bytes);
  }
  std::expected<void, StreamWriteError> finish() override { return s_.finish(); }
  std::expected<void, StreamWriteError> reset(std::uint32_t code) override { return s_.reset(code); }

 private:
  link::ws::WssSendStream s_;
};

class WssRecv final : public link::LaneRecvStream {
 public:
  explicit WssRecv(link::ws::WssRecvStream s) : s_(std::move(s)) {}
  awaitable<std::expected<std::size_t, StreamError>> read_some(std::span<std::uint8_t> buffer) override {
    return s_.read_some(buffer);
  }
  awaitable<std::expected<void, StreamError>> read_exact(std::span<std::uint8_t> buffer) override {
    return s_.read_exact(buffer);
  }
  void stop(std::uint32_t code) override { s_.stop(code); }

 private:
  link::ws::WssRecvStream s_;
};

}  // namespace

link::SendStreamPtr wrap_send(link::ws::WssSendStream stream) {
  return std::make_unique<WssSend>(std::move(stream));
}
link::RecvStreamPtr wrap_recv(link::ws::WssRecvStream stream) {
  return std::make_unique<WssRecv>(std::move(stream));
}

awaitable<Result<ControlStream>> WssClientConn::accept_control() {
  auto pair = co_await conn_.open_control();
  if (!pair) co_return fail(pair.error().to_error());
  co_return ControlStream{wrap_send(std::move(pair->first)), wrap_recv(std::move(pair->second))};
}

asio::ip::udp::endpoint WssClientConn::remote() const {
  const auto tcp = conn_.remote_endpoint();
  return {tcp.address(), tcp.port()};
}

awaitable<Result<link::SendStreamPtr>> WssClientConn::open_uni() {
  auto s = co_await conn_.open_uni();
  if (!s) co_return fail(s.error().to_error());
  co_return wrap_send(std::move(*s));
}

awaitable<std::expected<link::RecvStreamPtr, link::RelayClose>> WssClientConn::accept_uni() {
  auto s = co_await conn_.accept_uni();
  if (!s) co_return std::unexpected(s.error());
  co_return wrap_recv(std::move(*s));
}

}  // namespace corvane::tools::relay
