/*
 * Builds and reads the fixed binary headers of media packets, frames packets with a length, and
 * packs cursor updates for the console. Numbers of more than one byte are little-endian and go
 * through put_le and get_le, whatever the machine's own byte order. The console's cursor frame has
 * a header of the same size as MediaHeader but uses some of its bytes differently.
 */
#include "proto/media.h"

#include <algorithm>
#include <cstdlib>

namespace corvane::proto {
namespace {

// The lowest byte goes first: 1921 (0x0781) in two bytes becomes 81 07. Bits above the width are
// dropped.
void put_le(std::uint8_t* at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_le(const std::uint8_t* at, int width) {
  std::uint64_t v = 0;
  // Widening before the shift matters: a plain byte would be promoted to int, too narrow for
  // shifts of 32 and more.
  for (int i = 0; i < width; ++i) v |= std::uint64_t{at[i]} << (8 * i);
  return v;
}

}  // namespace

std::array<std::uint8_t, kMediaHeaderLen> MediaHeader::to_bytes() const {
  // Zero-filled, so the bytes no field covers, such as 13 to 15, go out as 0.
  std::array<std::uint8_t, kMediaHeaderLen> out{};
  out[0] = static_cast<std::uint8_t>(kind);
  out[1] = flags;
  out[2] = codec;
  out[3] = header_len;
  put_le(&out[4], seq, 4);
  put_le(&out[8], width, 2);
  put_le(&out[10], height, 2);
  out[12] = stream;
  put_le(&out[16], capture_us, 8);
  return out;
}

std::optional<MediaHeader> MediaHeader::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kMediaHeaderLen) return std::nullopt;
  MediaHeader h;
  h.kind = static_cast<MediaKind>(bytes[0]);
  h.flags = bytes[1];
  h.codec = bytes[2];
  h.header_len = bytes[3];
  // A header longer than the known one is accepted as long as it fits the input; the known fields
  // keep their offsets.
  if (h.header_len < kMediaHeaderLen || h.header_len > bytes.size()) return std::nullopt;
  h.seq = static_cast<std::uint32_t>(get_le(&bytes[4], 4));
  h.width = static_cast<std::uint16_t>(get_le(&bytes[8], 2));
  h.height = static_cast<std::uint16_t>(get_le(&bytes[10], 2));
  h.stream = bytes[12];
  h.capture_us = get_le(&bytes[16], 8);
  return h;
}

std::vector<std::uint8_t> prefix_u32_length(std::span<const std::uint8_t> header,
                                            std::span<const std::uint8_t> payload) {
  const std::size_t body = header.size() + payload.size();
  // A media packet is bounded by the video frame budget (32 MiB); one beyond
  // 4 GiB can't be framed at all and is a broken invariant.
  if (body > 0xffffffffu) std::abort();
  std::vector<std::uint8_t> out;
  // The spare room lets a caller append to the packet without a reallocation; the four prefix
  // bytes use up part of it.
  out.reserve(body + kSealRoom);
  out.resize(4);
  // The prefix doesn't count itself: a 24-byte header and 1000 bytes of payload give 1024, written
  // 00 04 00 00.
  put_le(out.data(), body, 4);
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::uint8_t cursor_visibility_bits(CursorVisibility visibility) {
  switch (visibility) {
    case CursorVisibility::Hidden: return 0;
    case CursorVisibility::Visible: return kCursorVisible;
    case CursorVisibility::InVideo: return kCursorVisible | kCursorInVideo;
  }
  // Reached for a number outside the enum, which is treated as a visible cursor.
  return kCursorVisible;
}

std::vector<std::uint8_t> build_console_media_frame(const CursorUpdate& update) {
  const auto* image = std::get_if<CursorUpdate::Image>(&update.image);
  const bool already_sent = std::holds_alternative<CursorUpdate::AlreadySent>(update.image);
  const bool no_info = std::holds_alternative<std::monostate>(update.image);
  std::vector<std::uint8_t> out(kMediaHeaderLen + (image ? image->rgba.size() : 0));
  out[0] = static_cast<std::uint8_t>(MediaKind::Cursor);
  out[1] = static_cast<std::uint8_t>(cursor_visibility_bits(update.visibility) | (image ? kCursorHasImage : 0) |
                                     (already_sent ? kCursorAlreadySent : 0));
  // The slot goes out with an image or an already-sent reference, and is 0 when the update says
  // nothing about the image.
  out[2] = no_info ? 0 : update.slot;
  out[3] = static_cast<std::uint8_t>(kMediaHeaderLen);
  if (image) {
    // The shape fills bytes 8 to 15, where MediaHeader keeps width, height and stream.
    put_le(&out[8], image->shape, 8);
    std::copy(image->rgba.begin(), image->rgba.end(), out.begin() + kMediaHeaderLen);
  }
  return out;
}

}  // namespace corvane::proto
