// One WebSocket relay link: QUIC's streams, stream end, reset and
// stop-sending with codes, datagrams and an application close, emulated over
// the tagged frames of frame.h on a single WebSocket (binary messages over TLS
// over TCP).
//
// Per link three tasks run on the WebSocket's strand: the writer (sends the
// urgent, datagram and bulk queues in that order, pings every 10 s), the
// reader (dispatches frames to streams and datagrams) and the idle watch (30 s
// without any message from the peer, pongs included, ends the link; a peer
// this side holds back is not idle, see run_idle_watch). Every other object
// may be used from any thread: the link's state sits under one mutex that is
// never held across a wait.
//
// Received data is held in bytes, not only in events: a stream's unread data
// (queued events and the chunk being read) counts against its budget and
// against the link's, and datagrams not yet taken against a small share of
// the link's. While a frame does not fit, the reader reads nothing more from
// the socket, so TCP's flow control slows the peer down; it reads on as soon
// as a reader of that stream (or of the link) consumes. A message larger than
// the largest frame ends the link.
//
// The link ends once, with the first recorded RelayClose. It also ends when
// the last WssConn copy and the last stream half are gone ("connection
// dropped"), so a link nobody holds any more is not kept open by its own pings.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/clock.h"
#include "link/stream_error.h"
#include "link/ws/frame.h"

namespace corvane::link::ws {

using WsStream =
    boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

// Fixed depths and limits of a link.
inline constexpr std::size_t kUrgentDepth = 256;
inline constexpr std::size_t kBulkDepth = 256;
inline constexpr std::size_t kDatagramDepth = 128;
inline constexpr std::size_t kAcceptDepth = 256;
inline constexpr std::size_t kIncomingDatagramDepth = 128;
inline constexpr std::size_t kStreamEventDepth = 256;
inline constexpr std::size_t kMaxIncomingStreams = 256;
// The largest frame: a Data frame's tag, stream id and 65536 data bytes.
inline constexpr std::size_t kMaxMessage = 1 + 4 + kMaxDataPerFrame;
// Received bytes held for readers (each frame counts with its whole message).
inline constexpr std::size_t kStreamRecvBudget = 1024 * 1024;
inline constexpr std::size_t kLinkRecvBudget = 4 * 1024 * 1024;
inline constexpr std::size_t kDatagramRecvBudget = 512 * 1024;  // part of the link's
static_assert(kStreamRecvBudget >= kMaxMessage && kLinkRecvBudget >= kStreamRecvBudget &&
              kLinkRecvBudget > kDatagramRecvBudget && kDatagramRecvBudget >= kMaxMessage);
inline constexpr std::size_t kWriteBuffer = 128 * 1024;
inline constexpr std::chrono::seconds kPingInterval{10};
inline constexpr std::chrono::seconds kIdleLimit{30};
// How long a closing link waits for the peer's close handshake before it
// closes the socket.
inline constexpr std::chrono::seconds kCloseLinger{5};

class LinkCore;
class LinkHandle;
struct SendState;
struct RecvState;

// A sending stream: the link's control stream or a numbered stream this side
// opened. Used by one task at a time; move-only. Dropping it finishes the
// stream (never resets it).
class WssSendStream {
 public:
  WssSendStream(WssSendStream&&) noexcept;
  WssSendStream& operator=(WssSendStream&&) noexcept;
  ~WssSendStream();

  bool is_control() const;
  // Stream id; 0 for the control stream.
  std::uint32_t id() const;

  // Above 0 sends on the urgent queue, else on the bulk queue. Only matters
  // until the first frame of the stream, which fixes the queue.
  std::expected<void, StreamWriteError> set_priority(std::int32_t priority);
  // Queues all of `bytes` in frames of at most 65536 bytes, waiting for room.
  // Success means queued on the link, not delivered.
  boost::asio::awaitable<std::expected<void, StreamWriteError>> write_chunk(Bytes bytes);
  boost::asio::awaitable<std::expected<void, StreamWriteError>> write_all(
      std::span<const std::uint8_t> bytes);
  // Queues up to 65536 bytes as one frame; answers how many.
  boost::asio::awaitable<std::expected<std::size_t, StreamWriteError>> write_some(
      std::span<const std::uint8_t> bytes);
  // The orderly end. Never waits and never fails; idempotent.
  std::expected<void, StreamWriteError> finish();
  // Abandons the stream with `code`. Never waits and never fails; nothing is
  // sent if the stream was already finished or reset.
  std::expected<void, StreamWriteError> reset(std::uint32_t code);
  // Completes with the peer's stop-sending code; nothing when no stop can
  // come any more (the stream was reset or dropped from the link, or the link
  // ended).
  boost::asio::awaitable<std::optional<std::uint32_t>> stopped();

 private:
  friend class WssConn;
  explicit WssSendStream(std::unique_ptr<SendState> s);
  std::unique_ptr<SendState> s_;
};

// A receiving stream: the link's control stream or a numbered stream the peer
// opened. Used by one task at a time; move-only. Dropping it before its end
// stops it with code 0.
class WssRecvStream {
 public:
  WssRecvStream(WssRecvStream&&) noexcept;
  WssRecvStream& operator=(WssRecvStream&&) noexcept;
  ~WssRecvStream();

  bool is_control() const;
  std::uint32_t id() const;

  // At least one byte, or 0 at the end of the stream (and for an empty
  // buffer). A reset is reported again by every later read.
  boost::asio::awaitable<std::expected<std::size_t, StreamError>> read_some(
      std::span<std::uint8_t> buffer);
  // Fills the whole buffer; the end of the stream before that is ClosedStream.
  boost::asio::awaitable<std::expected<void, StreamError>> read_exact(
      std::span<std::uint8_t> buffer);
  // Tells the peer to stop sending; events already received stay readable.
  void stop(std::uint32_t code);
  // Received bytes of this stream not yet read.
  std::size_t queued_bytes() const;

 private:
  friend class WssConn;
  explicit WssRecvStream(std::unique_ptr<RecvState> s);
  std::unique_ptr<RecvState> s_;
};

// A handle on one link; copies share it.
class WssConn {
 public:
  WssConn() = default;

  // False for a default-constructed handle.
  explicit operator bool() const { return handle_ != nullptr; }

  // Completes once the link has ended, with why.
  boost::asio::awaitable<RelayClose> closed() const;
  // The recorded reason, if the link has ended.
  std::optional<RelayClose> close_reason() const;

  // The control stream pair; available once per link. A second call waits for
  // the link's end and fails with its reason.
  boost::asio::awaitable<std::expected<std::pair<WssSendStream, WssRecvStream>, RelayClose>>
  open_control();
  // A new numbered stream towards the peer (priority 0 until set_priority).
  boost::asio::awaitable<std::expected<WssSendStream, RelayClose>> open_uni();
  // The next stream the peer opened.
  boost::asio::awaitable<std::expected<WssRecvStream, RelayClose>> accept_uni();
  boost::asio::awaitable<std::expected<Bytes, RelayClose>> read_datagram();
  // Never waits: a full datagram queue drops the datagram and still succeeds.
  std::expected<void, DatagramSendError> send_datagram(std::span<const std::uint8_t> bytes);
  // Waits for room instead of dropping.
  boost::asio::awaitable<std::expected<void, DatagramSendError>> send_datagram_wait(
      std::span<const std::uint8_t> bytes);
  // Free slots of the outgoing datagram queue; 0 once the link has ended.
  std::size_t free_datagram_slots() const;
  // Completes when a slot of an outgoing queue may have been freed, or when
  // the link has ended.
  boost::asio::awaitable<void> datagram_slots_freed();
  // Sends a Close frame with `code` and `reason` after what is already on the
  // urgent queue and ends the link; only the first close of a link counts.
  void close(std::uint32_t code, std::string_view reason);

  // Received bytes held for readers: unread stream data and datagrams not
  // yet taken; at most kLinkRecvBudget.
  std::size_t queued_incoming_bytes() const;

  boost::asio::ip::tcp::endpoint remote_endpoint() const;
  // Number of this link in the process, from 1.
  std::uint64_t serial() const;

 private:
  friend WssConn start_wss_link(std::shared_ptr<WsStream>, boost::asio::ip::tcp::endpoint,
                                boost::beast::role_type, Clock&);
  explicit WssConn(std::shared_ptr<LinkHandle> h) : handle_(std::move(h)) {}
  std::shared_ptr<LinkHandle> handle_;
};

// Turns an open WebSocket of the given role into a link and starts its tasks
// on the WebSocket's executor, which must be a strand or a one-thread
// context. Sets the message limit (kMaxMessage), the write buffer (128 KiB)
// and binary mode.
WssConn start_wss_link(std::shared_ptr<WsStream> ws, boost::asio::ip::tcp::endpoint remote,
                       boost::beast::role_type role, Clock& clock);

}  // namespace corvane::link::ws
