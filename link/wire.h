// Frames on lane streams: a u32 little-endian body length, then the body.
//
// One frame reader serves every stream of a session (the merges, file
// transfer, the handshake, the relay control stream). It never reads past
// the frame it was asked for, so a stream can be handed from one reader to
// another (the handshake's control lane to the control merge) between
// frames.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "link/lane_conn.h"

namespace corvane::link {

// Why a frame could not be read.
struct FrameReadError {
  enum class Kind {
    Io,        // the stream ended inside a frame, or its read failed
    TooLarge,  // the announced body length is above the reader's limit
  };
  Kind kind = Kind::Io;
  std::string io;            // Io: the I/O error's text ("early eof", a stream error)
  std::uint32_t length = 0;  // TooLarge: the announced length

  static FrameReadError early_eof() { return {Kind::Io, "early eof", 0}; }
  static FrameReadError stream(const StreamError& e) { return {Kind::Io, e.text(), 0}; }
  static FrameReadError too_large(std::uint32_t n) { return {Kind::TooLarge, {}, n}; }

  // "io: early eof", "message too large: 70000 bytes".
  std::string text() const;
  Error to_error() const { return Error(text()).with_detail(*this); }
  friend bool operator==(const FrameReadError&, const FrameReadError&) = default;
};

// The next frame's body length, nothing at a clean end (the stream ended
// before the first prefix byte), or an error. A length equal to `limit` is
// accepted; 0 is a valid length. Reads exactly the 4 prefix bytes.
boost::asio::awaitable<std::expected<std::optional<std::uint32_t>, FrameReadError>>
read_frame_length(LaneRecvStream& stream, std::uint32_t limit);

// Reads a body of `length` bytes into `body` (cleared first). The buffer
// grows from 64 KiB by doubling as bytes arrive instead of trusting the
// announced length, and every read asks for at most the bytes still missing.
// `on_progress` runs after each read that returned bytes. `on_grow`, when
// given, is asked before each growth with the bytes added; false fails the
// read with `refusal`.
struct BodyReadOptions {
  std::function<void()> on_progress;
  std::function<bool(std::size_t added)> on_grow;
};
boost::asio::awaitable<std::expected<void, FrameReadError>> read_frame_body(
    LaneRecvStream& stream, std::uint32_t length, std::vector<std::uint8_t>& body,
    const BodyReadOptions& options = {});

// One whole frame: the body, nothing at a clean end, or an error. Used for
// handshake frames (16,384 bytes) and the relay control stream (65,536).
boost::asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, FrameReadError>>
read_frame(LaneRecvStream& stream, std::uint32_t limit);

}  // namespace corvane::link
