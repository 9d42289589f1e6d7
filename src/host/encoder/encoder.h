// The video encoder of one stream, the records it exchanges with the encoding
// pipeline, the codecs the host offers, and the order in which the pipeline
// tries encoders.
//
// An encoder is created, used and dropped on one encoding-pipeline thread and
// is never shared. The once-per-process answers (codec list, Windows To Go,
// worker count) are safe to ask from any thread; later callers wait for the first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/media_foundation.h"
#include "proto/host_msg.h"

namespace corvane::host::capture {
// A captured frame; its texture part (GPU device, texture, size, rotation)
// is what encoders that take textures read.
struct CapturedFrame;
}  // namespace corvane::host::capture

namespace corvane::host::encoder {

using Codec = proto::Codec;
using EncoderInfo = proto::EncoderInfo;

inline constexpr std::string_view kLogTarget = "corvane_lib::host::encoder";
// Why hardware encoding fails on a system that lists no hardware encoder.
inline constexpr std::string_view kNoHardwareEncoder = "no hardware encoder available";
// Whether `error` is that failure alone: nothing was tried, so nothing is
// worth a warning (every Linux host).
bool lists_no_hardware_encoder(const Error& error);

// "H264", "H265", "AV1" or "Unknown(n)"; a list prints as "[H264, H265]".
std::string codec_text(Codec codec);
std::string codec_list_text(std::span<const Codec> codecs);

// The Media Foundation output subtype of a codec; Unknown maps to H.264's.
std::uint32_t codec_subtype(Codec codec);

// kbps × 1000 as bit/s, saturating at 4,294,967,295 (from 4,294,968 kbps on).
std::uint32_t bitrate_bps(std::uint32_t kbps);

// What the encoder reports of the long-term reference frames of one output frame.
struct LtrReport {
  std::optional<std::uint8_t> marked;  // the slot this frame was stored in
  std::uint16_t used = 0;              // bit i: predicted from slot i
  bool operator==(const LtrReport&) const = default;
};

// Long-term reference controls for the next submitted frame, then spent.
struct LtrAction {
  bool mark = false;  // store the next frame in slot `mark_slot`
  std::uint8_t mark_slot = 0;
  bool reference = false;  // predict the next frame from slot `reference_slot`
  std::uint8_t reference_slot = 0;

  // The pipeline's packed form: mark in the lowest byte, then mark_slot,
  // reference and reference_slot.
  static LtrAction unpack(std::uint32_t packed);
  std::uint32_t pack() const;
  bool operator==(const LtrAction&) const = default;
};

struct EncodedFrame {
  // H.264 and H.265: an Annex-B byte stream; AV1: as the encoder delivers it.
  std::vector<std::uint8_t> data;
  std::optional<LtrReport> ltr;
  bool keyframe = false;  // decodable without earlier frames
};

// An error, no output for this input (none yet, or the frame was skipped),
// or a frame. Callers accept keyframes they didn't ask for: encoders may
// start one on a scene change.
using EncodeResult = Result<std::optional<EncodedFrame>>;

inline constexpr std::string_view kTakesTextures = "this encoder takes textures on the GPU";
inline constexpr std::string_view kTakesMemory = "this encoder takes frames in memory";
inline constexpr std::string_view kOnlyMemory = "this encoder only takes frames in memory";

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;

  virtual const EncoderInfo& info() const = 0;
  // Applies a new bit rate to the running encoder; the same value as the
  // last one (the creation value counts) does nothing. Failures are ignored.
  virtual void set_bitrate(std::uint32_t kbps) = 0;
  // How many long-term reference slots the encoder follows (0 or 2).
  virtual std::uint8_t ltr_slots() const = 0;
  bool supports_ltr() const { return ltr_slots() != 0; }
  virtual void set_ltr_action(LtrAction action) = 0;
  // Exactly info().width × info().height pixels of B, G, R, A, rows width × 4
  // bytes apart; the caller scales or crops beforehand.
  virtual EncodeResult encode_memory(std::span<const std::uint8_t> bgra, bool keyframe) = 0;
  virtual bool takes_textures() const = 0;
  // The texture part of a captured frame, converted on the GPU.
  virtual EncodeResult encode_texture(const capture::CapturedFrame& frame, bool keyframe) = 0;
};

// The codecs this host offers: H.264 always (software can produce it), then
// H.265 and AV1 when Media Foundation lists a hardware encoder for them.
// Computed once per process; logs "available codecs".
const std::vector<Codec>& list_available_codecs();

// Whether Windows runs as Windows To Go with no hardware H.264 encoder
// listed (then it logs a warning once). Computed once per process.
bool is_windows_to_go();

// Frame-scaling workers: half the logical processors, 1 to 4. Computed once per process.
unsigned encoder_worker_count();

// The Media Foundation hardware encoders for `codec`, released by the
// caller; empty when Media Foundation is missing or the enumeration fails.
std::vector<std::unique_ptr<platform::mf::Activate>> enumerate_mf_encoders(Codec codec);

// ---- encoder choice ----

struct EncoderRequest {
  Codec codec = Codec::H264;
  std::uint32_t width = 0;  // the encoding size, even, at least 64
  std::uint32_t height = 0;
  std::uint8_t fps = 0;
  std::uint32_t kbps = 0;
  // The current frame's texture part when hardware may take textures.
  const capture::CapturedFrame* gpu_frame = nullptr;
  // Set once hardware encoders in memory mode failed often enough.
  bool skip_hardware = false;
};

// Creates a hardware encoder (create_mf_encoder).
using HardwareFactory = std::function<Result<std::unique_ptr<VideoEncoder>>(
    Codec codec, std::uint32_t width, std::uint32_t height, std::uint8_t fps, std::uint32_t kbps,
    const capture::CapturedFrame* gpu_frame)>;
// Creates the software H.264 encoder.
using SoftwareFactory = std::function<Result<std::unique_ptr<VideoEncoder>>(
    std::uint32_t width, std::uint32_t height, std::uint8_t fps, std::uint32_t kbps)>;

// The codecs tried in hardware, in order: the requested one (when it is H.264
// or in `available`), then H.264 when the request was another codec.
std::vector<Codec> hardware_candidates(Codec requested, std::span<const Codec> available);

// Tries hardware for each candidate (logging "hardware encoder unavailable: "
// for each failure), then software; fails "can't initialize OpenH264: "
// with the cause when software can't be set up either.
Result<std::unique_ptr<VideoEncoder>> create_encoder(const EncoderRequest& request,
                                                     std::span<const Codec> available,
                                                     const HardwareFactory& hardware,
                                                     const SoftwareFactory& software);

namespace detail {
std::vector<Codec> compute_codec_list(platform::mf::MediaFoundation& mf);
bool compute_windows_to_go(std::optional<std::uint32_t> portable_flag, platform::mf::MediaFoundation& mf);
unsigned worker_count_for(unsigned logical_processors);
std::vector<std::unique_ptr<platform::mf::Activate>> enumerate(platform::mf::MediaFoundation& mf, Codec codec);
}  // namespace detail

}  // namespace corvane::host::encoder
