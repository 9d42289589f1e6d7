// One connection to the relay (or a direct QUIC connection) as host and
// controller code see it: the control stream, unidirectional streams,
// datagrams and why it ended, the same over QUIC and over the WebSocket
// emulation. Callers never tell the two forms apart except through
// `via_wss()`.
//
// The WebSocket form wraps a ws::WssConn (link/ws/link.h), which implements
// the stream semantics itself. The QUIC form wraps a `QuicTransport`: the
// seam through which the QUIC adapter (link/quic/) plugs in its connection,
// already translating the library's errors into the shared stream errors.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "link/lane_conn.h"
#include "link/stream_error.h"
#include "link/ws/link.h"

namespace corvane::link::relay {

// What a QUIC connection offers beyond what lanes need. Implemented by the
// QUIC adapter; a failed open reports the connection error itself.
class QuicTransport : public LaneConn {
 public:
  // A new bidirectional stream (the relay control stream).
  virtual boost::asio::awaitable<Result<std::pair<SendStreamPtr, RecvStreamPtr>>> open_bi() = 0;
  // Closes with an application code and reason.
  virtual void close(std::uint32_t code, std::string_view reason) = 0;
};

// A sending stream of either form. Used by one task at a time. Dropping it
// finishes a stream that was not finished or reset (never resets it).
class RelaySendStream final : public LaneSendStream {
 public:
  explicit RelaySendStream(ws::WssSendStream stream) : s_(std::move(stream)) {}
  explicit RelaySendStream(SendStreamPtr quic) : s_(std::move(quic)) {}

  std::expected<void, StreamWriteError> set_priority(std::int32_t priority) override;
  // Writes all of `bytes`; on the WebSocket link success means queued on the
  // link, in frames of at most 65,536 bytes.
  boost::asio::awaitable<std::expected<void, StreamWriteError>> write_chunk(Bytes bytes) override;
  boost::asio::awaitable<std::expected<void, StreamWriteError>> write_all(
      std::span<const std::uint8_t> bytes) override;
  // Never wait.
  std::expected<void, StreamWriteError> finish() override;
  std::expected<void, StreamWriteError> reset(std::uint32_t code) override;

 private:
  std::variant<ws::WssSendStream, SendStreamPtr> s_;
};

// A receiving stream of either form. Used by one task at a time. Dropping it
// before its end stops it with code 0.
class RelayRecvStream final : public LaneRecvStream {
 public:
  explicit RelayRecvStream(ws::WssRecvStream stream) : s_(std::move(stream)) {}
  explicit RelayRecvStream(RecvStreamPtr quic) : s_(std::move(quic)) {}

  boost::asio::awaitable<std::expected<std::size_t, StreamError>> read_some(
      std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<std::expected<void, StreamError>> read_exact(
      std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<std::expected<Bytes, StreamError>> read_chunk(std::size_t max) override;
  void stop(std::uint32_t code) override;

 private:
  std::variant<ws::WssRecvStream, RecvStreamPtr> s_;
};

struct ControlStream {
  std::unique_ptr<RelaySendStream> send;
  std::unique_ptr<RelayRecvStream> recv;
};

// Copies refer to the same connection. Safe to use from several tasks.
class RelayConn final : public LaneConn {
 public:
  explicit RelayConn(ws::WssConn wss) : c_(std::move(wss)) {}
  explicit RelayConn(std::shared_ptr<QuicTransport> quic) : c_(std::move(quic)) {}

  bool via_wss() const { return std::holds_alternative<ws::WssConn>(c_); }
  // The QUIC form's transport; null over the WebSocket fallback.
  std::shared_ptr<QuicTransport> quic() const {
    const auto* q = std::get_if<std::shared_ptr<QuicTransport>>(&c_);
    return q ? *q : nullptr;
  }

  boost::asio::awaitable<RelayClose> closed() override;
  // The stream pair of the relay control protocol. QUIC: a new bidirectional
  // stream. WebSocket: the link's control stream, once per link; a second
  // call waits for the link's end and fails with its reason.
  boost::asio::awaitable<Result<ControlStream>> open_control();
  boost::asio::awaitable<Result<SendStreamPtr>> open_uni() override;
  boost::asio::awaitable<std::expected<RecvStreamPtr, RelayClose>> accept_uni() override;
  boost::asio::awaitable<std::expected<Bytes, RelayClose>> read_datagram() override;
  std::expected<void, DatagramSendError> send_datagram(std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<std::expected<void, DatagramSendError>> send_datagram_wait(
      std::span<const std::uint8_t> bytes) override;
  std::size_t datagram_room() const override;
  boost::asio::awaitable<void> datagram_room_freed() override;
  // Only the first close of a connection counts.
  void close(std::uint32_t code, std::string_view reason);

 private:
  std::variant<ws::WssConn, std::shared_ptr<QuicTransport>> c_;
};

using RelayConnPtr = std::shared_ptr<RelayConn>;

// Room the WebSocket link counts per free datagram slot.
inline constexpr std::size_t kWssDatagramSlotBytes = 1200;

}  // namespace corvane::link::relay
