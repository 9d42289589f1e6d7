/*
 * Encodes BGRA frames to H.264 with OpenH264, one call per frame. create() gets a raw instance
 * through the library hooks, and the SoftwareEncoder holds it until its destructor hands it back.
 * Each encode_memory() call fills the one I420 picture and encode_picture() passes those planes
 * on, so calls share buffers and must not overlap. OpenH264 is initialized on the first picture,
 * from the creation size, frame rate and bit rate. Failures come back as Result errors, a dropped
 * picture as an empty value.
 */
#include "src/host/encoder/openh264.h"

#include <algorithm>
#include <cstring>

namespace corvane::host::encoder {
namespace {

void set_trace_quiet(ISVCEncoder& encoder) {
  int level = WELS_LOG_QUIET;
  encoder.SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
}

}  // namespace

OpenH264Library OpenH264Library::system() {
  return OpenH264Library{
      .create = []() -> Result<ISVCEncoder*> {
        // OpenH264 reports failure by return code but gives the instance through the pointer, so
        // both are checked. The caller then owns the instance until it passes it to destroy.
        ISVCEncoder* encoder = nullptr;
        const int rc = WelsCreateSVCEncoder(&encoder);
        if (rc != 0) return fail("WelsCreateSVCEncoder failed with code {}", rc);
        if (encoder == nullptr) return fail("WelsCreateSVCEncoder gave no encoder");
        return encoder;
      },
      .destroy = [](ISVCEncoder* encoder) { WelsDestroySVCEncoder(encoder); },
  };
}

int min_qp_for(std::uint32_t kbps) {
  // Each limit belongs to the band above it: 5999 gives 18, 6000 and 14999 give 14, 15000 gives
  // 10.
  if (kbps < 6000) return 18;
  if (kbps < 15000) return 14;
  return 10;
}

void fill_params(ISVCEncoder& encoder, SEncParamExt& p, std::uint32_t width, std::uint32_t height,
                 std::uint8_t fps, std::uint32_t kbps) {
  // The order matters: zeros first, then the library's defaults, then our values. A field not
  // assigned below keeps its default, and asking for the defaults any later would overwrite our
  // settings.
  std::memset(&p, 0, sizeof p);
  encoder.GetDefaultParams(&p);
  // OpenH264 takes a signed bit rate; a creation rate beyond it is capped.
  const int bps = static_cast<int>(std::min<std::uint32_t>(bitrate_bps(kbps), 2'147'483'647u));
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = static_cast<int>(width);
  p.iPicHeight = static_cast<int>(height);
  p.iTargetBitrate = bps;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(fps);
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  // With a single spatial layer, the layer repeats the picture's size, frame rate and bit rate, so
  // a change to one of them above has to be made here too.
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = static_cast<int>(width);
  layer.iVideoHeight = static_cast<int>(height);
  layer.fFrameRate = static_cast<float>(fps);
  layer.iSpatialBitrate = bps;
  layer.iMaxSpatialBitrate = bps;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
  // These fields go into the stream's video usability information, which tells a player to read
  // the picture as limited-range BT.709. They only describe the planes and convert nothing.
  layer.bVideoSignalTypePresent = true;
  layer.bFullRange = false;
  layer.bColorDescriptionPresent = true;
  layer.uiColorPrimaries = 1;           // BT.709
  layer.uiTransferCharacteristics = 1;  // BT.709
  layer.uiColorMatrix = 1;              // BT.709
  p.iComplexityMode = LOW_COMPLEXITY;
  p.uiIntraPeriod = 0;  // keyframes only on request
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = false;
  p.iMaxQp = 42;
  p.iMinQp = min_qp_for(kbps);
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iMultipleThreadIdc = 0;  // OpenH264 chooses
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = false;
  p.bEnableAdaptiveQuant = false;
  // A scene change can make OpenH264 start a keyframe nobody asked for, so encode_picture() takes
  // the keyframe flag from the output and not from the request.
  p.bEnableSceneChangeDetect = true;
}

Result<std::unique_ptr<SoftwareEncoder>> SoftwareEncoder::create(std::uint32_t width, std::uint32_t height,
                                                                 std::uint8_t fps, std::uint32_t kbps,
                                                                 OpenH264Library library, Clock& clock) {
  auto instance = library.create();
  if (!instance) return fail(std::move(instance.error()));
  // Quiet from the start: OpenH264 writes to standard error while it initializes.
  set_trace_quiet(**instance);
  // The constructor is private, so std::make_unique can't reach it. From here on the destructor
  // returns the instance.
  return std::unique_ptr<SoftwareEncoder>(
      new SoftwareEncoder(width, height, fps, kbps, std::move(library), *instance, clock));
}

SoftwareEncoder::SoftwareEncoder(std::uint32_t width, std::uint32_t height, std::uint8_t fps, std::uint32_t kbps,
                                 OpenH264Library library, ISVCEncoder* instance, Clock& clock)
    : info_{.codec = Codec::H264, .name = "OpenH264", .hardware = false, .width = width, .height = height},
      fps_(fps),
      creation_kbps_(kbps),
      last_kbps_(kbps),
      picture_(I420Picture::allocate(width, height)),
      converter_(encoder_worker_count()),
      library_(std::move(library)),
      instance_(instance),
      clock_(clock),
      created_(clock.now()) {}

// Uninitialize undoes InitializeExt, so it runs only when that succeeded, and before the instance
// is destroyed.
SoftwareEncoder::~SoftwareEncoder() {
  if (initialized_) instance_->Uninitialize();
  library_.destroy(instance_);
}

void SoftwareEncoder::set_bitrate(std::uint32_t kbps) {
  if (kbps == last_kbps_) return;
  // last_kbps_ starts at the creation rate, so repeating that rate sends nothing. Target and
  // maximum move together because fill_params made them equal.
  last_kbps_ = kbps;
  SBitrateInfo rate{};
  rate.iLayer = SPATIAL_LAYER_ALL;
  rate.iBitrate = static_cast<int>(std::min<std::uint32_t>(bitrate_bps(kbps), 2'147'483'647u));
  instance_->SetOption(ENCODER_OPTION_BITRATE, &rate);
  instance_->SetOption(ENCODER_OPTION_MAX_BITRATE, &rate);
}

Result<void> SoftwareEncoder::initialize() {
  const std::uint32_t w = info_.width;
  const std::uint32_t h = info_.height;
  // Comparing the long and the short side covers both orientations: 2160x3840 passes as 3840x2160
  // does, while 2162x2162 fails on its short side.
  if (std::max(w, h) > kMaxLongSide || std::min(w, h) > kMaxShortSide) {
    return fail("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
  }
  SEncParamExt params;
  fill_params(*instance_, params, w, h, fps_, creation_kbps_);
  if (const int rc = instance_->InitializeExt(&params); rc != 0) {
    return fail("OpenH264 InitializeExt failed with code {}", rc);
  }
  // Set only on success: after a failure the next picture tries again, and the destructor skips
  // Uninitialize.
  initialized_ = true;
  set_trace_quiet(*instance_);
  int format = videoFormatI420;
  instance_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  return {};
}

// A failed conversion returns before OpenH264 is called, so a bad frame uses up no keyframe
// request and doesn't disturb the stream.
EncodeResult SoftwareEncoder::encode_memory(std::span<const std::uint8_t> bgra, bool keyframe) {
  // In bands on the encoder's workers, which wait for frames rather than
  // start for each one: the conversion is most of what this thread adds to
  // the library's own encoding.
  if (auto converted = converter_.convert(bgra, picture_); !converted) {
    return fail(std::move(converted.error()).context("color conversion failed"));
  }
  auto encoded = encode_picture(keyframe);
  if (!encoded) return fail(std::move(encoded.error()).context("encoding failed"));
  return encoded;
}

EncodeResult SoftwareEncoder::encode_picture(bool keyframe) {
  if (keyframe) instance_->ForceIntraFrame(true);
  const auto since = clock_.now() - created_;
  const long long timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (!initialized_) {
    if (auto ready = initialize(); !ready) return fail(std::move(ready.error()));
    // ForceIntraFrame before initialization is a no-op; the first frame is an IDR frame anyway.
  }

  SSourcePicture source{};
  source.iColorFormat = videoFormatI420;
  source.iPicWidth = static_cast<int>(info_.width);
  source.iPicHeight = static_cast<int>(info_.height);
  // Rows are passed as packed, without padding: the luma stride is the picture's width, the chroma
  // strides the chroma planes' width.
  source.iStride[0] = static_cast<int>(info_.width);
  source.iStride[1] = static_cast<int>(picture_.chroma_width());
  source.iStride[2] = static_cast<int>(picture_.chroma_width());
  source.pData[0] = picture_.y.data();
  source.pData[1] = picture_.u.data();
  source.pData[2] = picture_.v.data();
  source.uiTimeStamp = timestamp;

  SFrameBSInfo out{};
  if (const int rc = instance_->EncodeFrame(&source, &out); rc != cmResultSuccess) {
    return fail("OpenH264 EncodeFrame failed with code {}", rc);
  }
  // An empty value without an error: there is nothing to send for this picture, and the caller may
  // go on with the next.
  if (out.eFrameType == videoFrameTypeSkip || out.eFrameType == videoFrameTypeInvalid) return std::nullopt;

  // The layers' sizes first, so that the frame is copied out of OpenH264's
  // buffers into one allocation of its own size (a keyframe is many times
  // the size of a usual frame).
  const int layers = std::clamp(out.iLayerNum, 0, MAX_LAYER_NUM_OF_FRAME);
  std::size_t layer_bytes[MAX_LAYER_NUM_OF_FRAME] = {};
  std::size_t total = 0;
  for (int layer = 0; layer < layers; ++layer) {
    const SLayerBSInfo& info = out.sLayerInfo[layer];
    for (int nal = 0; nal < info.iNalCount; ++nal) {
      // A layer's NAL units lie back to back in pBsBuf, so the sum of their lengths is the run to
      // copy: lengths of 20 and 900 make one run of 920 bytes.
      layer_bytes[layer] += static_cast<std::size_t>(info.pNalLengthInByte[nal]);
    }
    total += layer_bytes[layer];
  }
  if (total == 0) return std::nullopt;
  std::vector<std::uint8_t> data;
  data.reserve(total);
  for (int layer = 0; layer < layers; ++layer) {
    const SLayerBSInfo& info = out.sLayerInfo[layer];
    data.insert(data.end(), info.pBsBuf, info.pBsBuf + layer_bytes[layer]);
  }
  const bool key = out.eFrameType == videoFrameTypeIDR || out.eFrameType == videoFrameTypeI;
  return EncodedFrame{.data = std::move(data), .ltr = std::nullopt, .keyframe = key};
}

EncodeResult SoftwareEncoder::encode_texture(const capture::CapturedFrame&, bool) {
  return fail("{}", kOnlyMemory);
}

Result<std::unique_ptr<VideoEncoder>> create_software_encoder(std::uint32_t width, std::uint32_t height,
                                                              std::uint8_t fps, std::uint32_t kbps) {
  auto made = SoftwareEncoder::create(width, height, fps, kbps);
  if (!made) return fail(std::move(made.error()));
  return std::unique_ptr<VideoEncoder>(std::move(*made));
}

}  // namespace corvane::host::encoder
