// Reading frames (a u32 little-endian body length, then the body) from any
// ordered byte stream: the relay control stream, the end-to-end handshake,
// session and file lanes.
//
// `FrameReader` holds the state of the frame being read: how much of the
// length prefix and of the body has arrived (counted by the reader, not by
// the body's size, which a caller must leave alone while a frame is open). It never asks the stream for a
// byte beyond the current frame, so a stream can pass from one reader to
// another between frames, and it keeps its place when a read fails or its
// caller stops waiting (a timeout, a cancelled select): calling `read` again
// goes on where it stopped. The body goes into a buffer that the caller owns
// and reuses for every frame of the stream, so reading allocates only for a
// frame larger than every earlier one.
//
// Streams come in through `ByteSource`: anything with
//   awaitable<expected<size_t, IoError>> read_some(span<uint8_t>)
// that returns 0 at the end of the stream. `AsioByteSource` adapts an Asio
// AsyncReadStream; link/wire.h adapts the session lanes' receive streams.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/debug_form.h"
#include "base/error.h"
#include "proto/cbor.h"

namespace corvane::proto {

// An I/O error of the stream under a frame reader.
struct IoError {
  enum class Kind {
    UnexpectedEof,    // the stream ended inside a frame
    Interrupted,      // a read that may simply be tried again
    ConnectionReset,  // a receiving stream's own error (reset, lost, closed)
    BrokenPipe,       // a sending stream's own error
    Other,
  };
  Kind kind = Kind::Other;
  std::string message;  // empty: the kind's own description
  std::optional<Error> source;  // the stream's error, when it has one

  static IoError of_kind(Kind kind) { return IoError{kind, {}, std::nullopt}; }
  static IoError early_eof() { return IoError{Kind::UnexpectedEof, "early eof", std::nullopt}; }
  // An error code of an Asio stream (interrupted, reset and broken pipe keep
  // their kinds).
  static IoError from_code(std::error_code code);

  // The message, or for an error with none the kind's description
  // ("unexpected end of file").
  std::string text() const;
  friend bool operator==(const IoError& a, const IoError& b) {
    return a.kind == b.kind && a.message == b.message;
  }
};

// The fault of one frame's content.
struct FrameError {
  struct TooLarge {
    std::uint64_t length = 0;  // what the length field declared
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };
  std::variant<TooLarge, cbor::DecodeError> value;

  static FrameError too_large(std::uint64_t length) { return FrameError{TooLarge{length}}; }
  static FrameError decode(cbor::DecodeError error) { return FrameError{std::move(error)}; }

  const TooLarge* too_large_value() const { return std::get_if<TooLarge>(&value); }
  // The decode error of the body (the error's source), or null.
  const cbor::DecodeError* decode_error() const { return std::get_if<cbor::DecodeError>(&value); }

  // "message too large: 65537 bytes", "encoding error: ...".
  std::string text() const;
  // The variant and what it carries: "TooLarge(65537)", "Decode(...)".
  std::string debug() const;
  friend bool operator==(const FrameError&, const FrameError&) = default;
};

// Why a frame read failed: the stream's I/O, or the frame itself.
struct FrameReadError {
  std::variant<IoError, FrameError> value;

  static FrameReadError io(IoError error) { return FrameReadError{std::move(error)}; }
  static FrameReadError frame(FrameError error) { return FrameReadError{std::move(error)}; }
  static FrameReadError too_large(std::uint64_t length) { return frame(FrameError::too_large(length)); }
  static FrameReadError early_eof() { return io(IoError::early_eof()); }

  const IoError* io_error() const { return std::get_if<IoError>(&value); }
  const FrameError* frame_error() const { return std::get_if<FrameError>(&value); }

  // "io: early eof", or the frame error's own text with nothing added.
  std::string text() const;
  // The variant and what it carries: "Io(UnexpectedEof: early eof)",
  // "Frame(TooLarge(65537))".
  std::string debug() const;
  // As an Error with `text()` as its message and this value as its detail.
  Error to_error() const { return Error(text()).with_detail(*this); }
  friend bool operator==(const FrameReadError&, const FrameReadError&) = default;
};

// Hooks of a reader, both optional. `on_progress` runs after each read that
// returned bytes. `on_grow` is asked before the body buffer takes more room
// for the current frame (room is granted as bytes arrive, from 64 KiB up by
// doubling, never trusting the declared length alone); false fails the read
// with "the frame exceeds the reader's memory budget".
struct FrameReadOptions {
  std::function<void()> on_progress;
  std::function<bool(std::size_t added)> on_grow;
};

inline constexpr std::string_view kOverMemoryBudget = "the frame exceeds the reader's memory budget";

template <class S>
concept ByteSource = requires(S& s, std::span<std::uint8_t> buffer) {
  { s.read_some(buffer) } -> std::same_as<boost::asio::awaitable<std::expected<std::size_t, IoError>>>;
};

class FrameReader {
 public:
  explicit FrameReader(std::uint32_t limit, FrameReadOptions options = {})
      : limit_(limit), options_(std::move(options)) {}

  // ---- the state machine, for callers that do their own reading ----

  // Where the next bytes of the stream go: the rest of the length prefix,
  // then room in `body` for the rest of the body. Empty once a frame is
  // complete (see `advance`). May fail when `on_grow` refuses room.
  std::expected<std::span<std::uint8_t>, FrameReadError> space(std::vector<std::uint8_t>& body);

  // `n` bytes arrived in the span the last `space` returned. True when
  // `body` now holds exactly one whole frame's body (a frame of length 0 is
  // whole with its prefix); the reader is then ready for the next frame. A
  // declared length above the limit fails with TooLarge: the body is never
  // read, and the stream can't be resynchronised.
  std::expected<bool, FrameReadError> advance(std::size_t n, std::vector<std::uint8_t>& body);

  // The stream ended: fine between frames; inside the length an
  // unexpected end of file; inside the body "early eof".
  std::expected<void, FrameReadError> end_of_stream() const;

  // Starts a frame whose length prefix was read elsewhere (no limit check).
  // True when it is already whole (length 0, `body` cleared).
  bool expect_body(std::uint32_t length, std::vector<std::uint8_t>& body);

  // The length of the current frame once its prefix is complete.
  std::optional<std::uint32_t> length() const {
    return prefix_got_ == 4 ? std::optional<std::uint32_t>(length_) : std::nullopt;
  }
  bool between_frames() const { return prefix_got_ == 0; }

  // ---- reading from a stream ----

  // Reads the next whole frame into `body`: true with exactly its body,
  // false when the stream ended cleanly between frames, or the error. An
  // interrupted read inside the body is retried; any other stream error ends
  // the read with Io (and the reader keeps its place).
  template <ByteSource S>
  boost::asio::awaitable<std::expected<bool, FrameReadError>> read(S& source, std::vector<std::uint8_t>& body);

  // Reads only the length prefix: the length, nothing at a clean end, or
  // the error. The body is then read with `read` (or dropped with the
  // stream).
  template <ByteSource S>
  boost::asio::awaitable<std::expected<std::optional<std::uint32_t>, FrameReadError>> read_length(
      S& source, std::vector<std::uint8_t>& body);

 private:
  void next_frame() {
    prefix_got_ = 0;
    length_ = 0;
    body_got_ = 0;
    granted_ = 0;
  }

  std::uint32_t limit_;
  FrameReadOptions options_;
  std::uint8_t prefix_[4]{};
  std::size_t prefix_got_ = 0;
  std::uint32_t length_ = 0;
  std::size_t body_got_ = 0;  // body bytes of the current frame received
  std::size_t granted_ = 0;   // body room granted to the current frame
  std::optional<FrameReadError> too_large_;  // sticky: the stream can't go on
};

template <ByteSource S>
boost::asio::awaitable<std::expected<std::optional<std::uint32_t>, FrameReadError>> FrameReader::read_length(
    S& source, std::vector<std::uint8_t>& body) {
  while (prefix_got_ < 4) {
    auto room = space(body);
    if (!room) co_return std::unexpected(std::move(room).error());
    auto n = co_await source.read_some(*room);
    // Any stream error inside the length, an interrupted read included, ends it.
    if (!n) co_return std::unexpected(FrameReadError::io(std::move(n).error()));
    if (*n == 0) {
      auto end = end_of_stream();
      if (!end) co_return std::unexpected(std::move(end).error());
      co_return std::optional<std::uint32_t>{};
    }
    if (options_.on_progress) options_.on_progress();
    auto done = advance(*n, body);
    if (!done) co_return std::unexpected(std::move(done).error());
    if (*done) co_return std::optional<std::uint32_t>(0);  // a frame of length 0, already whole
  }
  co_return std::optional<std::uint32_t>(length_);
}

template <ByteSource S>
boost::asio::awaitable<std::expected<bool, FrameReadError>> FrameReader::read(S& source,
                                                                               std::vector<std::uint8_t>& body) {
  while (true) {
    auto room = space(body);
    if (!room) co_return std::unexpected(std::move(room).error());
    const bool in_body = prefix_got_ == 4;
    auto n = co_await source.read_some(*room);
    if (!n) {
      if (in_body && n.error().kind == IoError::Kind::Interrupted) continue;
      co_return std::unexpected(FrameReadError::io(std::move(n).error()));
    }
    if (*n == 0) {
      auto end = end_of_stream();
      if (!end) co_return std::unexpected(std::move(end).error());
      co_return false;
    }
    if (options_.on_progress) options_.on_progress();
    auto done = advance(*n, body);
    if (!done) co_return std::unexpected(std::move(done).error());
    if (*done) co_return true;
  }
}

// The next frame's length: the length, nothing at a clean end, or the error.
// Reads exactly the 4 prefix bytes.
template <ByteSource S>
boost::asio::awaitable<std::expected<std::optional<std::uint32_t>, FrameReadError>> read_frame_length(
    S& source, std::uint32_t limit) {
  FrameReader reader(limit);
  std::vector<std::uint8_t> unused;
  co_return co_await reader.read_length(source, unused);
}

// The next whole frame into `buffer` (the caller's, reused for every frame
// of the stream): true with exactly the body, false at a clean end between
// frames, or the error. The caller decodes the body and wraps a decode
// failure as `FrameError::decode`. A caller that may stop waiting in the
// middle of a frame keeps a `FrameReader` instead.
template <ByteSource S>
boost::asio::awaitable<std::expected<bool, FrameReadError>> read_frame(S& source, std::vector<std::uint8_t>& buffer,
                                                                       std::uint32_t limit) {
  FrameReader reader(limit);
  co_return co_await reader.read(source, buffer);
}

// An Asio AsyncReadStream (a socket, an SSL stream, a pipe) as a ByteSource.
// The end of the stream reads as 0 bytes; other errors keep their kinds.
template <class Stream>
class AsioByteSource {
 public:
  explicit AsioByteSource(Stream& stream) : stream_(&stream) {}
  boost::asio::awaitable<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buffer) {
    if (buffer.empty()) co_return std::size_t{0};
    auto [ec, n] = co_await stream_->async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
    if (n > 0) co_return n;  // bytes that arrived with an error still count
    if (ec == boost::asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(IoError::from_code(std::error_code(ec)));
    co_return std::size_t{0};
  }

 private:
  Stream* stream_;
};

}  // namespace corvane::proto

// `{}` the text, `{:?}` the debug form.
template <>
struct fmt::formatter<corvane::proto::FrameReadError>
    : corvane::TextOrDebugFormatter<corvane::proto::FrameReadError> {};
template <>
struct fmt::formatter<corvane::proto::FrameError> : corvane::TextOrDebugFormatter<corvane::proto::FrameError> {};
