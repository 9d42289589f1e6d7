// Media Foundation as the encoders use it: the library's one-time start-up,
// the enumeration of hardware video encoder transforms for an output subtype
// (MFTEnumEx with MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_HARDWARE |
// MFT_ENUM_FLAG_SORTANDFILTER, no input type, output type
// {MFMediaType_Video, subtype}), and the objects an encoder transform is
// driven through: attribute stores and media types, samples and buffers,
// the transform with its ICodecAPI and event generator, and the DXGI
// device manager that lets it read Direct3D 11 textures.
//
// Attribute stores, media types, samples and buffers are plain objects here,
// as Media Foundation's own are; every call that fails on Windows can fail
// here too, planned by name in a gfx::FaultPlan ("MFCreateSample",
// "MF_MT_FRAME_SIZE", "Lock" ...). Errors carry the HRESULT as Error::code().
//
// On Linux there are no hardware encoder transforms: the enumeration finds
// none, so every stream is encoded in software. Tests install a scripted
// Media Foundation (platform/sim/media_foundation_sim.h) whose transforms
// really encode.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "platform/graphics.h"

namespace corvane::platform::mf {

using HResult = gfx::HResult;

constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}

// Video subtypes by their FourCC (MFVideoFormat_H264, _HEVC, _AV1, _NV12).
inline constexpr std::uint32_t kSubtypeH264 = fourcc('H', '2', '6', '4');
inline constexpr std::uint32_t kSubtypeHevc = fourcc('H', 'E', 'V', 'C');
inline constexpr std::uint32_t kSubtypeAv1 = fourcc('A', 'V', '0', '1');
inline constexpr std::uint32_t kSubtypeNv12 = fourcc('N', 'V', '1', '2');
// MFMediaType_Video, as the GUIDs above are kept: by a 32-bit tag.
inline constexpr std::uint32_t kMajorTypeVideo = fourcc('v', 'i', 'd', 's');

// HRESULTs the encoder branches on.
inline constexpr HResult kENotImpl = 0x80004001;
inline constexpr HResult kMfEAttributeNotFound = 0xC00D36E6;
inline constexpr HResult kMfEInvalidType = 0xC00D36B4;
inline constexpr HResult kMfENotAccepting = 0xC00D36B5;
inline constexpr HResult kMfENoEventsAvailable = 0xC00D3E80;
inline constexpr HResult kMfETransformNeedMoreInput = 0xC00D6D72;
inline constexpr HResult kMfETransformStreamChange = 0xC00D6D61;
inline constexpr HResult kMfETransformTypeNotSet = 0xC00D6D60;
inline constexpr HResult kMfEHwMftFailedStartStreaming = 0xC00D3704;
constexpr bool failed(HResult hr) { return (hr & 0x80000000u) != 0; }

// Attribute keys, by their Windows names.
namespace key {
inline constexpr std::string_view kFriendlyName = "MFT_FRIENDLY_NAME_Attribute";
inline constexpr std::string_view kAdapterLuid = "MFT_ENUM_ADAPTER_LUID";
inline constexpr std::string_view kTransformAsync = "MF_TRANSFORM_ASYNC";
inline constexpr std::string_view kTransformAsyncUnlock = "MF_TRANSFORM_ASYNC_UNLOCK";
inline constexpr std::string_view kLowLatency = "MF_LOW_LATENCY";
inline constexpr std::string_view kD3d11Aware = "MF_SA_D3D11_AWARE";
inline constexpr std::string_view kMajorType = "MF_MT_MAJOR_TYPE";
inline constexpr std::string_view kSubtype = "MF_MT_SUBTYPE";
inline constexpr std::string_view kAvgBitrate = "MF_MT_AVG_BITRATE";
inline constexpr std::string_view kFrameSize = "MF_MT_FRAME_SIZE";  // width << 32 | height
inline constexpr std::string_view kFrameRate = "MF_MT_FRAME_RATE";  // numerator << 32 | denominator
inline constexpr std::string_view kPixelAspectRatio = "MF_MT_PIXEL_ASPECT_RATIO";
inline constexpr std::string_view kInterlaceMode = "MF_MT_INTERLACE_MODE";
inline constexpr std::string_view kVideoPrimaries = "MF_MT_VIDEO_PRIMARIES";
inline constexpr std::string_view kYuvMatrix = "MF_MT_YUV_MATRIX";
inline constexpr std::string_view kNominalRange = "MF_MT_VIDEO_NOMINAL_RANGE";
inline constexpr std::string_view kTransferFunction = "MF_MT_TRANSFER_FUNCTION";
inline constexpr std::string_view kMpeg2Profile = "MF_MT_MPEG2_PROFILE";
inline constexpr std::string_view kDefaultStride = "MF_MT_DEFAULT_STRIDE";
inline constexpr std::string_view kSequenceHeader = "MF_MT_MPEG_SEQUENCE_HEADER";
inline constexpr std::string_view kCleanPoint = "MFSampleExtension_CleanPoint";
inline constexpr std::string_view kLtrFrameInfo = "MFSampleExtension_LongTermReferenceFrameInfo";
}  // namespace key

// Values of the media type attributes the encoder sets.
inline constexpr std::uint32_t kInterlaceProgressive = 2;  // MFVideoInterlace_Progressive
inline constexpr std::uint32_t kPrimariesBt709 = 2;        // MFVideoPrimaries_BT709
inline constexpr std::uint32_t kMatrixBt709 = 1;           // MFVideoTransferMatrix_BT709
inline constexpr std::uint32_t kNominalRange16To235 = 2;   // MFNominalRange_16_235
inline constexpr std::uint32_t kTransferFunc709 = 5;       // MFVideoTransFunc_709
inline constexpr std::uint32_t kProfileH264High = 100;     // eAVEncH264VProfile_High
inline constexpr std::uint32_t kProfileH265Main8 = 1;      // eAVEncH265VProfile_Main_420_8

inline constexpr std::uint64_t pack_pair(std::uint32_t high, std::uint32_t low) {
  return std::uint64_t{high} << 32 | low;
}

// IMFAttributes (and so IMFMediaType): typed values under keys. A setter
// consults the fault plan under the key's name; getters fail with
// kMfEAttributeNotFound or kMfEInvalidType as Windows does.
class Attributes {
 public:
  using Value = std::variant<std::uint32_t, std::uint64_t, std::vector<std::uint8_t>, std::u16string>;

  explicit Attributes(std::shared_ptr<gfx::FaultPlan> faults = nullptr) : faults_(std::move(faults)) {}

  Result<void> set_uint32(std::string_view key, std::uint32_t value) { return set(key, value); }
  Result<void> set_uint64(std::string_view key, std::uint64_t value) { return set(key, value); }
  // GUID values (major type, subtype) by their 32-bit tags.
  Result<void> set_guid(std::string_view key, std::uint32_t tag) { return set(key, std::uint64_t{tag} | kGuidTag); }
  Result<void> set_blob(std::string_view key, std::vector<std::uint8_t> value) { return set(key, std::move(value)); }
  Result<void> set_string(std::string_view key, std::u16string value) { return set(key, std::move(value)); }

  Result<std::uint32_t> get_uint32(std::string_view key) const;
  Result<std::uint64_t> get_uint64(std::string_view key) const;
  Result<std::uint32_t> get_guid(std::string_view key) const;
  // GetBlobSize then GetBlob.
  Result<std::vector<std::uint8_t>> get_blob(std::string_view key) const;
  // GetAllocatedString.
  Result<std::u16string> get_string(std::string_view key) const;
  bool has(std::string_view key) const { return values_.find(key) != values_.end(); }
  void remove(std::string_view key);

 private:
  static constexpr std::uint64_t kGuidTag = std::uint64_t{1} << 63;
  Result<void> set(std::string_view key, Value value);
  Result<const Value*> find(std::string_view key) const;

  std::shared_ptr<gfx::FaultPlan> faults_;
  std::map<std::string, Value, std::less<>> values_;
};

using MediaType = Attributes;

// IMFMediaBuffer: bytes in memory (MFCreateMemoryBuffer) or a Direct3D 11
// texture (MFCreateDXGISurfaceBuffer), which also offers IMF2DBuffer.
class MediaBuffer {
 public:
  MediaBuffer(std::uint32_t max_length, std::shared_ptr<gfx::FaultPlan> faults);
  MediaBuffer(std::shared_ptr<gfx::Texture2D> texture, std::shared_ptr<gfx::FaultPlan> faults);

  // Lock: the whole buffer (a texture's bytes as they are now).
  Result<std::span<std::uint8_t>> lock();
  void unlock();
  std::uint32_t max_length() const { return static_cast<std::uint32_t>(bytes_.size()); }
  std::uint32_t current_length() const { return current_; }
  Result<void> set_current_length(std::uint32_t length);

  // The texture a surface buffer wraps; null for memory buffers.
  const std::shared_ptr<gfx::Texture2D>& texture() const { return texture_; }
  // IMF2DBuffer::GetContiguousLength; none when the buffer has no IMF2DBuffer.
  std::optional<Result<std::uint32_t>> contiguous_length() const;

 private:
  std::shared_ptr<gfx::Texture2D> texture_;
  std::shared_ptr<gfx::FaultPlan> faults_;
  std::vector<std::uint8_t> bytes_;
  std::uint32_t current_ = 0;
  bool locked_ = false;
};

// IMFSample: attributes, buffers, time and duration in 100 ns units.
class Sample : public Attributes {
 public:
  explicit Sample(std::shared_ptr<gfx::FaultPlan> faults) : Attributes(faults), faults_(std::move(faults)) {}

  Result<void> add_buffer(std::shared_ptr<MediaBuffer> buffer);
  const std::vector<std::shared_ptr<MediaBuffer>>& buffers() const { return buffers_; }
  void set_time(std::int64_t t) { time_ = t; }
  void set_duration(std::int64_t d) { duration_ = d; }
  std::int64_t time() const { return time_; }
  std::int64_t duration() const { return duration_; }
  // ConvertToContiguousBuffer: the one buffer, or a new one holding them all.
  Result<std::shared_ptr<MediaBuffer>> convert_to_contiguous_buffer();

 private:
  std::shared_ptr<gfx::FaultPlan> faults_;
  std::vector<std::shared_ptr<MediaBuffer>> buffers_;
  std::int64_t time_ = 0, duration_ = 0;
};

// IMFDXGIDeviceManager.
class DxgiDeviceManager {
 public:
  DxgiDeviceManager(std::uint32_t token, std::shared_ptr<gfx::FaultPlan> faults)
      : token_(token), faults_(std::move(faults)) {}
  std::uint32_t reset_token() const { return token_; }
  // ResetDevice: the device the transform then reads textures from.
  Result<void> reset_device(std::shared_ptr<gfx::Device> device, std::uint32_t token);
  const std::shared_ptr<gfx::Device>& device() const { return device_; }

 private:
  std::uint32_t token_;
  std::shared_ptr<gfx::FaultPlan> faults_;
  std::shared_ptr<gfx::Device> device_;
};

// ICodecAPI properties, by their Windows names, and the two VARIANT types used.
namespace codecapi {
inline constexpr std::string_view kLowLatencyMode = "CODECAPI_AVLowLatencyMode";
inline constexpr std::string_view kRateControlMode = "CODECAPI_AVEncCommonRateControlMode";
inline constexpr std::string_view kMeanBitRate = "CODECAPI_AVEncCommonMeanBitRate";
inline constexpr std::string_view kMaxBitRate = "CODECAPI_AVEncCommonMaxBitRate";
inline constexpr std::string_view kBPictureCount = "CODECAPI_AVEncMPVDefaultBPictureCount";
inline constexpr std::string_view kGopSize = "CODECAPI_AVEncMPVGOPSize";
inline constexpr std::string_view kQualityVsSpeed = "CODECAPI_AVEncCommonQualityVsSpeed";
inline constexpr std::string_view kLtrBufferControl = "CODECAPI_AVEncVideoLTRBufferControl";
inline constexpr std::string_view kCabacEnable = "CODECAPI_AVEncH264CABACEnable";
inline constexpr std::string_view kForceKeyFrame = "CODECAPI_AVEncVideoForceKeyFrame";
inline constexpr std::string_view kUseLtrFrame = "CODECAPI_AVEncVideoUseLTRFrame";
inline constexpr std::string_view kMarkLtrFrame = "CODECAPI_AVEncVideoMarkLTRFrame";
inline constexpr std::uint32_t kRateControlCbr = 0;
inline constexpr std::uint32_t kRateControlLowDelayVbr = 4;
}  // namespace codecapi

struct Variant {
  enum class Type : std::uint16_t { Bool = 11, UI4 = 19 };  // VT_BOOL, VT_UI4
  Type type = Type::UI4;
  std::uint32_t value = 0;
  static Variant ui4(std::uint32_t v) { return {Type::UI4, v}; }
  static Variant boolean(bool v) { return {Type::Bool, v ? 1u : 0u}; }
  bool operator==(const Variant&) const = default;
};

// ICodecAPI::SetValue.
class CodecApi {
 public:
  virtual ~CodecApi() = default;
  virtual Result<void> set_value(std::string_view property, Variant value) = 0;
};

inline constexpr std::uint32_t kEventError = 1;                   // MEError
inline constexpr std::uint32_t kEventTransformNeedInput = 601;    // METransformNeedInput
inline constexpr std::uint32_t kEventTransformHaveOutput = 602;   // METransformHaveOutput
inline constexpr std::uint32_t kEventTransformDrainComplete = 603;

struct MediaEvent {
  std::uint32_t type = 0;
  HResult status = 0;
};

// IMFMediaEventGenerator of an asynchronous transform.
class EventGenerator {
 public:
  virtual ~EventGenerator() = default;
  // GetEvent(MF_EVENT_FLAG_NO_WAIT): kMfENoEventsAvailable when none is queued.
  virtual Result<MediaEvent> get_event_no_wait() = 0;
};

enum class TransformMessage : std::uint32_t {
  CommandFlush = 0,             // MFT_MESSAGE_COMMAND_FLUSH
  SetD3dManager = 2,            // MFT_MESSAGE_SET_D3D_MANAGER
  NotifyBeginStreaming = 0x10000000,
  NotifyEndStreaming = 0x10000001,
  NotifyEndOfStream = 0x10000002,
  NotifyStartOfStream = 0x10000003,
};
std::string_view message_name(TransformMessage message);

inline constexpr std::uint32_t kOutputStreamProvidesSamples = 0x100;     // MFT_OUTPUT_STREAM_PROVIDES_SAMPLES
inline constexpr std::uint32_t kOutputStreamCanProvideSamples = 0x200;   // MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES

struct OutputStreamInfo {
  std::uint32_t flags = 0;
  std::uint32_t size = 0;  // cbSize
  std::uint32_t alignment = 0;
};

// MFT_OUTPUT_DATA_BUFFER of stream 0: the caller's sample (or null when the
// transform provides its own), and the events the transform hands back.
struct OutputDataBuffer {
  std::shared_ptr<Sample> sample;
  std::vector<MediaEvent> events;
  std::uint32_t status = 0;
};

// IMFTransform with the interfaces the encoder queries from it.
class Transform {
 public:
  virtual ~Transform() = default;
  // GetAttributes.
  virtual Result<Attributes*> attributes() = 0;
  // QueryInterface(ICodecAPI): null when the transform has none.
  virtual CodecApi* codec_api() = 0;
  // QueryInterface(IMFMediaEventGenerator): null for synchronous transforms.
  virtual EventGenerator* event_generator() = 0;
  // QueryInterface(IMFShutdown) then Shutdown; false when it has none.
  virtual bool shutdown() = 0;

  virtual Result<void> set_output_type(std::uint32_t stream, const MediaType& type) = 0;
  virtual Result<void> set_input_type(std::uint32_t stream, const MediaType& type) = 0;
  virtual Result<MediaType> get_output_current_type(std::uint32_t stream) = 0;
  virtual Result<MediaType> get_output_available_type(std::uint32_t stream, std::uint32_t index) = 0;
  virtual Result<OutputStreamInfo> get_output_stream_info(std::uint32_t stream) = 0;
  // ProcessMessage; `manager` only with SetD3dManager.
  virtual Result<void> process_message(TransformMessage message, DxgiDeviceManager* manager = nullptr) = 0;
  virtual Result<void> process_input(std::uint32_t stream, std::shared_ptr<Sample> sample, std::uint32_t flags) = 0;
  // ProcessOutput with one buffer for stream 0. kMfETransformNeedMoreInput
  // and kMfETransformStreamChange come back as errors with those codes.
  virtual Result<void> process_output(std::uint32_t flags, OutputDataBuffer& buffer) = 0;
};

// One enumerated encoder (IMFActivate). Releasing it releases the object.
class Activate {
 public:
  virtual ~Activate() = default;
  // MFT_FRIENDLY_NAME_Attribute as UTF-16, or none when missing.
  virtual std::optional<std::u16string> friendly_name() const = 0;
  // MFT_ENUM_ADAPTER_LUID, or none when missing.
  virtual std::optional<std::uint64_t> adapter_luid() const = 0;
  // ActivateObject(IMFTransform). A "successful" call without an object
  // comes back as a null pointer, which the caller treats as a failure.
  virtual Result<std::shared_ptr<Transform>> activate_object() = 0;
  // ShutdownObject: the transform made by activate_object shuts down.
  virtual void shutdown_object() = 0;
};

class MediaFoundation {
 public:
  virtual ~MediaFoundation() = default;

  // Loads mfplat.dll (fails "Media Foundation (mfplat.dll) is missing"),
  // joins the multithreaded apartment and runs MFStartup(MF_VERSION,
  // MFSTARTUP_LITE) (fails "MFStartup failed"). The load and the start-up
  // happen once per process; later calls repeat their answer. Safe from any thread.
  virtual Result<void> startup() = 0;

  // MFTEnumEx for hardware encoders of `subtype`, in Media Foundation's
  // sorted order, null entries left out. Fails with the HRESULT of MFTEnumEx.
  virtual Result<std::vector<std::unique_ptr<Activate>>> enum_hardware_encoders(std::uint32_t subtype) = 0;

  // The plan consulted by the object factories below, under the names
  // "MFCreateMediaType", "MFCreateSample", "MFCreateMemoryBuffer",
  // "MFCreateDXGISurfaceBuffer" and "MFCreateDXGIDeviceManager". An injected
  // kOk gives a null object, as a "successful" call that hands back nothing.
  virtual std::shared_ptr<gfx::FaultPlan> faults() { return nullptr; }

  Result<std::shared_ptr<MediaType>> create_media_type();
  Result<std::shared_ptr<Sample>> create_sample();
  Result<std::shared_ptr<MediaBuffer>> create_memory_buffer(std::uint32_t max_length);
  Result<std::shared_ptr<MediaBuffer>> create_dxgi_surface_buffer(std::shared_ptr<gfx::Texture2D> texture);
  Result<std::shared_ptr<DxgiDeviceManager>> create_dxgi_device_manager();
};

// This computer's Media Foundation, or the one a test installed. Safe from any thread.
MediaFoundation& media_foundation();

namespace testing {

// Makes media_foundation() return `replacement` while it lives. Not nestable.
class ScopedMediaFoundation {
 public:
  explicit ScopedMediaFoundation(MediaFoundation& replacement);
  ~ScopedMediaFoundation();
  ScopedMediaFoundation(const ScopedMediaFoundation&) = delete;
  ScopedMediaFoundation& operator=(const ScopedMediaFoundation&) = delete;
};

}  // namespace testing
}  // namespace corvane::platform::mf
