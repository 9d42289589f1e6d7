// What the encoding pipeline does to one picture around its encoder: the
// size it is encoded at, the preparation of its pixels for the encoder (the
// texture as it is, a picture of the encoder's size or one pixel larger
// cropped, any other size scaled in bands), and the video packet that
// carries the encoded frame to the media writer.
//
// Everything here runs on the pipeline's thread (band threads live only
// while one picture is scaled) and keeps no state beyond the scratch that
// lives with the encoder.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "proto/controller_msg.h"
#include "src/host/capture/frame.h"
#include "src/host/encoder/encoder.h"
#include "src/host/encoder/scale.h"

namespace corvane::host {

struct EncodedSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const EncodedSize&) const = default;
};

// The size a w × h picture is encoded at: its short side limited to
// `max_short` (0: no limit), fitted into 3840 × 2160 (2160 × 3840 when it is
// taller than wide), each side rounded, made even and at least 64.
EncodedSize encoded_size(std::uint32_t width, std::uint32_t height, std::uint16_t max_short);

// The scaling scratch of one encoder, created and dropped with it: one scaler
// per worker and a reusable buffer that only grows.
struct FrameScratch {
  FrameScratch() : scalers(encoder::encoder_worker_count()) {}
  explicit FrameScratch(std::size_t workers) : scalers(workers == 0 ? 1 : workers) {}
  std::vector<encoder::FrameScaler> scalers;
  std::vector<std::uint8_t> buffer;
};

// Hands `picture` to `encoder` at the encoder's own size. A texture goes as
// it is to an encoder that takes textures; otherwise the picture is read
// back once (the copy stays with the picture for every pipeline), then
// cropped when it is the encoder's size or one pixel larger in either
// direction, else scaled in bands. A band thread that can't start fails the
// frame with the detail encoder::ScalingThreadNotStarted.
encoder::EncodeResult encode_captured_frame(encoder::VideoEncoder& encoder, FrameScratch& scratch,
                                            capture::CapturedFrame& picture, bool keyframe);

// The largest encoded frame a packet carries: header and frame stay within 32 MiB.
inline constexpr std::size_t kMaxEncodedFrame = 33'554'408;
inline constexpr std::uint8_t kVideoHeaderLen = 24;
inline constexpr std::uint8_t kVideoHeaderWithReferenceLen = 30;

struct VideoPacketFields {
  bool keyframe = false;
  proto::Codec codec = proto::Codec::H264;
  std::uint32_t seq = 0;
  std::uint32_t width = 0;  // of the encoded picture; the low 16 bits travel
  std::uint32_t height = 0;
  std::uint8_t stream = 0;
  std::uint64_t capture_us = 0;
  // The frame the flow says this one refers to: a non-keyframe that has one
  // carries it in the 6-byte reference extension (a 30-byte header).
  std::optional<std::uint32_t> reference;
};

// One allocation: the u32 length (header plus frame), the 24- or 30-byte
// media header, the frame, and room for the media writer to seal in place.
std::vector<std::uint8_t> build_video_packet(const VideoPacketFields& fields, std::span<const std::uint8_t> frame);

}  // namespace corvane::host
