// The Direct3D 11 video processor in the shape of the calls the hardware
// encoder's texture path makes: ID3D11VideoDevice and ID3D11VideoContext
// (with the ID3D11VideoContext1 query), the processor enumerator with its
// format checks and capabilities, the processor, its input and output views
// and VideoProcessorBlt.
//
// As with textures, the processing runs on the CPU: a blit scales the source
// rectangle onto the destination rectangle (bilinear), turns it by the
// stream's rotation and writes BT.709 limited-range NV12 (chroma averaged
// over 2 × 2 pixels) when the output colour space asks for it.
//
// Every call consults the device's fault plan under its Windows name. An
// injected kOk means "succeeds but hands back nothing": a null object, no
// format support ("CheckVideoProcessorFormat(BGRA)", "...(NV12)"), no
// rotation capability ("GetVideoProcessorCaps") or no ID3D11VideoContext1
// ("QueryInterface(ID3D11VideoContext1)").
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "platform/graphics.h"

namespace corvane::platform::gfx {

inline constexpr std::uint32_t kFormatSupportInput = 0x1;   // D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT
inline constexpr std::uint32_t kFormatSupportOutput = 0x2;  // D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT
inline constexpr std::uint32_t kFeatureCapsRotation = 0x40;  // D3D11_VIDEO_PROCESSOR_FEATURE_CAPS_ROTATION
inline constexpr std::uint32_t kBindVideoEncoder = 0x200;    // D3D11_BIND_VIDEO_ENCODER

enum class VideoUsage : std::uint32_t { PlaybackNormal = 0, OptimalSpeed = 1, OptimalQuality = 2 };
enum class VideoRotation : std::uint32_t { Identity = 0, Rotate90 = 1, Rotate180 = 2, Rotate270 = 3 };

// DXGI_COLOR_SPACE_TYPE values the encoder uses.
enum class ColorSpace : std::uint32_t { RgbFullG22NoneP709 = 0, YcbcrStudioG22LeftP709 = 7 };

// D3D11_VIDEO_PROCESSOR_COLOR_SPACE, the fields the encoder sets.
struct LegacyColorSpace {
  bool ycbcr_matrix_bt709 = false;  // YCbCr_Matrix
  std::uint32_t nominal_range = 0;  // 2: D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_16_235
};
inline constexpr std::uint32_t kNominalRange16To235 = 2;

struct VideoContentDesc {
  bool progressive = true;
  std::uint32_t input_rate_num = 1, input_rate_den = 1;
  std::uint32_t input_width = 0, input_height = 0;
  std::uint32_t output_rate_num = 1, output_rate_den = 1;
  std::uint32_t output_width = 0, output_height = 0;
  VideoUsage usage = VideoUsage::PlaybackNormal;
};

struct VideoProcessorCaps {
  std::uint32_t feature_caps = 0;
};

class VideoProcessorEnumerator {
 public:
  VideoProcessorEnumerator(const VideoContentDesc& desc, std::shared_ptr<FaultPlan> faults)
      : desc_(desc), faults_(std::move(faults)) {}
  const VideoContentDesc& content() const { return desc_; }
  // CheckVideoProcessorFormat: the support flags for `format`.
  Result<std::uint32_t> check_format(Format format);
  Result<VideoProcessorCaps> caps();

 private:
  VideoContentDesc desc_;
  std::shared_ptr<FaultPlan> faults_;
};

// ID3D11VideoProcessor with the per-stream and output state the context sets.
struct VideoProcessor {
  VideoContentDesc content;
  bool stream_progressive = false;
  bool auto_processing = true;
  std::optional<Rect> source_rect, dest_rect, target_rect;
  VideoRotation rotation = VideoRotation::Identity;
  std::optional<ColorSpace> stream_space, output_space;      // ID3D11VideoContext1
  std::optional<LegacyColorSpace> stream_legacy, output_legacy;
};

struct VideoInputView {
  std::shared_ptr<Texture2D> texture;
};
struct VideoOutputView {
  std::shared_ptr<Texture2D> texture;
};

// ID3D11VideoDevice, queried from a device.
class VideoDevice {
 public:
  explicit VideoDevice(std::shared_ptr<Device> device) : device_(std::move(device)) {}
  Result<std::shared_ptr<VideoProcessorEnumerator>> create_enumerator(const VideoContentDesc& desc);
  Result<std::shared_ptr<VideoProcessor>> create_processor(const VideoProcessorEnumerator& enumerator,
                                                          std::uint32_t rate_conversion_index);
  // FourCC 0, D3D11_VPIV_DIMENSION_TEXTURE2D, mip slice 0, array slice 0.
  Result<std::shared_ptr<VideoInputView>> create_input_view(std::shared_ptr<Texture2D> texture);
  // D3D11_VPOV_DIMENSION_TEXTURE2D, mip slice 0.
  Result<std::shared_ptr<VideoOutputView>> create_output_view(std::shared_ptr<Texture2D> texture);

 private:
  std::shared_ptr<Device> device_;
};

// ID3D11VideoContext of a device's immediate context.
class VideoContext {
 public:
  explicit VideoContext(std::shared_ptr<Device> device) : device_(std::move(device)) {}
  // QueryInterface(ID3D11VideoContext1).
  bool has_context1();
  // VideoProcessorBlt of one enabled stream, output frame 0, no past or
  // future frames; runs under the device's lock like any immediate-context call.
  Result<void> blt(VideoProcessor& processor, const VideoOutputView& output, const VideoInputView& input);

 private:
  std::shared_ptr<Device> device_;
};

// QueryInterface for ID3D11VideoDevice on the device and ID3D11VideoContext
// on its immediate context; devices made without video support have neither.
Result<std::unique_ptr<VideoDevice>> query_video_device(std::shared_ptr<Device> device);
Result<std::unique_ptr<VideoContext>> query_video_context(std::shared_ptr<Device> device);

}  // namespace corvane::platform::gfx
