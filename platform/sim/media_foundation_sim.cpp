/*
 * Simulates Media Foundation hardware H.264 encoders, with OpenH264 producing real bitstreams
 * behind them. Enumeration turns each registered entry into an activation object, which builds a
 * transform on demand; the transform takes its types, encodes a sample in process_input and hands
 * the result out in process_output. The entry's script decides how the transform behaves:
 * synchronous or event-driven, who allocates output samples, when the stream format changes, and
 * how long-term reference requests are answered. What the client did is recorded in a log that
 * outlives the transform, and a shared fault plan can make calls fail.
 */
#include "platform/sim/media_foundation_sim.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include <wels/codec_api.h>

#include "platform/dpapi.h"

namespace corvane::platform::sim {

using mf::HResult;

// Shared by the simulator and its activation objects, which lock the mutex to add a log or lower
// the held count. An activation object must therefore not be destroyed while its own thread holds
// this mutex.
struct SimMediaFoundation::State {
  mutable std::mutex mutex;
  std::map<std::uint32_t, std::vector<SimEncoderEntry>> encoders;
  std::map<std::uint32_t, int> enumerations;
  std::optional<std::string> startup_failure;
  std::optional<std::uint32_t> enumeration_failure;
  int held = 0;
  std::shared_ptr<gfx::FaultPlan> faults = std::make_shared<gfx::FaultPlan>();
  std::vector<std::shared_ptr<SimTransformLog>> logs;
};

std::optional<mf::Variant> SimTransformLog::codec_value(std::string_view property) const {
  // Searches from the newest entry back, so the last accepted value wins: after a property is set
  // to 2000000 and then 3000000, this returns 3000000.
  for (auto it = codec_api.rbegin(); it != codec_api.rend(); ++it) {
    if (it->first == property) return it->second;
  }
  return std::nullopt;
}

int SimTransformLog::codec_sets(std::string_view property) const {
  // Counts repeated sets of the same value too, but not refused ones, as the transform logs a
  // value only after its refusal checks.
  return static_cast<int>(std::count_if(codec_api.begin(), codec_api.end(),
                                        [&](const auto& p) { return p.first == property; }));
}

namespace {

constexpr HResult kEUnexpected = 0x8000FFFF;
constexpr HResult kMfEBufferTooSmall = 0xC00D36B1;
constexpr HResult kMfETransformAsyncLocked = 0xC00D6D77;

Error hr_error(HResult hr) { return hresult_error(hr); }

// OpenH264 behind the transform: NV12 in, Annex-B H.264 out.
class H264Core {
 public:
  ~H264Core() {
    // The encoder can exist without being initialized, when InitializeExt failed in start. It is
    // then only destroyed, not uninitialized.
    if (encoder_ == nullptr) return;
    if (initialized_) encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
  }

  Result<void> start(std::uint32_t width, std::uint32_t height, float fps, std::uint32_t bps) {
    // A repeated start succeeds without touching the encoder, which keeps the size, frame rate and
    // bitrate of the first one. Later bitrate changes go through set_bitrate.
    if (initialized_) return {};
    if (encoder_ == nullptr && (WelsCreateSVCEncoder(&encoder_) != 0 || encoder_ == nullptr)) {
      return std::unexpected(hr_error(gfx::kEFail));
    }
    int quiet = WELS_LOG_QUIET;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt p{};
    encoder_->GetDefaultParams(&p);
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = static_cast<int>(width);
    p.iPicHeight = static_cast<int>(height);
    // The API takes a signed int, and a uint32 can reach 4294967295, which would turn negative in
    // the cast; the cap at 2000000000 still fits.
    p.iTargetBitrate = static_cast<int>(std::min<std::uint32_t>(bps, 2'000'000'000u));
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = fps;
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    // With no intra period, no key frame comes due by frame count; a client that wants one asks
    // for it, which reaches ForceIntraFrame in encode.
    p.uiIntraPeriod = 0;
    // Constant ids keep later pictures matched to the parameter sets that the transform reads once
    // after start and publishes as the sequence header.
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bEnableFrameSkip = false;
    p.iMultipleThreadIdc = 1;
    p.sSpatialLayers[0].iVideoWidth = p.iPicWidth;
    p.sSpatialLayers[0].iVideoHeight = p.iPicHeight;
    p.sSpatialLayers[0].fFrameRate = fps;
    p.sSpatialLayers[0].iSpatialBitrate = p.iTargetBitrate;
    p.sSpatialLayers[0].iMaxSpatialBitrate = p.iTargetBitrate;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    // These fields put the range and colour description into the SPS, so a decoder can read them
    // from the stream.
    p.sSpatialLayers[0].bVideoSignalTypePresent = true;
    p.sSpatialLayers[0].bFullRange = false;
    p.sSpatialLayers[0].bColorDescriptionPresent = true;
    p.sSpatialLayers[0].uiColorPrimaries = 1;
    p.sSpatialLayers[0].uiTransferCharacteristics = 1;
    p.sSpatialLayers[0].uiColorMatrix = 1;
    if (encoder_->InitializeExt(&p) != 0) return std::unexpected(hr_error(mf::kMfEHwMftFailedStartStreaming));
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    int format = videoFormatI420;
    encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    width_ = width, height_ = height;
    y_.resize(std::size_t{width} * height);
    // Chroma is halved both ways: 1920x1080 gives 2073600 luma bytes and 960 * 540 = 518400 bytes
    // for each chroma plane.
    u_.resize(std::size_t{width / 2} * (height / 2));
    v_.resize(u_.size());
    initialized_ = true;
    return {};
  }
  bool started() const { return initialized_; }

  void set_bitrate(std::uint32_t bps) {
    // Before start there is nothing to change; the transform keeps the rate in bps_ and passes it
    // to start.
    if (!initialized_) return;
    SBitrateInfo rate{};
    rate.iLayer = SPATIAL_LAYER_ALL;
    rate.iBitrate = static_cast<int>(std::min<std::uint32_t>(bps, 2'000'000'000u));
    encoder_->SetOption(ENCODER_OPTION_BITRATE, &rate);
  }

  // SPS and PPS with their start codes.
  std::vector<std::uint8_t> parameter_sets() {
    SFrameBSInfo out{};
    if (encoder_->EncodeParameterSets(&out) != 0) return {};
    return joined(out);
  }

  // Encodes one NV12 picture; empty when OpenH264 skipped it.
  Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> nv12, bool keyframe, bool& was_key) {
    const std::size_t n = std::size_t{width_} * height_;
    // NV12 is expected tightly packed, with rows exactly width_ bytes long and chroma right after
    // luma. At 1920x1080 that is 2073600 + 1036800 = 3110400 bytes; fewer are refused, and extra
    // bytes at the end are ignored.
    if (nv12.size() < n + n / 2) return std::unexpected(hr_error(gfx::kEInvalidArg));
    std::memcpy(y_.data(), nv12.data(), n);
    const std::uint8_t* uv = nv12.data() + n;
    // OpenH264 is fed planar I420, so the interleaved chroma pairs are split: bytes 0 and 1 become
    // u_[0] and v_[0], bytes 2 and 3 become u_[1] and v_[1].
    for (std::size_t i = 0; i < u_.size(); ++i) u_[i] = uv[2 * i], v_[i] = uv[2 * i + 1];
    if (keyframe) encoder_->ForceIntraFrame(true);
    SSourcePicture src{};
    src.iColorFormat = videoFormatI420;
    src.iPicWidth = static_cast<int>(width_);
    src.iPicHeight = static_cast<int>(height_);
    src.iStride[0] = static_cast<int>(width_);
    src.iStride[1] = src.iStride[2] = static_cast<int>(width_ / 2);
    src.pData[0] = y_.data();
    src.pData[1] = u_.data();
    src.pData[2] = v_.data();
    // A plain picture count, not the sample's time; the transform carries the real time and
    // duration beside the data in PendingOutput.
    src.uiTimeStamp = timestamp_++;
    SFrameBSInfo out{};
    if (encoder_->EncodeFrame(&src, &out) != cmResultSuccess) return std::unexpected(hr_error(gfx::kEFail));
    was_key = out.eFrameType == videoFrameTypeIDR || out.eFrameType == videoFrameTypeI;
    if (out.eFrameType == videoFrameTypeSkip || out.eFrameType == videoFrameTypeInvalid) return std::vector<std::uint8_t>{};
    return joined(out);
  }

 private:
  static std::vector<std::uint8_t> joined(const SFrameBSInfo& out) {
    std::vector<std::uint8_t> data;
    for (int layer = 0; layer < out.iLayerNum; ++layer) {
      const SLayerBSInfo& info = out.sLayerInfo[layer];
      std::size_t size = 0;
      // The NAL units of a layer lie back to back in pBsBuf, so their summed lengths give one
      // block to copy: lengths 15, 8 and 1000 copy 1023 bytes.
      for (int nal = 0; nal < info.iNalCount; ++nal) size += static_cast<std::size_t>(info.pNalLengthInByte[nal]);
      data.insert(data.end(), info.pBsBuf, info.pBsBuf + size);
    }
    return data;
  }

  ISVCEncoder* encoder_ = nullptr;
  bool initialized_ = false;
  std::uint32_t width_ = 0, height_ = 0;
  long long timestamp_ = 0;
  std::vector<std::uint8_t> y_, u_, v_;
};

// Removes the SPS (7) and PPS (8) NAL units from an Annex-B stream.
std::vector<std::uint8_t> without_parameter_sets(const std::vector<std::uint8_t>& data) {
  // First collects where each NAL unit begins, then copies the wanted ones whole, start code
  // included. Bytes before the first start code are dropped, and input without a start code gives
  // an empty result.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 2 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      // A zero before the three-byte code belongs to a four-byte one, so the unit begins there.
      // For 00 00 00 01 67 the match is at index 1 and the recorded start is 0; otherwise that
      // zero would be left at the end of the previous unit.
      starts.push_back(i > 0 && data[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  std::vector<std::uint8_t> out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t begin = starts[k], end = k + 1 < starts.size() ? starts[k + 1] : data.size();
    // Walks over the zeros to the 01 byte of the start code. The loop ends because each recorded
    // start is followed by such a byte.
    std::size_t header = begin;
    while (data[header] == 0) ++header;
    // The low five bits of the byte after the start code are the type: 0x67 gives 7 and is
    // dropped, 0x65 gives 5 and is kept. A start code at the very end has no such byte and counts
    // as type 0.
    const int type = header + 1 < data.size() ? (data[header + 1] & 0x1f) : 0;
    if (type == 7 || type == 8) continue;
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(begin),
               data.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

class SimTransform;

// Forwards to the transform that owns it as a member, so the reference lasts as long as the object
// itself. SimEvents is built the same way.
class SimCodecApi final : public mf::CodecApi {
 public:
  explicit SimCodecApi(SimTransform& t) : t_(t) {}
  Result<void> set_value(std::string_view property, mf::Variant value) override;

 private:
  SimTransform& t_;
};

class SimEvents final : public mf::EventGenerator {
 public:
  explicit SimEvents(SimTransform& t) : t_(t) {}
  Result<mf::MediaEvent> get_event_no_wait() override;

 private:
  SimTransform& t_;
};

// One encoded picture between process_input and process_output. Time and duration come from the
// input sample, so the output sample carries the same values.
struct PendingOutput {
  std::vector<std::uint8_t> data;
  bool keyframe = false;
  std::optional<std::uint32_t> ltr_info;
  std::int64_t time = 0, duration = 0;
};

// The client sets the output type, then the input type, which starts the encoder, and only then
// feeds samples. When async, it must also set the unlock attribute, and each input or output call
// spends a credit earned by reading the matching event.
class SimTransform final : public mf::Transform {
 public:
  SimTransform(std::uint32_t subtype, SimTransformScript script, std::shared_ptr<gfx::FaultPlan> faults,
               std::shared_ptr<SimTransformLog> log)
      : subtype_(subtype),
        script_(std::move(script)),
        faults_(std::move(faults)),
        log_(std::move(log)),
        attributes_(faults_),
        codec_api_(*this),
        events_(*this) {
    (void)attributes_.set_uint32(mf::key::kTransformAsync, script_.async ? 1 : 0);
    (void)attributes_.set_uint32(mf::key::kD3d11Aware, script_.d3d11_aware ? 1 : 0);
    // Copied out of the script because the count is used up by the first picture that is queued.
    changes_at_start_ = script_.stream_changes_at_start;
  }
  ~SimTransform() override { log_->released = true; }

  Result<mf::Attributes*> attributes() override {
    if (auto r = injected("GetAttributes")) return std::unexpected(*r);
    return &attributes_;
  }
  mf::CodecApi* codec_api() override { return script_.codec_api ? &codec_api_ : nullptr; }
  mf::EventGenerator* event_generator() override { return script_.async ? &events_ : nullptr; }
  bool shutdown() override {
    log_->shut_down = true;
    return true;
  }

  Result<void> set_output_type(std::uint32_t stream, const mf::MediaType& type) override {
    if (auto r = injected("SetOutputType")) return std::unexpected(*r);
    if (stream != 0) return std::unexpected(hr_error(gfx::kEInvalidArg));
    auto sub = type.get_guid(mf::key::kSubtype);
    auto size = type.get_uint64(mf::key::kFrameSize);
    // The frame size packs width in the high 32 bits and height in the low 32, and both must be
    // nonzero. A frame rate must be present too, though its value is not checked here.
    if (!sub || *sub != subtype_ || !size || (*size >> 32) == 0 || (*size & 0xffffffff) == 0 ||
        !type.get_uint64(mf::key::kFrameRate)) {
      return std::unexpected(hr_error(mf::kMfEInvalidType));
    }
    output_type_ = type;
    log_->output_type = type;
    // Also ends the state after a stream change, in which process_output gives no picture until
    // the client sets a type again.
    output_type_valid_ = true;
    return {};
  }

  Result<void> set_input_type(std::uint32_t stream, const mf::MediaType& type) override {
    if (auto r = injected("SetInputType")) return std::unexpected(*r);
    if (stream != 0 || !output_type_) return std::unexpected(hr_error(mf::kMfETransformTypeNotSet));
    auto sub = type.get_guid(mf::key::kSubtype);
    auto size = type.get_uint64(mf::key::kFrameSize);
    // Comparing the packed values checks width and height together. The output type's size can be
    // dereferenced because set_output_type refuses a type without one.
    if (!sub || *sub != mf::kSubtypeNv12 || !size || *size != *output_type_->get_uint64(mf::key::kFrameSize)) {
      return std::unexpected(hr_error(mf::kMfEInvalidType));
    }
    input_type_ = type;
    log_->input_type = type;
    width_ = static_cast<std::uint32_t>(*size >> 32);
    height_ = static_cast<std::uint32_t>(*size);
    const std::uint64_t rate = output_type_->get_uint64(mf::key::kFrameRate).value_or(mf::pack_pair(30, 1));
    const auto den = static_cast<std::uint32_t>(rate);
    // The rate packs numerator over denominator: 30000 and 1001 give about 29.97. A zero
    // denominator falls back to 30, and start gets at least 1.
    const float fps = den == 0 ? 30.0f : static_cast<float>(rate >> 32) / static_cast<float>(den);
    // A mean bitrate set earlier through the codec API wins over the one in the output type;
    // 4000000 is used when neither is given.
    bps_ = bps_ != 0 ? bps_ : output_type_->get_uint32(mf::key::kAvgBitrate).value_or(4'000'000);
    if (auto started = core_.start(width_, height_, std::max(fps, 1.0f), bps_); !started) {
      return std::unexpected(started.error());
    }
    // Out-of-band mode publishes SPS and PPS in the output type, and process_input strips them
    // from the pictures, so the client has to take them from there.
    if (!script_.in_band_parameter_sets) {
      sequence_header_ = core_.parameter_sets();
      (void)output_type_->set_blob(mf::key::kSequenceHeader, sequence_header_);
    }
    return {};
  }

  Result<mf::MediaType> get_output_current_type(std::uint32_t stream) override {
    if (auto r = injected("GetOutputCurrentType")) return std::unexpected(*r);
    if (stream != 0 || !output_type_ || !output_type_valid_) return std::unexpected(hr_error(mf::kMfETransformTypeNotSet));
    return *output_type_;
  }

  Result<mf::MediaType> get_output_available_type(std::uint32_t stream, std::uint32_t index) override {
    if (auto r = injected("GetOutputAvailableType")) return std::unexpected(*r);
    // The single offered type stays available after a stream change, when get_output_current_type
    // fails, so the client can fetch it here and set it again.
    if (stream != 0 || index != 0 || !output_type_) return std::unexpected(hr_error(0xC00D36B9));  // MF_E_NO_MORE_TYPES
    return *output_type_;
  }

  Result<mf::OutputStreamInfo> get_output_stream_info(std::uint32_t stream) override {
    if (auto r = injected("GetOutputStreamInfo")) return std::unexpected(*r);
    if (stream != 0) return std::unexpected(hr_error(gfx::kEInvalidArg));
    return mf::OutputStreamInfo{.flags = script_.provides_samples ? mf::kOutputStreamProvidesSamples : 0u,
                                .size = script_.output_buffer_size};
  }

  Result<void> process_message(mf::TransformMessage message, mf::DxgiDeviceManager* manager) override {
    if (auto r = injected(mf::message_name(message))) return std::unexpected(*r);
    // Logged before it is handled, so a refused SetD3dManager appears in the log, while a message
    // stopped by an injected fault does not.
    log_->messages.push_back(message);
    switch (message) {
      case mf::TransformMessage::SetD3dManager:
        if (!script_.d3d11_aware) return std::unexpected(hr_error(mf::kENotImpl));
        // The pointer is not owned, and process_input uses it for texture samples, so the manager
        // must stay alive until it is replaced or cleared with null.
        manager_ = manager;
        log_->d3d_manager_set = manager != nullptr;
        break;
      case mf::TransformMessage::CommandFlush:
        // Only the pictures go. Queued events and earned credits stay, so a client acting on a
        // leftover HaveOutput event is told that more input is needed.
        outputs_.clear();
        break;
      case mf::TransformMessage::NotifyStartOfStream:
        // The first input request; without it an async client would have no credit and
        // process_input would refuse its first sample.
        if (script_.async) events_queue_.push_back({mf::kEventTransformNeedInput, 0});
        break;
      default:
        break;
    }
    return {};
  }

  Result<void> process_input(std::uint32_t stream, std::shared_ptr<mf::Sample> sample, std::uint32_t) override {
    if (auto r = injected("ProcessInput")) return std::unexpected(*r);
    if (stream != 0 || !sample) return std::unexpected(hr_error(gfx::kEInvalidArg));
    if (!core_.started()) return std::unexpected(hr_error(mf::kMfETransformTypeNotSet));
    if (script_.async && attributes_.get_uint32(mf::key::kTransformAsyncUnlock).value_or(0) == 0) {
      return std::unexpected(hr_error(kMfETransformAsyncLocked));
    }
    if (script_.async) {
      // Credit comes from reading a NeedInput event in next_event, not from the event being
      // queued. A synchronous transform instead refuses input until the waiting picture has been
      // taken.
      if (need_input_given_ == 0) return std::unexpected(hr_error(mf::kMfENotAccepting));
      --need_input_given_;
    } else if (!outputs_.empty()) {
      return std::unexpected(hr_error(mf::kMfENotAccepting));
    }
    auto buffer = sample->convert_to_contiguous_buffer();
    if (!buffer) return std::unexpected(buffer.error());
    const bool from_texture = (*buffer)->texture() != nullptr;
    // A texture is accepted only if it is NV12 and belongs to the device of the manager set
    // earlier; a plain memory buffer skips these checks.
    if (from_texture && (manager_ == nullptr || !manager_->device() ||
                         (*buffer)->texture()->device_id() != manager_->device()->id() ||
                         (*buffer)->texture()->desc().format != gfx::Format::Nv12)) {
      return std::unexpected(hr_error(gfx::kEInvalidArg));
    }
    auto bytes = (*buffer)->lock();
    if (!bytes) return std::unexpected(bytes.error());
    const std::size_t used = std::min<std::size_t>((*buffer)->current_length(), bytes->size());
    bool was_key = false;
    // The key frame request is cleared as the call is made, so it covers this one picture even if
    // encoding fails.
    auto encoded = core_.encode(bytes->first(used), std::exchange(force_key_, false), was_key);
    (*buffer)->unlock();
    if (!encoded) return std::unexpected(encoded.error());
    log_->sample_times.push_back(sample->time());
    log_->sample_durations.push_back(sample->duration());
    log_->inputs_from_textures.push_back(from_texture);

    // Both requests are used up by this picture, even if the encoder skips it and nothing is
    // queued.
    const std::optional<std::uint8_t> marked = std::exchange(mark_, std::nullopt);
    const std::optional<std::uint8_t> used_slot = std::exchange(use_, std::nullopt);
    if (!encoded->empty()) {
      PendingOutput out;
      out.keyframe = was_key;
      out.data = script_.in_band_parameter_sets ? std::move(*encoded) : without_parameter_sets(*encoded);
      out.time = sample->time();
      out.duration = sample->duration();
      if (script_.report_ltr) {
        // The low half names the slot just marked, 0xFFFF meaning none, and the high half is a bit
        // mask of the slot used. Marking slot 1 while using slot 0 gives 0x00010001; with
        // honour_ltr off the answer stays 0x0000FFFF.
        std::uint32_t low = 0xFFFF, high = 0;
        if (script_.honour_ltr && marked) low = *marked;
        if (script_.honour_ltr && used_slot) high = 1u << *used_slot;
        out.ltr_info = high << 16 | low;
      }
      if (!script_.never_answer) {
        // The start count is added once: with 2 at the start and 1 per frame, the first queued
        // picture is preceded by 3 changes and later ones by 1.
        changes_pending_ = script_.stream_changes_per_frame + std::exchange(changes_at_start_, 0);
        outputs_.push_back(std::move(out));
      }
      if (script_.async && script_.error_event) {
        // A failing encoder reports the error where the output would be.
        events_queue_.push_back({mf::kEventError, *std::exchange(script_.error_event, std::nullopt)});
      } else if (script_.async && !script_.never_answer) {
        events_queue_.push_back({mf::kEventTransformHaveOutput, 0});
      }
    }
    // Asks for the next input even when the encoder skipped this picture, so an async client does
    // not stall.
    if (script_.async) events_queue_.push_back({mf::kEventTransformNeedInput, 0});
    return {};
  }

  Result<void> process_output(std::uint32_t, mf::OutputDataBuffer& buffer) override {
    if (auto r = injected("ProcessOutput")) return std::unexpected(*r);
    if (script_.async && have_output_given_ == 0) return std::unexpected(hr_error(kEUnexpected));
    // The credit is spent although no picture is left, so each HaveOutput event allows one call.
    if (outputs_.empty()) {
      if (script_.async) --have_output_given_;
      return std::unexpected(hr_error(mf::kMfETransformNeedMoreInput));
    }
    if (!output_type_valid_) return std::unexpected(hr_error(mf::kMfETransformTypeNotSet));
    // The picture stays queued while the change is reported. The async credit is spent here, so a
    // new HaveOutput event is queued; the client sets the type again, reads that event and calls
    // once more to get the picture.
    if (changes_pending_ > 0) {
      --changes_pending_;
      output_type_valid_ = false;
      if (script_.async) {
        --have_output_given_;
        events_queue_.push_back({mf::kEventTransformHaveOutput, 0});
      }
      return std::unexpected(hr_error(mf::kMfETransformStreamChange));
    }
    PendingOutput out = std::move(outputs_.front());
    outputs_.pop_front();
    if (script_.async) --have_output_given_;

    std::shared_ptr<mf::Sample> sample = buffer.sample;
    // The transform's own sample replaces whatever the caller passed, with a buffer of exactly the
    // picture's size. Otherwise the caller's sample needs a first buffer large enough.
    if (script_.provides_samples) {
      sample = std::make_shared<mf::Sample>(faults_);
      (void)sample->add_buffer(std::make_shared<mf::MediaBuffer>(static_cast<std::uint32_t>(out.data.size()), faults_));
      buffer.sample = sample;
    }
    if (!sample || sample->buffers().empty()) return std::unexpected(hr_error(gfx::kEInvalidArg));
    auto& target = sample->buffers().front();
    if (target->max_length() < out.data.size()) return std::unexpected(hr_error(kMfEBufferTooSmall));
    auto bytes = target->lock();
    if (!bytes) return std::unexpected(bytes.error());
    std::memcpy(bytes->data(), out.data.data(), out.data.size());
    target->unlock();
    (void)target->set_current_length(static_cast<std::uint32_t>(out.data.size()));
    sample->set_time(out.time);
    sample->set_duration(out.duration);
    if (script_.clean_point && out.keyframe) (void)sample->set_uint32(mf::key::kCleanPoint, 1);
    if (out.ltr_info) (void)sample->set_uint32(mf::key::kLtrFrameInfo, *out.ltr_info);
    ++log_->outputs;
    return {};
  }

  // ICodecAPI::SetValue.
  Result<void> set_codec_value(std::string_view property, mf::Variant value) {
    if (auto r = injected(property)) return std::unexpected(*r);
    namespace api = mf::codecapi;
    // Refusals come before the log entry, so the log holds only accepted values.
    if (property == api::kRateControlMode && value.value == api::kRateControlLowDelayVbr &&
        script_.refuse_low_delay_vbr) {
      return std::unexpected(hr_error(gfx::kEInvalidArg));
    }
    if (property == api::kLtrBufferControl && !script_.accept_ltr) return std::unexpected(hr_error(mf::kENotImpl));
    log_->codec_api.emplace_back(std::string(property), value);
    if (property == api::kMeanBitRate) {
      // Remembered as well as applied, because set_bitrate does nothing until the encoder has
      // started.
      bps_ = value.value;
      core_.set_bitrate(value.value);
    } else if (property == api::kForceKeyFrame) {
      force_key_ = value.value != 0;
    } else if (property == api::kMarkLtrFrame) {
      mark_ = static_cast<std::uint8_t>(value.value);
    } else if (property == api::kUseLtrFrame) {
      // Keeps the highest slot in the mask: 0b0101 selects slot 2. If none of the low 16 bits is
      // set, an earlier request stays as it was.
      for (std::uint8_t slot = 0; slot < 16; ++slot) {
        if ((value.value & (1u << slot)) != 0) use_ = slot;
      }
    }
    return {};
  }

  Result<mf::MediaEvent> next_event() {
    if (auto r = injected("GetEvent")) return std::unexpected(*r);
    if (events_queue_.empty()) return std::unexpected(hr_error(mf::kMfENoEventsAvailable));
    const mf::MediaEvent e = events_queue_.front();
    events_queue_.pop_front();
    // Reading the event is what grants the credit that process_input or process_output later
    // spends.
    if (e.type == mf::kEventTransformNeedInput) ++need_input_given_;
    if (e.type == mf::kEventTransformHaveOutput) ++have_output_given_;
    return e;
  }

 private:
  // The injected failure of `call`; an injected kOk counts as E_FAIL here,
  // as these calls hand back no object to leave out.
  std::optional<Error> injected(std::string_view call) {
    auto hr = faults_->take(call);
    if (!hr) return std::nullopt;
    return hr_error(*hr == gfx::kOk ? gfx::kEFail : *hr);
  }

  std::uint32_t subtype_;
  SimTransformScript script_;
  std::shared_ptr<gfx::FaultPlan> faults_;
  std::shared_ptr<SimTransformLog> log_;
  // Must stay declared after faults_, because the constructor builds it from that member once the
  // parameter has been moved away.
  mf::Attributes attributes_;
  SimCodecApi codec_api_;
  SimEvents events_;
  std::optional<mf::MediaType> output_type_, input_type_;
  bool output_type_valid_ = false;
  std::vector<std::uint8_t> sequence_header_;
  mf::DxgiDeviceManager* manager_ = nullptr;
  H264Core core_;
  std::uint32_t width_ = 0, height_ = 0, bps_ = 0;
  bool force_key_ = false;
  std::optional<std::uint8_t> mark_, use_;
  std::deque<PendingOutput> outputs_;
  std::deque<mf::MediaEvent> events_queue_;
  int need_input_given_ = 0, have_output_given_ = 0;
  int changes_at_start_ = 0;
  int changes_pending_ = 0;  // format changes still to signal before the next output
};

// Defined down here because the call needs the complete SimTransform, which is only declared ahead
// of SimCodecApi.
Result<void> SimCodecApi::set_value(std::string_view property, mf::Variant value) {
  return t_.set_codec_value(property, value);
}

Result<mf::MediaEvent> SimEvents::get_event_no_wait() { return t_.next_event(); }

class SimActivate final : public mf::Activate {
 public:
  SimActivate(std::shared_ptr<SimMediaFoundation::State> state, std::uint32_t subtype, SimEncoderEntry entry)
      : state_(std::move(state)), subtype_(subtype), entry_(std::move(entry)) {}
  ~SimActivate() override;
  std::optional<std::u16string> friendly_name() const override { return entry_.friendly_name; }
  std::optional<std::uint64_t> adapter_luid() const override { return entry_.adapter_luid; }

  Result<std::shared_ptr<mf::Transform>> activate_object() override {
    if (auto hr = state_->faults->take("ActivateObject")) {
      // An injected kOk gives success with a null transform, a case the caller must handle apart
      // from an error.
      if (*hr == gfx::kOk) return std::shared_ptr<mf::Transform>();
      return std::unexpected(hr_error(*hr));
    }
    // Repeated calls share one transform until shutdown_object drops it; the next call then builds
    // a fresh one with its own log.
    if (transform_) return transform_;
    auto log = std::make_shared<SimTransformLog>();
    log->name = entry_.friendly_name.value_or(u"");
    {
      std::lock_guard lock(state_->mutex);
      state_->logs.push_back(log);
    }
    transform_ = std::make_shared<SimTransform>(subtype_, entry_.script, state_->faults, log);
    log_ = log;
    return transform_;
  }

  void shutdown_object() override {
    if (log_) log_->object_shut_down = true;
    // Gives up only this object's reference, so a transform the client still holds lives on, and
    // its log shows released once the last reference is gone.
    transform_.reset();
  }

 private:
  std::shared_ptr<SimMediaFoundation::State> state_;
  std::uint32_t subtype_;
  SimEncoderEntry entry_;
  std::shared_ptr<SimTransform> transform_;
  std::shared_ptr<SimTransformLog> log_;
};

SimActivate::~SimActivate() {
  std::lock_guard lock(state_->mutex);
  --state_->held;
}

}  // namespace

SimMediaFoundation::SimMediaFoundation() : state_(std::make_shared<State>()) {}
SimMediaFoundation::~SimMediaFoundation() = default;

void SimMediaFoundation::add_encoder(std::uint32_t subtype, SimEncoderEntry entry) {
  std::lock_guard lock(state_->mutex);
  state_->encoders[subtype].push_back(std::move(entry));
}

void SimMediaFoundation::fail_startup(std::string message) {
  std::lock_guard lock(state_->mutex);
  // Stays in force: each later startup fails with this message.
  state_->startup_failure = std::move(message);
}

void SimMediaFoundation::fail_enumeration(std::uint32_t hresult) {
  std::lock_guard lock(state_->mutex);
  state_->enumeration_failure = hresult;
}

Result<void> SimMediaFoundation::startup() {
  std::lock_guard lock(state_->mutex);
  if (state_->startup_failure) return fail("{}", *state_->startup_failure);
  return {};
}

Result<std::vector<std::unique_ptr<mf::Activate>>> SimMediaFoundation::enum_hardware_encoders(
    std::uint32_t subtype) {
  std::lock_guard lock(state_->mutex);
  // Counted before the failure check, so failed enumerations are included.
  ++state_->enumerations[subtype];
  if (state_->enumeration_failure) return fail(hresult_error(*state_->enumeration_failure).context("MFTEnumEx"));
  std::vector<std::unique_ptr<mf::Activate>> list;
  for (const auto& entry : state_->encoders[subtype]) {
    // Each activation object counts as held until its destructor runs. A subtype without encoders
    // yields an empty list, not an error.
    list.push_back(std::make_unique<SimActivate>(state_, subtype, entry));
    ++state_->held;
  }
  return list;
}

// The same plan is used by activation objects and transforms, so a fault added after they were
// created still reaches them.
std::shared_ptr<gfx::FaultPlan> SimMediaFoundation::faults() { return state_->faults; }

int SimMediaFoundation::enumerations(std::uint32_t subtype) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->enumerations.find(subtype);
  return it == state_->enumerations.end() ? 0 : it->second;
}

int SimMediaFoundation::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

std::vector<std::shared_ptr<SimTransformLog>> SimMediaFoundation::transforms() const {
  std::lock_guard lock(state_->mutex);
  // The list is a snapshot, but its logs are shared with the transforms and keep changing as those
  // run.
  return state_->logs;
}

}  // namespace corvane::platform::sim
