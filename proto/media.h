// Media packets: the 24-byte little-endian `MediaHeader` and the two
// builders around it: `prefix_u32_length` (a header and an encoded frame or
// Opus packet as one session frame with room to seal it in place) and
// `build_console_media_frame` (a cursor update as a packet for the web UI).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "proto/host_msg.h"

namespace corvane::proto {

enum class MediaKind : std::uint8_t { Video = 1, Cursor = 2, Audio = 3 };

inline constexpr std::size_t kMediaHeaderLen = 24;
// Room that sealing in place needs beyond a packet: its 4 length bytes and
// 24 bytes of tag and counter.
inline constexpr std::size_t kSealRoom = 28;

// Flag bits of a video packet.
inline constexpr std::uint8_t kVideoKeyframe = 1;
// Flag bits of an audio packet.
inline constexpr std::uint8_t kAudioStreamStart = 1;
// Flag bits of a cursor packet.
inline constexpr std::uint8_t kCursorVisible = 1;
inline constexpr std::uint8_t kCursorHasImage = 2;
inline constexpr std::uint8_t kCursorAlreadySent = 4;
inline constexpr std::uint8_t kCursorInVideo = 8;

// Byte offsets: 0 kind, 1 flags, 2 codec (a cursor packet: the image slot),
// 3 header length, 4..7 sequence, 8..9 width, 10..11 height, 12 stream,
// 13..15 reserved, 16..23 capture time in microseconds. A cursor packet
// keeps its packed shape in bytes 8..15 instead (`cursor_shape`).
struct MediaHeader {
  MediaKind kind = MediaKind::Video;
  std::uint8_t flags = 0;
  std::uint8_t codec = 0;
  std::uint8_t header_len = kMediaHeaderLen;
  std::uint32_t seq = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t stream = 0;
  std::uint64_t capture_us = 0;

  std::array<std::uint8_t, kMediaHeaderLen> to_bytes() const;
  // Nothing when `bytes` is shorter than 24 bytes or the header length byte
  // says less than 24 or more than `bytes` holds.
  static std::optional<MediaHeader> parse(std::span<const std::uint8_t> bytes);
  bool operator==(const MediaHeader&) const = default;
};

// Width, height, hot-spot x and hot-spot y as four u16 little-endian values
// in that order, read as one u64 little-endian value.
constexpr std::uint64_t pack_cursor_shape(std::uint16_t width, std::uint16_t height, std::uint16_t hot_x,
                                          std::uint16_t hot_y) {
  return std::uint64_t{width} | std::uint64_t{height} << 16 | std::uint64_t{hot_x} << 32 |
         std::uint64_t{hot_y} << 48;
}

// A cursor update from the controller's receiver.
struct CursorUpdate {
  struct AlreadySent {  // the web UI holds this slot's image
    bool operator==(const AlreadySent&) const = default;
  };
  struct Image {
    std::vector<std::uint8_t> rgba;  // 4 bytes a pixel
    std::uint64_t shape = 0;         // `pack_cursor_shape`
    bool operator==(const Image&) const = default;
  };

  CursorVisibility visibility = CursorVisibility::Visible;
  std::uint8_t slot = 0;
  // monostate: no image information.
  std::variant<std::monostate, AlreadySent, Image> image;
};

// A u32 LE length (header plus payload), the header, the payload; capacity
// for `kSealRoom` bytes more so the session layer seals it without growing.
std::vector<std::uint8_t> prefix_u32_length(std::span<const std::uint8_t> header,
                                            std::span<const std::uint8_t> payload);

// The cursor packet: the 24-byte header (kind 2, flags, slot, 24, then the
// packed shape at 8..15 for an image), then the RGBA bytes of an image.
// Exactly 24 bytes plus the image length.
std::vector<std::uint8_t> build_console_media_frame(const CursorUpdate& update);

// The visibility bits of a cursor packet's flags: Hidden 0, Visible 1,
// InVideo 9, any other number 1 (shown like Visible).
std::uint8_t cursor_visibility_bits(CursorVisibility visibility);

}  // namespace corvane::proto
