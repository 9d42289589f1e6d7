/*
 * Encodes BGRA frames through Media Foundation hardware encoders, giving at most one encoded frame
 * for each one put in. create_mf_encoder tries the listed encoders on the capture's own texture
 * first and then on frames from memory, and a candidate counts only once configure has got a test
 * encode through it. Both encode paths make an NV12 buffer, on the GPU or the CPU, and meet in
 * submit, which feeds the transform and leaves the result to collect_output and finish_frame. An
 * asynchronous transform is paced by two credit counters that wait_for_event fills; a synchronous
 * one is called straight through.
 */
#include "src/host/encoder/mf.h"

#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "base/log.h"
#include "platform/dpapi.h"
#include "src/host/capture/frame.h"
#include "src/host/encoder/color.h"

namespace corvane::host::encoder {

namespace mf = platform::mf;
namespace gfx = platform::gfx;

namespace {

constexpr gfx::HResult kEPointer = 0x80004003;

// A call that reported success but handed back nothing fails as that call.
template <class T>
Result<std::shared_ptr<T>> object_of(Result<std::shared_ptr<T>> made, std::string_view call) {
  if (!made) return std::unexpected(std::move(made.error()));
  // made holds a value here, so this tests the shared pointer inside it; later code can then
  // dereference twice without a null check.
  if (!*made) return std::unexpected(gfx::call_error(call, kEPointer));
  return made;
}

// A failed call's error under the call's name.
Error named(const Error& error, std::string_view call) { return error.context(std::string(call)); }

// The product is formed in 64 bits, where two 32-bit factors can't overflow, and then capped. The
// peak bitrate is computed as times 3, then halved: 2,000,000,000 bps is capped at 4,294,967,295
// and ends as 2,147,483,647 instead of wrapping to a small number.
std::uint32_t saturating_mul(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{a} * b, 0xFFFFFFFFu));
}

// Packs the high part into the upper 32 bits, so high 1 and low 2 give 0x100000002, the form in
// which an activation's adapter LUID is compared.
std::uint64_t luid_value(const gfx::Luid& luid) {
  return std::uint64_t{static_cast<std::uint32_t>(luid.high)} << 32 | luid.low;
}

// The used slots are printed as a bit mask: slot 1 marked and slot 1 used reads {marked: 1, used:
// 0b10}.
std::string report_text(const std::optional<LtrReport>& report) {
  if (!report) return "none";
  return fmt::format("{{marked: {}, used: {:#b}}}", report->marked ? std::to_string(*report->marked) : "none",
                     report->used);
}

// Only the sequence parameter set counts, type 33 in H.265 and 7 in H.264; a picture parameter set
// alone doesn't.
bool is_parameter_set(int type, Codec codec) { return codec == Codec::H265 ? type == 33 : type == 7; }

}  // namespace

namespace detail {

// Looks for the start code 00 00 01 and reads the type from the byte after it. The four-byte form
// 00 00 00 01 matches at its last three bytes. For H.264 the type is the low five bits, so 0x65
// gives 5; for H.265 it is the six bits above the lowest, so 0x26 gives 19. A start code with no
// byte after it is ignored, and data under four bytes gives an empty list.
std::vector<int> nal_types(std::span<const std::uint8_t> data, Codec codec) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      const std::uint8_t header = data[i + 3];
      types.push_back(codec == Codec::H265 ? (header >> 1) & 0x3f : header & 0x1f);
      // Together with the loop's own step this moves on to the header byte, past the start code.
      i += 2;
    }
  }
  return types;
}

// H.264 has one keyframe type, the IDR slice 5; H.265 has the random access range 16 to 21, which
// covers BLA, IDR and CRA pictures. Other codecs carry no NAL units, so for them finish_frame has
// only the sample's clean point flag to go by.
bool has_key_nal(std::span<const std::uint8_t> data, Codec codec) {
  if (codec != Codec::H264 && codec != Codec::H265) return false;
  for (int type : nal_types(data, codec)) {
    if (codec == Codec::H264 && type == 5) return true;
    if (codec == Codec::H265 && type >= 16 && type <= 21) return true;
  }
  return false;
}

// A missing name gets the general text, while a name that can't be converted to UTF-8 becomes
// empty.
std::string friendly_name_text(const std::optional<std::u16string>& name) {
  if (!name) return "Media Foundation encoder";
  return utf16_to_utf8_strict(*name).value_or("");
}

// The low 16 bits hold the slot just marked, with 0xFFFF for none, and the high 16 bits are a mask
// of the slots used. 0x00020001 means slot 1 marked and slot 1 used; 0x0002FFFF means slot 1 used
// and nothing marked.
LtrReport ltr_report(std::uint32_t info) {
  LtrReport report;
  if ((info & 0xFFFF) != 0xFFFF) report.marked = static_cast<std::uint8_t>(info & 0xFF);
  report.used = static_cast<std::uint16_t>(info >> 16);
  return report;
}

}  // namespace detail

// ---- GPU conversion ----------------------------------------------------------

Result<std::unique_ptr<GpuConversion>> GpuConversion::create(mf::MediaFoundation& mf,
                                                             const capture::FrameTexture& frame, std::uint32_t width,
                                                             std::uint32_t height, std::uint8_t fps) {
  // The video device, context, textures and device manager all come from the capture's device,
  // because Direct3D 11 objects can't be mixed between devices.
  const auto& device = frame.gpu->device;
  std::unique_ptr<GpuConversion> c(new GpuConversion());
  auto video_device = gfx::query_video_device(device);
  if (!video_device) return std::unexpected(std::move(video_device.error()));
  auto video_context = gfx::query_video_context(device);
  if (!video_context) return std::unexpected(std::move(video_context.error()));
  c->video_device_ = std::move(*video_device);
  c->video_context_ = std::move(*video_context);

  // Rotations 1 and 3 swap the sides: a 1080 × 1920 texture with rotation 1 counts as 1920 × 1080
  // when compared with the encoding size.
  const bool quarter = frame.rotation == 1 || frame.rotation == 3;
  const std::uint32_t sw = quarter ? frame.height : frame.width;  // in output orientation
  const std::uint32_t sh = quarter ? frame.width : frame.height;
  // A rate of 0 would describe a stream of 0/1 frames per second, so it is raised to 1.
  const std::uint32_t rate = fps == 0 ? 1 : fps;
  const gfx::VideoContentDesc content{.progressive = true,
                                      .input_rate_num = rate,
                                      .input_rate_den = 1,
                                      .input_width = frame.width,
                                      .input_height = frame.height,
                                      .output_rate_num = rate,
                                      .output_rate_den = 1,
                                      .output_width = width,
                                      .output_height = height,
                                      .usage = gfx::VideoUsage::OptimalQuality};
  auto enumerator = object_of(c->video_device_->create_enumerator(content), "CreateVideoProcessorEnumerator");
  if (!enumerator) return std::unexpected(std::move(enumerator.error()));
  c->enumerator_ = *enumerator;

  auto bgra = c->enumerator_->check_format(gfx::Format::B8G8R8A8Unorm);
  if (!bgra || (*bgra & gfx::kFormatSupportInput) == 0) return fail("the video processor can't read BGRA");
  auto nv12 = c->enumerator_->check_format(gfx::Format::Nv12);
  if (!nv12 || (*nv12 & gfx::kFormatSupportOutput) == 0) return fail("the video processor can't write NV12");
  // Rotation support is asked for only when the frame needs it, so a processor without it still
  // serves upright captures.
  if (frame.rotation != 0) {
    auto caps = c->enumerator_->caps();
    if (!caps || (caps->feature_caps & gfx::kFeatureCapsRotation) == 0) return fail("the video processor can't rotate");
  }
  auto processor = object_of(c->video_device_->create_processor(*c->enumerator_, 0), "CreateVideoProcessor");
  if (!processor) return std::unexpected(std::move(processor.error()));
  c->processor_ = *processor;
  gfx::VideoProcessor& p = *c->processor_;
  p.stream_progressive = true;
  // Turns off the driver's automatic picture enhancements, which could alter the captured pixels.
  p.auto_processing = false;

  // A source at most one pixel larger each way is cut to the encoding size
  // rather than scaled, so an odd row or column costs no filtering.
  const bool crop = sw >= width && sh >= height && sw - width < 2 && sh - height < 2;
  // The size comparisons come before the subtractions so that the unsigned differences can't wrap.
  // 1921 × 1081 is cut to 1920 × 1080, while 1922 × 1080 is two columns too wide and gets scaled.
  if (crop) {
    // The source rectangle lies in the texture's own axes, before rotation, so a quarter turn
    // swaps the sides here: 1920 × 1080 output reads 1080 × 1920.
    p.source_rect = gfx::Rect{0, 0, std::int32_t(quarter ? height : width), std::int32_t(quarter ? width : height)};
  } else {
    p.source_rect = gfx::Rect{0, 0, std::int32_t(frame.width), std::int32_t(frame.height)};
  }
  p.dest_rect = gfx::Rect{0, 0, std::int32_t(width), std::int32_t(height)};
  p.target_rect = p.dest_rect;
  // The number is cast as it stands, so the frame's rotation has to keep the same numbering as
  // VideoRotation.
  if (frame.rotation != 0) p.rotation = static_cast<gfx::VideoRotation>(frame.rotation);
  // Both branches ask for BT.709 in the 16 to 235 range, the newer interface by colour space and
  // the older one by flags. This has to agree with what set_colour in MfEncoder::configure
  // declares, or decoded colours will be off.
  if (c->video_context_->has_context1()) {
    p.stream_space = gfx::ColorSpace::RgbFullG22NoneP709;
    p.output_space = gfx::ColorSpace::YcbcrStudioG22LeftP709;
  } else {
    p.stream_legacy = gfx::LegacyColorSpace{};
    p.output_legacy = gfx::LegacyColorSpace{.ycbcr_matrix_bt709 = true, .nominal_range = gfx::kNominalRange16To235};
  }

  // convert takes these textures in turn, so a new frame isn't drawn over the one the encoder was
  // given just before; a texture comes round again after three frames.
  for (int i = 0; i < 3; ++i) {
    gfx::TextureDesc desc{.width = width, .height = height, .format = gfx::Format::Nv12,
                          .usage = gfx::Usage::Default,
                          .bind = gfx::kBindRenderTarget | gfx::kBindVideoEncoder};
    auto texture = device->create_texture_2d(desc);
    if (!texture) {
      // If the device refuses the encoder binding, the texture is tried again as a plain render
      // target, which is what the video processor's output view needs.
      desc.bind = gfx::kBindRenderTarget;
      texture = device->create_texture_2d(desc);
      if (!texture) return std::unexpected(named(texture.error(), "CreateTexture2D(NV12)"));
    }
    if (!*texture) return fail("the NV12 texture is null");
    auto view = c->video_device_->create_output_view(*texture);
    if (!view) return std::unexpected(named(view.error(), "CreateVideoProcessorOutputView"));
    if (!*view) return fail("the output view is null");
    c->entries_.push_back(Entry{*texture, *view});
  }

  auto manager = mf.create_dxgi_device_manager();
  if (!manager) return std::unexpected(named(manager.error(), "MFCreateDXGIDeviceManager"));
  if (!*manager) return fail("the device manager is null");
  // The manager lends this device to the encoder: configure passes it on with SetD3dManager, so it
  // must hold the device by then. ResetDevice accepts only the manager's own token.
  if (auto reset = (*manager)->reset_device(device, (*manager)->reset_token()); !reset) {
    return std::unexpected(named(reset.error(), "IMFDXGIDeviceManager::ResetDevice"));
  }
  c->manager_ = *manager;
  c->device_id_ = frame.gpu->id;
  return c;
}

Result<std::shared_ptr<mf::MediaBuffer>> GpuConversion::convert(mf::MediaFoundation& mf,
                                                                const capture::FrameTexture& frame) {
  // The views and the processor belong to one device, so a frame from another, as after the
  // capture was recreated, is refused before any call is made with it.
  if (!frame.gpu || frame.gpu->id != device_id_) return fail("{}", kOtherCaptureDevice);
  Entry& entry = entries_[next_];
  // The index runs 0, 1, 2, 0 and moves on even if a later step fails.
  next_ = (next_ + 1) % entries_.size();
  auto input = object_of(video_device_->create_input_view(frame.texture), "CreateVideoProcessorInputView");
  if (!input) return std::unexpected(std::move(input.error()));
  if (auto blt = video_context_->blt(*processor_, *entry.view, **input); !blt) {
    return std::unexpected(std::move(blt.error()));
  }
  auto buffer = object_of(mf.create_dxgi_surface_buffer(entry.texture), "MFCreateDXGISurfaceBuffer");
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  // The media buffer's current length has to be set for its content to count as valid data. If the
  // full length can't be read the buffer is passed on as it is, but a failure to set the length is
  // an error.
  if (auto length = (*buffer)->contiguous_length(); length && *length) {
    if (auto set = (*buffer)->set_current_length(**length); !set) return std::unexpected(std::move(set.error()));
  }
  return buffer;
}

// ---- activation ---------------------------------------------------------------

// Tries the enumerated encoders of one codec in one mode, in order.
class MfActivation {
 public:
  MfActivation(mf::MediaFoundation& mf, Clock& clock, Codec codec, std::uint32_t width, std::uint32_t height,
               std::uint8_t fps, std::uint32_t kbps)
      : mf_(mf), clock_(clock), codec_(codec), width_(width), height_(height), fps_(fps), kbps_(kbps) {}

  // A non-null gpu_frame selects texture mode and must carry a texture with its GPU; null selects
  // memory mode. The first encoder that passes configure wins, and if none does the last
  // candidate's error is returned.
  Result<std::unique_ptr<MfEncoder>> run(const capture::CapturedFrame* gpu_frame) {
    auto listed = mf_.enum_hardware_encoders(codec_subtype(codec_));
    if (!listed || listed->empty()) return fail("{}", kNoHardwareEncoder);
    std::optional<Error> last;
    for (auto& activate : *listed) {
      const std::string name = detail::friendly_name_text(activate->friendly_name());
      std::unique_ptr<GpuConversion> conversion;
      if (gpu_frame != nullptr) {
        const capture::FrameTexture& texture = *gpu_frame->texture;
        // An encoder on another adapter can't take this device's textures. One that doesn't report
        // its adapter is still tried, and configure decides.
        if (auto luid = activate->adapter_luid(); luid && *luid != luid_value(texture.gpu->luid)) {
          last = Error(fmt::format("{} is on another GPU", name));
          continue;
        }
        auto made = GpuConversion::create(mf_, texture, width_, height_, fps_);
        // Ends the whole run rather than skipping to the next candidate: the conversion depends on
        // the frame, size and rate but not on the encoder, so the next one would meet the same
        // failure.
        if (!made) return std::unexpected(std::move(made.error()).context(std::string(kGpuCantConvert)));
        conversion = std::move(*made);
      }
      EncoderInfo info{.codec = codec_, .name = name, .hardware = true, .width = width_, .height = height_};
      std::unique_ptr<MfEncoder> encoder(new MfEncoder(mf_, clock_, std::move(info), fps_, kbps_));
      // Has to be set before configure, which tells texture mode from memory mode by this pointer.
      encoder->conversion_ = std::move(conversion);
      encoder->activate_ = std::move(activate);
      if (auto configured = encoder->configure(gpu_frame); !configured) {
        // After a failed configure streaming_ is false and the destructor does nothing, so the
        // activated object is shut down here.
        encoder->activate_->shutdown_object();
        last = std::move(configured.error()).context(name);
        continue;
      }
      return encoder;
    }
    // last is set by now: the list wasn't empty, and each pass that didn't return stored an error.
    return std::unexpected(std::move(*last));
  }

 private:
  mf::MediaFoundation& mf_;
  Clock& clock_;
  Codec codec_;
  std::uint32_t width_, height_;
  std::uint8_t fps_;
  std::uint32_t kbps_;
};

Result<std::unique_ptr<VideoEncoder>> create_mf_encoder(Codec codec, std::uint32_t width, std::uint32_t height,
                                                        std::uint8_t fps, std::uint32_t kbps,
                                                        const capture::CapturedFrame* gpu_frame, Clock& clock) {
  mf::MediaFoundation& mf = mf::media_foundation();
  if (auto ready = mf.startup(); !ready) return std::unexpected(std::move(ready.error()));
  MfActivation activation(mf, clock, codec, width, height, fps, kbps);
  if (gpu_frame != nullptr && gpu_frame->texture && gpu_frame->texture->gpu) {
    auto made = activation.run(gpu_frame);
    if (made) return std::unique_ptr<VideoEncoder>(std::move(*made));
    // A machine that simply lists no hardware encoder is logged at debug level; other reasons for
    // losing the GPU path are warnings.
    log::get(kMfLogTarget)
        ->log(lists_no_hardware_encoder(made.error()) ? log::Level::debug : log::Level::warn,
              "GPU zero-copy unavailable, encoding frames from memory: {:#} codec={}", made.error(), codec_text(codec));
  }
  // Runs the enumeration afresh, since the first run moved its activations out of the list and
  // shut down those that failed.
  auto made = activation.run(nullptr);
  if (!made) return std::unexpected(std::move(made.error()));
  return std::unique_ptr<VideoEncoder>(std::move(*made));
}

// ---- the encoder --------------------------------------------------------------

MfEncoder::MfEncoder(mf::MediaFoundation& mf, Clock& clock, EncoderInfo info, std::uint8_t fps, std::uint32_t kbps)
    : mf_(mf), clock_(clock), info_(std::move(info)), kbps_(kbps), fps_(fps), created_(clock.now()) {}

// The transform hears that the stream and streaming have ended before it is shut down, and the
// activation goes last. Errors from the two messages are dropped, as a destructor has nobody to
// report them to.
MfEncoder::~MfEncoder() {
  if (!streaming_) return;  // a candidate that failed was shut down by its activation
  (void)transform_->process_message(mf::TransformMessage::NotifyEndOfStream);
  (void)transform_->process_message(mf::TransformMessage::NotifyEndStreaming);
  transform_->shutdown();
  activate_->shutdown_object();
}

// The order matters: unlock an asynchronous transform, hand over the Direct3D device, apply the
// codec settings, set the output type and then the input type, start streaming, and only then
// encode a test frame. conversion_ must already be set if textures are to be used, and gpu_frame
// must then be non-null.
Result<void> MfEncoder::configure(const capture::CapturedFrame* gpu_frame) {
  const std::uint32_t bps = bitrate_bps(kbps_);
  auto transform = object_of(activate_->activate_object(), "ActivateObject");
  if (!transform) return std::unexpected(named(transform.error(), "ActivateObject"));
  transform_ = *transform;
  auto attributes = transform_->attributes();
  if (!attributes || *attributes == nullptr) {
    return std::unexpected(attributes ? gfx::call_error("GetAttributes", kEPointer)
                                      : named(attributes.error(), "GetAttributes"));
  }
  mf::Attributes& attrs = **attributes;
  const bool async = attrs.get_uint32(mf::key::kTransformAsync).value_or(0) != 0;
  if (async) {
    // An asynchronous transform refuses most calls until its client unlocks it, so this comes
    // before the other setup.
    if (auto unlocked = attrs.set_uint32(mf::key::kTransformAsyncUnlock, 1); !unlocked) {
      return std::unexpected(named(unlocked.error(), "ASYNC_UNLOCK"));
    }
  }
  (void)attrs.set_uint32(mf::key::kLowLatency, 1);
  if (conversion_) {
    if (attrs.get_uint32(mf::key::kD3d11Aware).value_or(0) == 0) {
      return fail("the encoder can't take Direct3D 11 textures");
    }
    if (auto set = transform_->process_message(mf::TransformMessage::SetD3dManager, &conversion_->manager()); !set) {
      return std::unexpected(named(set.error(), "MFT_MESSAGE_SET_D3D_MANAGER"));
    }
  }

  codec_api_ = transform_->codec_api();
  // Most settings here are requests whose refusal is ignored, so an encoder lacking one still
  // runs. The peak rate is one and a half times the mean, 15 Mbit/s for 10. The GOP is ten minutes
  // long, 36,000 frames at 60 fps, which leaves keyframes mainly to the requests made in submit.
  if (codec_api_ != nullptr) {
    namespace api = mf::codecapi;
    (void)codec_api_->set_value(api::kLowLatencyMode, mf::Variant::boolean(true));
    // Constant bitrate is the fallback for encoders that refuse the low-delay variable mode.
    if (!codec_api_->set_value(api::kRateControlMode, mf::Variant::ui4(api::kRateControlLowDelayVbr))) {
      (void)codec_api_->set_value(api::kRateControlMode, mf::Variant::ui4(api::kRateControlCbr));
    }
    (void)codec_api_->set_value(api::kMeanBitRate, mf::Variant::ui4(bps));
    (void)codec_api_->set_value(api::kMaxBitRate, mf::Variant::ui4(saturating_mul(bps, 3) / 2));
    (void)codec_api_->set_value(api::kBPictureCount, mf::Variant::ui4(0));
    (void)codec_api_->set_value(api::kGopSize, mf::Variant::ui4(std::uint32_t{fps_} * 600));
    (void)codec_api_->set_value(api::kQualityVsSpeed, mf::Variant::ui4(60));
    const bool ltr_codec =
        info_.codec == Codec::H264 || (info_.codec == Codec::AV1 && info_.name.find("NVIDIA") != std::string::npos);
    // Accepting the setting doesn't prove that the encoder acts on it, so the two slots are
    // provisional until check_ltr has run.
    if (ltr_codec && codec_api_->set_value(api::kLtrBufferControl, mf::Variant::ui4(0x10002))) ltr_slots_ = 2;
    if (info_.codec == Codec::H264) (void)codec_api_->set_value(api::kCabacEnable, mf::Variant::boolean(true));
  }

  // Output type: the required attributes fail the encoder, the colour ones
  // are hints a driver may refuse.
  auto output = object_of(mf_.create_media_type(), "MFCreateMediaType");
  if (!output) return std::unexpected(std::move(output.error()));
  mf::MediaType& out = **output;
  const std::uint64_t frame_size = mf::pack_pair(info_.width, info_.height);
  const std::uint64_t frame_rate = mf::pack_pair(fps_, 1);
  // The attributes that input and output must agree on; they are set through one helper so that
  // the two types can't drift apart.
  auto set_common = [&](mf::MediaType& type) -> Result<void> {
    if (auto r = type.set_uint64(mf::key::kFrameSize, frame_size); !r) return r;
    if (auto r = type.set_uint64(mf::key::kFrameRate, frame_rate); !r) return r;
    if (auto r = type.set_uint64(mf::key::kPixelAspectRatio, mf::pack_pair(1, 1)); !r) return r;
    return type.set_uint32(mf::key::kInterlaceMode, mf::kInterlaceProgressive);
  };
  auto set_colour = [](mf::MediaType& type) {
    (void)type.set_uint32(mf::key::kVideoPrimaries, mf::kPrimariesBt709);
    (void)type.set_uint32(mf::key::kYuvMatrix, mf::kMatrixBt709);
    (void)type.set_uint32(mf::key::kNominalRange, mf::kNominalRange16To235);
    (void)type.set_uint32(mf::key::kTransferFunction, mf::kTransferFunc709);
  };
  if (auto r = out.set_guid(mf::key::kMajorType, mf::kMajorTypeVideo); !r) return r;
  if (auto r = out.set_guid(mf::key::kSubtype, codec_subtype(info_.codec)); !r) return r;
  if (auto r = out.set_uint32(mf::key::kAvgBitrate, bps); !r) return r;
  if (auto r = set_common(out); !r) return r;
  set_colour(out);
  if (info_.codec == Codec::H264) {
    if (auto r = out.set_uint32(mf::key::kMpeg2Profile, mf::kProfileH264High); !r) return r;
  } else if (info_.codec == Codec::H265) {
    if (auto r = out.set_uint32(mf::key::kMpeg2Profile, mf::kProfileH265Main8); !r) return r;
  }
  // Media Foundation encoders want the output type first, as the input types they accept depend on
  // it.
  if (auto set = transform_->set_output_type(0, out); !set) return std::unexpected(named(set.error(), "SetOutputType"));

  auto input = object_of(mf_.create_media_type(), "MFCreateMediaType");
  if (!input) return std::unexpected(std::move(input.error()));
  mf::MediaType& in = **input;
  if (auto r = in.set_guid(mf::key::kMajorType, mf::kMajorTypeVideo); !r) return r;
  if (auto r = in.set_guid(mf::key::kSubtype, mf::kSubtypeNv12); !r) return r;
  if (auto r = set_common(in); !r) return r;
  // One byte per luma pixel and no padding, which matches the tightly packed buffer that
  // encode_memory fills.
  if (auto r = in.set_uint32(mf::key::kDefaultStride, info_.width); !r) return r;
  set_colour(in);
  if (auto set = transform_->set_input_type(0, in); !set) return std::unexpected(named(set.error(), "SetInputType(NV12)"));

  if (auto read = refresh_sequence_header(); !read) return read;
  auto stream = transform_->get_output_stream_info(0);
  if (!stream) return std::unexpected(std::move(stream.error()));
  // A transform may state a size too small or zero, so the size of a raw NV12 frame is the floor:
  // 3,110,400 bytes for 1920 × 1080.
  output_size_ = std::max(stream->size, info_.width * info_.height * 3 / 2);
  // Either flag means the transform can bring its own output samples, and collect_output then
  // passes it an empty buffer.
  transform_allocates_ = (stream->flags & (mf::kOutputStreamProvidesSamples | mf::kOutputStreamCanProvideSamples)) != 0;
  for (auto message : {mf::TransformMessage::CommandFlush, mf::TransformMessage::NotifyBeginStreaming,
                       mf::TransformMessage::NotifyStartOfStream}) {
    if (auto sent = transform_->process_message(message); !sent) return sent;
  }
  if (async) {
    // events_ stays null for a synchronous transform, and that is how submit and collect_output
    // tell the two kinds apart.
    events_ = transform_->event_generator();
    if (events_ == nullptr) return fail("the asynchronous encoder has no event generator");
  }
  streaming_ = true;

  // A test encode of a keyframe: all-zero pixels, or the capture's own frame.
  std::vector<std::uint8_t> zeros;
  if (!conversion_) zeros.assign(std::size_t{info_.width} * info_.height * 4, 0);
  auto test = conversion_ ? encode_texture(*gpu_frame, true) : encode_memory(zeros, true);
  // Only an error fails the candidate; an encode that returns no frame yet still passes.
  if (!test) {
    // Cleared so that the destructor leaves the shutdown to MfActivation::run, which does it for a
    // failed candidate.
    streaming_ = false;
    return std::unexpected(std::move(test.error()).context("test encode failed"));
  }
  if (ltr_slots_ == 2) check_ltr(gpu_frame, zeros);
  return {};
}

// Encodes two more frames, one that marks slot 1 and one that refers to it, and expects the
// reports to say marked 1 and used 0b10. Both are sent as non-keyframes because submit ignores
// these actions on keyframes. Anything else, a failed encode included, turns the feature off but
// keeps the encoder.
void MfEncoder::check_ltr(const capture::CapturedFrame* gpu_frame, std::span<const std::uint8_t> test_frame) {
  constexpr std::uint8_t kSlot = 1;
  auto encode = [&](LtrAction action) -> std::optional<LtrReport> {
    set_ltr_action(action);
    auto r = conversion_ ? encode_texture(*gpu_frame, false) : encode_memory(test_frame, false);
    // An error and a missing frame are treated alike: there is no report to trust.
    if (!r || !*r) return std::nullopt;
    return (*r)->ltr;
  };
  const auto marked = encode(LtrAction{.mark = true, .mark_slot = kSlot});
  const auto used = encode(LtrAction{.reference = true, .reference_slot = kSlot});
  if (marked && marked->marked == kSlot && used && used->used == (1u << kSlot)) return;
  log::get(kMfLogTarget)->info(
      "the encoder doesn't follow long-term reference frame controls, not using them encoder={} marked={} used={}",
      info_.name, report_text(marked), report_text(used));
  // With no slots, submit leaves out the long-term reference controls.
  ltr_slots_ = 0;
}

void MfEncoder::set_bitrate(std::uint32_t kbps) {
  if (kbps == kbps_) return;
  kbps_ = kbps;
  if (codec_api_ == nullptr) return;
  const std::uint32_t bps = bitrate_bps(kbps);
  (void)codec_api_->set_value(mf::codecapi::kMeanBitRate, mf::Variant::ui4(bps));
  (void)codec_api_->set_value(mf::codecapi::kMaxBitRate, mf::Variant::ui4(saturating_mul(bps, 3) / 2));
}

EncodeResult MfEncoder::encode_memory(std::span<const std::uint8_t> bgra, bool keyframe) {
  if (conversion_) return fail("{}", kTakesTextures);
  // NV12 takes one byte per pixel for luma and half as much for chroma: 1280 × 720 needs 921,600 +
  // 460,800 = 1,382,400 bytes.
  const std::uint32_t n = info_.width * info_.height;
  auto buffer = object_of(mf_.create_memory_buffer(n + n / 2), "MFCreateMemoryBuffer");
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  auto bytes = (*buffer)->lock();
  if (!bytes) return std::unexpected(named(bytes.error(), "Lock"));
  auto converted = bgra_to_nv12(bgra, info_.width, info_.height, *bytes);
  (*buffer)->unlock();
  // Checked only after the unlock, so a failed conversion doesn't leave the buffer locked.
  if (!converted) return std::unexpected(std::move(converted.error()).context("color conversion failed"));
  if (auto set = (*buffer)->set_current_length(n + n / 2); !set) return std::unexpected(std::move(set.error()));
  return submit(std::move(*buffer), keyframe);
}

EncodeResult MfEncoder::encode_texture(const capture::CapturedFrame& frame, bool keyframe) {
  if (!conversion_) return fail("{}", kTakesMemory);
  if (!frame.texture) return fail("{}", kOtherCaptureDevice);
  auto buffer = conversion_->convert(mf_, *frame.texture);
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  return submit(std::move(*buffer), keyframe);
}

// Stamps the buffer, applies the controls for this one frame, feeds the transform and waits for
// its output. An empty result without an error means a synchronous encoder wants more input first.
EncodeResult MfEncoder::submit(std::shared_ptr<mf::MediaBuffer> buffer, bool keyframe) {
  auto sample = object_of(mf_.create_sample(), "MFCreateSample");
  if (!sample) return std::unexpected(std::move(sample.error()));
  if (auto added = (*sample)->add_buffer(std::move(buffer)); !added) return std::unexpected(std::move(added.error()));
  // Sample times count units of 100 ns since the encoder was made, so 1.5 s is 15,000,000 and a
  // frame at 60 fps lasts 166,666. A clock reading before the start is held at 0.
  const auto since = clock_.now() - created_;
  (*sample)->set_time(since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
  (*sample)->set_duration(10'000'000 / std::max<std::int64_t>(fps_, 1));

  const LtrAction action = pending_ltr_.value_or(LtrAction{});
  // Cleared before anything can fail, so an action applies to this frame or to none and can't leak
  // into a later one.
  pending_ltr_.reset();
  if (codec_api_ != nullptr) {
    namespace api = mf::codecapi;
    // A keyframe refers to no earlier picture, so a pending long-term action is dropped here.
    if (keyframe) {
      (void)codec_api_->set_value(api::kForceKeyFrame, mf::Variant::ui4(1));
    } else if (ltr_slots_ != 0) {
      if (action.reference) {
        // The low 16 bits are a mask with one bit per slot, and slot 1 gives 0x10002. The & 15
        // keeps the shift inside that mask.
        const std::uint32_t value = 0x10000u | (1u << (action.reference_slot & 15));
        // A refusal is an error here, unlike in configure: the frame would otherwise be encoded
        // against a reference the caller didn't choose.
        if (auto set = codec_api_->set_value(api::kUseLtrFrame, mf::Variant::ui4(value)); !set) {
          return std::unexpected(named(set.error(), api::kUseLtrFrame));
        }
      }
      if (action.mark) {
        if (auto set = codec_api_->set_value(api::kMarkLtrFrame, mf::Variant::ui4(action.mark_slot)); !set) {
          return std::unexpected(named(set.error(), api::kMarkLtrFrame));
        }
      }
    }
  }

  if (events_ == nullptr) {
    if (auto in = transform_->process_input(0, *sample, 0); !in) return std::unexpected(named(in.error(), "ProcessInput"));
    return collect_output();
  }
  // One deadline covers both the wait for input and the wait for output.
  const Clock::time_point deadline = clock_.now() + kResponseDeadline;
  // An asynchronous transform may be fed only after it has asked for input. Requests that arrived
  // during earlier calls are still counted, so often there is no wait at all.
  while (input_credits_ == 0) {
    if (auto waited = wait_for_event(deadline); !waited) return std::unexpected(std::move(waited.error()));
  }
  if (auto in = transform_->process_input(0, *sample, 0); !in) return std::unexpected(named(in.error(), "ProcessInput"));
  --input_credits_;
  while (true) {
    if (output_credits_ > 0) {
      --output_credits_;
      auto out = collect_output();
      // Returns on an error or a frame. An empty result, as after a format change, uses up its
      // credit and the loop waits for the next output event.
      if (!out || *out) return out;
      continue;
    }
    if (auto waited = wait_for_event(deadline); !waited) return std::unexpected(std::move(waited.error()));
  }
}

// Handles one queued event or sleeps for one poll interval. Success doesn't mean a credit arrived,
// so callers loop and check their counter. The deadline is looked at only when the queue is empty,
// so events already waiting are still taken after it.
Result<void> MfEncoder::wait_for_event(Clock::time_point deadline) {
  auto event = events_->get_event_no_wait();
  if (!event) {
    if (gfx::hresult_of(event.error()) == mf::kMfENoEventsAvailable) {
      if (clock_.now() >= deadline) return fail("{}", kNoResponse);
      clock_.wait_for(kEventPoll, {});
      return {};
    }
    return std::unexpected(named(event.error(), "GetEvent"));
  }
  switch (event->type) {
    case mf::kEventTransformNeedInput: ++input_credits_; break;
    case mf::kEventTransformHaveOutput: ++output_credits_; break;
    // Other events matter only if they carry a failed status.
    default:
      if (mf::failed(event->status)) {
        return std::unexpected(platform::hresult_error(event->status).context("the hardware encoder reported an error"));
      }
      break;
  }
  return {};
}

// Keeps the parameter sets that finish_frame may need. The header belongs to the current output
// type, so it is read again whenever that type changes; a type without one leaves it empty.
Result<void> MfEncoder::refresh_sequence_header() {
  auto current = transform_->get_output_current_type(0);
  if (!current) return std::unexpected(std::move(current.error()));
  sequence_header_ = current->get_blob(mf::key::kSequenceHeader).value_or(std::vector<std::uint8_t>{});
  return {};
}

EncodeResult MfEncoder::collect_output() {
  // Two format changes in a row are followed by another try and the third gives up, so a
  // synchronous transform can't hold the loop for ever.
  for (int changes = 0;;) {
    mf::OutputDataBuffer buffer;
    if (!transform_allocates_) {
      auto sample = object_of(mf_.create_sample(), "MFCreateSample");
      if (!sample) return std::unexpected(std::move(sample.error()));
      auto memory = object_of(mf_.create_memory_buffer(output_size_), "MFCreateMemoryBuffer");
      if (!memory) return std::unexpected(std::move(memory.error()));
      if (auto added = (*sample)->add_buffer(*memory); !added) return std::unexpected(std::move(added.error()));
      buffer.sample = *sample;
    }
    auto processed = transform_->process_output(0, buffer);
    // Comes before the error check so that events attached by a failed call are dropped too.
    buffer.events.clear();
    if (!processed) {
      const auto hr = gfx::hresult_of(processed.error());
      if (hr == mf::kMfETransformNeedMoreInput) return std::nullopt;
      if (hr != mf::kMfETransformStreamChange) return std::unexpected(named(processed.error(), "ProcessOutput"));
      // A stream change makes the old output type invalid; the transform's first offer is taken in
      // its place before output can go on.
      auto available = transform_->get_output_available_type(0, 0);
      if (!available) return std::unexpected(std::move(available.error()));
      if (auto set = transform_->set_output_type(0, *available); !set) {
        return std::unexpected(named(set.error(), "SetOutputType"));
      }
      if (auto read = refresh_sequence_header(); !read) return std::unexpected(std::move(read.error()));
      if (events_ != nullptr) return std::nullopt;  // the next METransformHaveOutput brings the frame
      if (++changes >= 3) return fail("{}", kKeepsChangingFormat);
      continue;
    }
    if (!buffer.sample) return std::nullopt;
    // A sample can consist of several buffers; this joins them so that one lock covers the whole
    // frame.
    auto contiguous = buffer.sample->convert_to_contiguous_buffer();
    if (!contiguous) return std::unexpected(std::move(contiguous.error()));
    auto bytes = (*contiguous)->lock();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const std::size_t length = std::min<std::size_t>((*contiguous)->current_length(), bytes->size());
    // Copied before the unlock, after which the locked bytes may no longer be read.
    std::vector<std::uint8_t> data(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(length));
    (*contiguous)->unlock();
    return finish_frame(std::move(data), *buffer.sample);
  }
}

EncodedFrame MfEncoder::finish_frame(std::vector<std::uint8_t> data, const mf::Sample& sample) const {
  EncodedFrame frame;
  const bool clean = sample.get_uint32(mf::key::kCleanPoint).value_or(0) != 0;
  // Either sign is enough, so a keyframe is recognised even if the driver doesn't set the clean
  // point flag.
  frame.keyframe = clean || detail::has_key_nal(data, info_.codec);
  if (auto info = sample.get_uint32(mf::key::kLtrFrameInfo)) frame.ltr = detail::ltr_report(*info);
  const bool annex_b = info_.codec == Codec::H264 || info_.codec == Codec::H265;
  // A decoder can start at a keyframe only if it has the parameter sets. Where the encoder left
  // them out of the data, the stored header is put in front; where a sequence parameter set is
  // already there, nothing is added.
  if (frame.keyframe && annex_b && !sequence_header_.empty()) {
    const auto types = detail::nal_types(data, info_.codec);
    const bool has_sps =
        std::any_of(types.begin(), types.end(), [&](int t) { return is_parameter_set(t, info_.codec); });
    if (!has_sps) data.insert(data.begin(), sequence_header_.begin(), sequence_header_.end());
  }
  frame.data = std::move(data);
  return frame;
}

}  // namespace corvane::host::encoder
