// The Media Foundation hardware encoder: drives the video encoder transforms
// that graphics drivers register (H.264, H.265, AV1), configured for
// low-latency screen streaming, verified with a test encode and a check of
// its long-term reference controls, then fed one frame at a time, each call
// waiting for that frame's output.
//
// Two modes, fixed at creation: frames from memory, converted to NV12 on the
// processor; or captured GPU textures, scaled, rotated and converted to NV12
// by the Direct3D 11 video processor into textures the transform reads.
//
// An encoder is created, used and dropped on one encoding-pipeline thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/media_foundation.h"
#include "platform/video_processor.h"
#include "src/host/encoder/encoder.h"

namespace corvane::host::capture {
struct GpuDevice;
struct FrameTexture;
}  // namespace corvane::host::capture

namespace corvane::host::encoder {

inline constexpr std::string_view kMfLogTarget = "corvane_lib::host::encoder::mf";

inline constexpr std::string_view kNoResponse = "the hardware encoder didn't respond in time";
inline constexpr std::string_view kKeepsChangingFormat = "the hardware encoder keeps changing its output format";
inline constexpr std::string_view kOtherCaptureDevice = "the frame comes from another capture device";
inline constexpr std::string_view kGpuCantConvert = "the GPU can't scale and convert the frames";

// How long an asynchronous transform may take for one frame, and the pause
// between two empty looks at its event queue.
inline constexpr std::chrono::milliseconds kResponseDeadline{1500};
inline constexpr std::chrono::microseconds kEventPoll{250};

// The NV12 conversion of captured textures on the GPU, made once per
// encoder in texture mode: the video processor set up for the capture's
// texture size and rotation, three NV12 output textures used in turn, and
// the DXGI device manager handed to the transform.
class GpuConversion {
 public:
  // Fails with the failing call or condition ("the video processor can't
  // rotate", "CreateVideoProcessor: ...").
  static Result<std::unique_ptr<GpuConversion>> create(platform::mf::MediaFoundation& mf,
                                                       const capture::FrameTexture& frame, std::uint32_t width,
                                                       std::uint32_t height, std::uint8_t fps);

  std::uint64_t device_id() const { return device_id_; }
  platform::mf::DxgiDeviceManager& manager() { return *manager_; }
  // The processor's rectangles, for tests: source (in the texture's own
  // orientation), destination and target.
  const platform::gfx::VideoProcessor& processor() const { return *processor_; }
  std::size_t next_entry() const { return next_; }

  // Scales, rotates and converts `frame` into the next of the three
  // textures and wraps that in a surface buffer.
  Result<std::shared_ptr<platform::mf::MediaBuffer>> convert(platform::mf::MediaFoundation& mf,
                                                             const capture::FrameTexture& frame);

 private:
  struct Entry {
    std::shared_ptr<platform::gfx::Texture2D> texture;
    std::shared_ptr<platform::gfx::VideoOutputView> view;
  };
  GpuConversion() = default;

  std::uint64_t device_id_ = 0;
  std::unique_ptr<platform::gfx::VideoDevice> video_device_;
  std::unique_ptr<platform::gfx::VideoContext> video_context_;
  std::shared_ptr<platform::gfx::VideoProcessorEnumerator> enumerator_;
  std::shared_ptr<platform::gfx::VideoProcessor> processor_;
  std::vector<Entry> entries_;
  std::size_t next_ = 0;
  std::shared_ptr<platform::mf::DxgiDeviceManager> manager_;
};

class MfEncoder final : public VideoEncoder {
 public:
  ~MfEncoder() override;
  MfEncoder(const MfEncoder&) = delete;
  MfEncoder& operator=(const MfEncoder&) = delete;

  const EncoderInfo& info() const override { return info_; }
  void set_bitrate(std::uint32_t kbps) override;
  std::uint8_t ltr_slots() const override { return ltr_slots_; }
  void set_ltr_action(LtrAction action) override { pending_ltr_ = action; }
  EncodeResult encode_memory(std::span<const std::uint8_t> bgra, bool keyframe) override;
  bool takes_textures() const override { return conversion_ != nullptr; }
  EncodeResult encode_texture(const capture::CapturedFrame& frame, bool keyframe) override;

  // The parameter sets of the current output type (empty when it has none).
  const std::vector<std::uint8_t>& sequence_header() const { return sequence_header_; }
  const GpuConversion* conversion() const { return conversion_.get(); }

 private:
  friend class MfActivation;
  MfEncoder(platform::mf::MediaFoundation& mf, Clock& clock, EncoderInfo info, std::uint8_t fps, std::uint32_t kbps);

  Result<void> configure(const capture::CapturedFrame* gpu_frame);
  void check_ltr(const capture::CapturedFrame* gpu_frame, std::span<const std::uint8_t> test_frame);
  EncodeResult submit(std::shared_ptr<platform::mf::MediaBuffer> buffer, bool keyframe);
  Result<void> wait_for_event(Clock::time_point deadline);
  EncodeResult collect_output();
  Result<void> refresh_sequence_header();
  EncodedFrame finish_frame(std::vector<std::uint8_t> data, const platform::mf::Sample& sample) const;

  platform::mf::MediaFoundation& mf_;
  Clock& clock_;
  EncoderInfo info_;
  std::vector<std::uint8_t> sequence_header_;
  std::unique_ptr<GpuConversion> conversion_;
  std::unique_ptr<platform::mf::Activate> activate_;
  std::shared_ptr<platform::mf::Transform> transform_;
  platform::mf::EventGenerator* events_ = nullptr;
  platform::mf::CodecApi* codec_api_ = nullptr;
  std::optional<LtrAction> pending_ltr_;
  int input_credits_ = 0;
  int output_credits_ = 0;
  std::uint32_t output_size_ = 0;
  bool transform_allocates_ = false;
  std::uint32_t kbps_;
  std::uint8_t fps_;
  std::uint8_t ltr_slots_ = 0;
  bool streaming_ = false;  // created whole: dropping ends the stream
  Clock::time_point created_;
};

// Creates a hardware encoder for `codec` at the encoding size: in texture
// mode when `gpu_frame` has a texture (falling back to memory mode with a
// warning when that fails), else in memory mode. Errors carry the failing
// encoder's friendly name as context.
Result<std::unique_ptr<VideoEncoder>> create_mf_encoder(Codec codec, std::uint32_t width, std::uint32_t height,
                                                        std::uint8_t fps, std::uint32_t kbps,
                                                        const capture::CapturedFrame* gpu_frame,
                                                        Clock& clock = Clock::system());

namespace detail {
// NAL unit types of an Annex-B stream, found by their 00 00 01 start codes.
std::vector<int> nal_types(std::span<const std::uint8_t> data, Codec codec);
// Whether an encoded frame holds a random access point of its codec.
bool has_key_nal(std::span<const std::uint8_t> data, Codec codec);
// The friendly name as UTF-8; empty when it is not valid UTF-16.
std::string friendly_name_text(const std::optional<std::u16string>& name);
// An ICodecAPI LongTermReferenceFrameInfo value as a report.
LtrReport ltr_report(std::uint32_t info);
}  // namespace detail

}  // namespace corvane::host::encoder
