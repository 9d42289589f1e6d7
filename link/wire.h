// Frames on lane streams: a u32 little-endian body length, then the body.
//
// The frame reading itself is proto/frame_read.h, shared with every other
// byte stream; this file lets it read the session lanes' receive streams
// (QUIC or WebSocket-emulated), whose errors become I/O errors of the kind
// connection reset carrying the stream error. A reader never reads past the
// frame it was asked for, so a stream can be handed from one reader to
// another (the handshake's control lane to the control merge) between frames.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "link/lane_conn.h"
#include "proto/frame_read.h"

namespace corvane::link {

using FrameReadError = proto::FrameReadError;
using BodyReadOptions = proto::FrameReadOptions;

// The u64 little-endian at `p`, which holds at least 8 bytes.
inline std::uint64_t read_u64le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A stream error as the I/O error a frame reader reports: kind connection
// reset, the stream error's text, and the stream error as the source's detail.
proto::IoError to_io_error(const StreamError& error);
// A sending stream's error as an I/O error: kind broken pipe, likewise.
proto::IoError to_io_error(const StreamWriteError& error);

// A lane receive stream as a frame reader's byte source.
class LaneByteSource {
 public:
  explicit LaneByteSource(LaneRecvStream& stream) : stream_(&stream) {}
  boost::asio::awaitable<std::expected<std::size_t, proto::IoError>> read_some(std::span<std::uint8_t> buffer);

 private:
  LaneRecvStream* stream_;
};

// The next frame's body length, nothing at a clean end (the stream ended
// before the first prefix byte), or an error. A length equal to `limit` is
// accepted; 0 is a valid length. Reads exactly the 4 prefix bytes.
boost::asio::awaitable<std::expected<std::optional<std::uint32_t>, FrameReadError>>
read_frame_length(LaneRecvStream& stream, std::uint32_t limit);

// Reads a body of `length` bytes into `body`. The buffer grows from 64 KiB
// by doubling as bytes arrive instead of trusting the announced length, and
// every read asks for at most the bytes still missing (see
// `proto::FrameReadOptions` for the hooks).
boost::asio::awaitable<std::expected<void, FrameReadError>> read_frame_body(
    LaneRecvStream& stream, std::uint32_t length, std::vector<std::uint8_t>& body,
    const BodyReadOptions& options = {});

// One whole frame into `body`, the caller's buffer reused for every frame of
// the stream: true with exactly the body, false at a clean end, or an error.
boost::asio::awaitable<std::expected<bool, FrameReadError>> read_frame(LaneRecvStream& stream,
                                                                       std::vector<std::uint8_t>& body,
                                                                       std::uint32_t limit);

// One whole frame in a new buffer: the body, nothing at a clean end, or an
// error. For one-off frames (the handshake's 16,384 bytes).
boost::asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, FrameReadError>>
read_frame(LaneRecvStream& stream, std::uint32_t limit);

}  // namespace corvane::link
