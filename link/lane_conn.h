// What session lanes need of a connection: the relay connection in either of
// its forms (QUIC or the WebSocket emulation) or a direct QUIC connection.
// The relay connection object implements this; `fake_lane_conn.h` is an
// in-memory stand-in for tests.
//
// Stream halves are used by one task at a time. Dropping a receive half that
// has not reached its end stops it with code 0; dropping a send half that was
// not finished or reset finishes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "link/stream_error.h"

namespace corvane::link {

using Bytes = std::vector<std::uint8_t>;

class LaneRecvStream {
 public:
  virtual ~LaneRecvStream() = default;
  // At least one byte, or 0 at the end of the stream (and for an empty
  // buffer). Never reads more than `buffer` holds.
  virtual boost::asio::awaitable<std::expected<std::size_t, StreamError>> read_some(
      std::span<std::uint8_t> buffer) = 0;
  // Fills the whole buffer; the end of the stream before that is ClosedStream.
  virtual boost::asio::awaitable<std::expected<void, StreamError>> read_exact(
      std::span<std::uint8_t> buffer) = 0;
  // What read_some would deliver, at most `max` bytes, in a buffer of its
  // own: empty at the end of the stream (and for `max` 0). A stream that
  // keeps what it received in blocks hands a whole block over without a
  // copy; this default reads into scratch memory (not zero-filled first)
  // and copies exactly what arrived.
  virtual boost::asio::awaitable<std::expected<Bytes, StreamError>> read_chunk(std::size_t max) {
    auto scratch = std::make_unique_for_overwrite<std::uint8_t[]>(max);
    auto n = co_await read_some({scratch.get(), max});
    if (!n) co_return std::unexpected(n.error());
    co_return Bytes(scratch.get(), scratch.get() + *n);
  }
  // Tells the peer to stop sending; nothing further is delivered.
  virtual void stop(std::uint32_t code) = 0;
};

class LaneSendStream {
 public:
  virtual ~LaneSendStream() = default;
  virtual std::expected<void, StreamWriteError> set_priority(std::int32_t priority) = 0;
  virtual boost::asio::awaitable<std::expected<void, StreamWriteError>> write_chunk(Bytes bytes) = 0;
  virtual boost::asio::awaitable<std::expected<void, StreamWriteError>> write_all(
      std::span<const std::uint8_t> bytes) = 0;
  // Never wait.
  virtual std::expected<void, StreamWriteError> finish() = 0;
  virtual std::expected<void, StreamWriteError> reset(std::uint32_t code) = 0;
};

using RecvStreamPtr = std::unique_ptr<LaneRecvStream>;
using SendStreamPtr = std::unique_ptr<LaneSendStream>;

class LaneConn {
 public:
  virtual ~LaneConn() = default;
  // Completes once the connection has ended, with why.
  virtual boost::asio::awaitable<RelayClose> closed() = 0;
  virtual boost::asio::awaitable<Result<SendStreamPtr>> open_uni() = 0;
  virtual boost::asio::awaitable<std::expected<RecvStreamPtr, RelayClose>> accept_uni() = 0;
  virtual boost::asio::awaitable<std::expected<Bytes, RelayClose>> read_datagram() = 0;
  // Never waits; a full queue drops the datagram and still succeeds.
  virtual std::expected<void, DatagramSendError> send_datagram(
      std::span<const std::uint8_t> bytes) = 0;
  virtual boost::asio::awaitable<std::expected<void, DatagramSendError>> send_datagram_wait(
      std::span<const std::uint8_t> bytes) = 0;
  // Bytes a datagram may have to go out now: QUIC, the free datagram
  // send-buffer space minus 32; the WebSocket link, its free datagram slots
  // times 1,200.
  virtual std::size_t datagram_room() const = 0;
  // Completes when datagram send space may have been freed.
  virtual boost::asio::awaitable<void> datagram_room_freed() = 0;
};

// Copies refer to the same connection.
using ConnPtr = std::shared_ptr<LaneConn>;

}  // namespace corvane::link
