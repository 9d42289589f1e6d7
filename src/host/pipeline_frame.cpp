/*
 * Picks the even size a picture is encoded at, brings the captured pixels to the encoder's size,
 * and frames the encoded result as a video packet. The size comes first, since the pixel step
 * compares each picture with the width and height the encoder reports. Pixels take the cheapest
 * path that fits: texture, crop without a copy, crop by rows, then scaling. Errors from read-back
 * and scaling go back to the caller as the encode result.
 */
#include "src/host/pipeline_frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "proto/media.h"

namespace corvane::host {

namespace {

constexpr double kLongSide = 3840;
constexpr double kShortSide = 2160;
constexpr std::uint32_t kMinSide = 64;

// Clamps before the cast because converting an out-of-range double to an integer is undefined.
// Clearing the lowest bit rounds odd sides down, so 769 becomes 768; the floor of 64 applies to
// each side alone and can change the aspect ratio of very thin pictures.
std::uint32_t even_side(double side) {
  const double rounded = std::round(side);
  const std::uint32_t clamped = rounded <= 0 ? 0
                                : rounded >= 4294967295.0 ? 4294967295u
                                                          : static_cast<std::uint32_t>(rounded);
  return std::max(clamped & ~1u, kMinSide);
}

}  // namespace

EncodedSize encoded_size(std::uint32_t width, std::uint32_t height, std::uint16_t max_short) {
  double w = width, h = height;
  const double shorter = std::min(w, h);
  if (max_short != 0 && shorter > max_short) {
    w = w * max_short / shorter;
    h = h * max_short / shorter;
  }
  const bool tall = height > width;
  // The 1.0 keeps small pictures from being enlarged. With no limit, 5120x1440 gets the factor
  // 0.75 and becomes 3840x1080.
  const double factor = tall ? std::min({1.0, kShortSide / w, kLongSide / h}) : std::min({1.0, kLongSide / w, kShortSide / h});
  return EncodedSize{even_side(w * factor), even_side(h * factor)};
}

encoder::EncodeResult encode_captured_frame(encoder::VideoEncoder& encoder, FrameScratch& scratch,
                                            capture::CapturedFrame& picture, bool keyframe) {
  if (picture.texture && encoder.takes_textures()) return encoder.encode_texture(picture, keyframe);
  const std::uint32_t w = encoder.info().width, h = encoder.info().height;
  auto bytes = capture::read_back_gpu_frame(picture);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const std::uint32_t f = picture.width, g = picture.height;
  const std::size_t row = std::size_t{w} * 4;
  const std::size_t need = row * h;
  // One extra pixel is what rounding an odd side down leaves, as with 1367x769 for a 1366x768
  // encoder; cropping it avoids a rescale.
  if ((f == w || f == w + 1) && (g == h || g == h + 1)) {
    // With equal widths the rows already lie back to back, so taking the first bytes drops an
    // extra bottom row without copying.
    if (f == w) return encoder.encode_memory(bytes->first(need), keyframe);
    if (scratch.buffer.size() < need) scratch.buffer.resize(need);
    const std::size_t stride = std::size_t{f} * 4;
    for (std::uint32_t y = 0; y < h; ++y) {
      std::memcpy(scratch.buffer.data() + row * y, bytes->data() + stride * y, row);
    }
    return encoder.encode_memory(std::span(scratch.buffer).first(need), keyframe);
  }
  const std::size_t source_bytes = std::size_t{f} * g * 4;
  if (bytes->size() < source_bytes) {
    return fail(Error(fmt::format("the buffer holds {} bytes where {}x{} pixels need {}", bytes->size(), f, g,
                                  source_bytes))
                    .context("invalid source image"));
  }
  if (scratch.buffer.size() < need) scratch.buffer.resize(need);
  const auto dst = std::span(scratch.buffer).first(need);
  if (auto scaled = encoder::scale_in_bands(encoder::SourceImage{bytes->first(source_bytes), f, g}, w, h,
                                            scratch.scalers, dst);
      !scaled) {
    return std::unexpected(std::move(scaled.error()));
  }
  return encoder.encode_memory(dst, keyframe);
}

std::vector<std::uint8_t> build_video_packet(const VideoPacketFields& fields, std::span<const std::uint8_t> frame) {
  // A keyframe drops any reference it was given and keeps the short header.
  const bool extended = fields.reference.has_value() && !fields.keyframe;
  proto::MediaHeader header;
  header.kind = proto::MediaKind::Video;
  header.flags = fields.keyframe ? proto::kVideoKeyframe : 0;
  header.codec = static_cast<std::uint8_t>(fields.codec);
  header.header_len = extended ? kVideoHeaderWithReferenceLen : kVideoHeaderLen;
  header.seq = fields.seq;
  header.width = static_cast<std::uint16_t>(fields.width);
  header.height = static_cast<std::uint16_t>(fields.height);
  header.stream = fields.stream;
  header.capture_us = fields.capture_us;
  std::uint8_t bytes[kVideoHeaderWithReferenceLen] = {};
  const auto base = header.to_bytes();
  std::copy(base.begin(), base.end(), bytes);
  if (extended) {
    bytes[24] = 1;  // extension type: the long-term reference
    bytes[25] = 4;  // its length
    // Lowest byte first: 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i) bytes[26 + i] = static_cast<std::uint8_t>(*fields.reference >> (8 * i));
  }
  return proto::prefix_u32_length(std::span(bytes, header.header_len), frame);
}

}  // namespace corvane::host
