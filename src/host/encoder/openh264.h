// The software H.264 encoder: BGRA frames from memory, converted to I420 by
// us and encoded by OpenH264, one picture per call. The encoder of last
// resort; it never uses long-term reference frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <wels/codec_api.h>

#include "base/clock.h"
#include "src/host/encoder/color.h"
#include "src/host/encoder/encoder.h"

namespace corvane::host::encoder {

// How an OpenH264 encoder instance is made and destroyed
// (WelsCreateSVCEncoder, WelsDestroySVCEncoder); tests put a recording one in between.
struct OpenH264Library {
  std::function<Result<ISVCEncoder*>()> create;
  std::function<void(ISVCEncoder*)> destroy;

  static OpenH264Library system();
};

// The largest pictures OpenH264 is given, in landscape (long × short).
inline constexpr std::uint32_t kMaxLongSide = 3840;
inline constexpr std::uint32_t kMaxShortSide = 2160;

// The minimum quantizer for a creation bit rate: finer for higher rates.
int min_qp_for(std::uint32_t kbps);

// OpenH264's defaults with our settings for low-latency screen content.
void fill_params(ISVCEncoder& encoder, SEncParamExt& params, std::uint32_t width, std::uint32_t height,
                 std::uint8_t fps, std::uint32_t kbps);

class SoftwareEncoder final : public VideoEncoder {
 public:
  // Allocates the planes and creates the OpenH264 instance; OpenH264 is
  // initialized with the first frame. Fails when no instance can be made.
  static Result<std::unique_ptr<SoftwareEncoder>> create(std::uint32_t width, std::uint32_t height,
                                                         std::uint8_t fps, std::uint32_t kbps,
                                                         OpenH264Library library = OpenH264Library::system(),
                                                         Clock& clock = Clock::system());
  ~SoftwareEncoder() override;
  SoftwareEncoder(const SoftwareEncoder&) = delete;
  SoftwareEncoder& operator=(const SoftwareEncoder&) = delete;

  const EncoderInfo& info() const override { return info_; }
  void set_bitrate(std::uint32_t kbps) override;
  std::uint8_t ltr_slots() const override { return 0; }
  void set_ltr_action(LtrAction) override {}
  EncodeResult encode_memory(std::span<const std::uint8_t> bgra, bool keyframe) override;
  bool takes_textures() const override { return false; }
  EncodeResult encode_texture(const capture::CapturedFrame& frame, bool keyframe) override;

 private:
  SoftwareEncoder(std::uint32_t width, std::uint32_t height, std::uint8_t fps, std::uint32_t kbps,
                  OpenH264Library library, ISVCEncoder* instance, Clock& clock);
  Result<void> initialize();
  EncodeResult encode_picture(bool keyframe);

  EncoderInfo info_;
  std::uint8_t fps_;
  std::uint32_t creation_kbps_;
  std::uint32_t last_kbps_;
  I420Picture picture_;
  // Converts each frame in bands on the encoder's workers.
  BandConverter converter_;
  OpenH264Library library_;
  ISVCEncoder* instance_;
  bool initialized_ = false;
  Clock& clock_;
  Clock::time_point created_;
};

// Creates the software encoder as the pipeline's SoftwareFactory does.
Result<std::unique_ptr<VideoEncoder>> create_software_encoder(std::uint32_t width, std::uint32_t height,
                                                              std::uint8_t fps, std::uint32_t kbps);

}  // namespace corvane::host::encoder
