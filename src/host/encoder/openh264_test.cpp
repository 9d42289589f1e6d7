/*
 * Checks the software encoder in two ways. The first tests run real OpenH264 and judge the stream
 * from outside, by decoding it, measuring its distance from the source, listing its NAL units or
 * asking ffprobe. The later ones mostly put RecordingOpenH264 in through the library hooks: it
 * forwards to a real encoder, writes each call of interest into an OpenH264Log and can fake a
 * failed initialization or a skipped frame. Those tests compare the log with the expected calls,
 * so the log has to outlive the encoder that writes to it.
 */
#include "src/host/encoder/openh264.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/host/encoder/test_support.h"

namespace corvane::host::encoder {
namespace {

using namespace corvane::host::encoder::testing;
using ::testing::HasSubstr;

// The floor for a decoded picture against its source, in dB over B, G and R.
// Our stream of the test pattern decodes at 43 to 49 dB (the loss is
// OpenH264's quantizer and 4:2:0 chroma; conversion alone gives 54 dB); the
// same pattern converted with the BT.601 matrix and read back as BT.709, as
// a player would, decodes at about 27 dB however fine the quantizer, because
// every saturated colour is off by 10 to 20 levels. 36 dB sits well between.

struct SizeCase {
  // Picture size in pixels, width first.
  std::uint32_t w, h;
};

class RoundTrip : public ::testing::TestWithParam<SizeCase> {};

// One decoder takes all four frames, and only the first is requested as a keyframe, so the later
// ones also show that pictures predicted from earlier ones decode well. A decoder per frame would
// lose those references.
TEST_P(RoundTrip, DecodedFramesMatchTheSourceAboveTheFloor) {
  const auto [w, h] = GetParam();
  auto encoder = SoftwareEncoder::create(w, h, 30, 8000);
  ASSERT_TRUE(encoder) << encoder.error().chain();
  EXPECT_EQ((*encoder)->info().name, "OpenH264");
  EXPECT_EQ((*encoder)->info().width, w);
  EXPECT_FALSE((*encoder)->info().hardware);
  Decoder decoder;
  for (std::uint32_t frame = 0; frame < 4; ++frame) {
    const auto source = pattern(w, h, frame);
    auto out = (*encoder)->encode_memory(source, frame == 0);
    ASSERT_TRUE(out) << out.error().chain();
    // Two layers of result: the outer one is an error, the inner one is empty when OpenH264
    // dropped the picture. Neither may happen here.
    ASSERT_TRUE(out->has_value()) << "frame " << frame;
    if (frame == 0) {
      EXPECT_TRUE((*out)->keyframe);
    }
    auto picture = decoder.decode((*out)->data);
    ASSERT_TRUE(picture) << picture.error().chain();
    // H.264 codes whole 16x16 macroblocks, so a height of 180 is coded as 192 and cropped. The
    // decoded size has to be the source's, not the padded one.
    ASSERT_EQ(picture->width, w);
    ASSERT_EQ(picture->height, h);
    const double db = psnr(to_bgra(*picture, kBt709), source);
    EXPECT_GT(db, kPsnrFloor) << w << "x" << h << " frame " << frame;
  }
}

// 64x64 fills whole macroblocks and 320x180 doesn't. 642x362 gives chroma planes of 321x181, where
// a stride or rounding mistake would show, and 180x320 is portrait.
INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip,
                         ::testing::Values(SizeCase{64, 64}, SizeCase{320, 180}, SizeCase{642, 362},
                                           SizeCase{180, 320}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the size
                           // is joined with an x, as in 642x362.
                           return std::to_string(info.param.w) + "x" + std::to_string(info.param.h);
                         });

// Encodes planes with OpenH264 directly, with the encoder's own settings.
std::vector<std::uint8_t> encode_planes_directly(Planes& planes, std::uint32_t kbps) {
  // Any failure ends in an empty vector. The caller decodes the result and asserts on that, so no
  // error is reported from here.
  ISVCEncoder* raw = nullptr;
  if (WelsCreateSVCEncoder(&raw) != 0 || raw == nullptr) return {};
  SEncParamExt params;
  // Using fill_params keeps the settings equal to the encoder's own, so the two streams compared
  // below differ in the conversion and not in the quantizer limits or the colour description.
  fill_params(*raw, params, planes.width, planes.height, 30, kbps);
  int quiet = WELS_LOG_QUIET;
  raw->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  std::vector<std::uint8_t> data;
  if (raw->InitializeExt(&params) == 0) {
    SSourcePicture src{};
    src.iColorFormat = videoFormatI420;
    src.iPicWidth = static_cast<int>(planes.width);
    src.iPicHeight = static_cast<int>(planes.height);
    src.iStride[0] = static_cast<int>(planes.width);
    // The chroma width rounds up, so an odd picture width still has a chroma sample for its last
    // column: 5 luma columns need 3.
    src.iStride[1] = src.iStride[2] = static_cast<int>((planes.width + 1) / 2);
    src.pData[0] = planes.y.data();
    src.pData[1] = planes.u.data();
    src.pData[2] = planes.v.data();
    SFrameBSInfo out{};
    if (raw->EncodeFrame(&src, &out) == 0) {
      for (int l = 0; l < out.iLayerNum; ++l) {
        int size = 0;
        for (int n = 0; n < out.sLayerInfo[l].iNalCount; ++n) size += out.sLayerInfo[l].pNalLengthInByte[n];
        data.insert(data.end(), out.sLayerInfo[l].pBsBuf, out.sLayerInfo[l].pBsBuf + size);
      }
    }
    // Only reached after a successful InitializeExt, while the instance below is destroyed in
    // either case.
    raw->Uninitialize();
  }
  WelsDestroySVCEncoder(raw);
  return data;
}

// Guards the floor itself: if a picture made with the wrong matrix could pass it, the round trips
// above would prove little about colour.
TEST(SoftwareEncoder, ABt601ConvertedFrameFailsTheFloorThatOursPasses) {
  const std::uint32_t w = 320, h = 180;
  const auto source = pattern(w, h);
  Decoder decoder;

  // Converted with BT.601 but labelled BT.709 by fill_params, and read back as BT.709 below, so
  // the mismatch stays in the picture.
  Planes wrong = to_yuv(source, w, h, kBt601);
  auto wrong_picture = decoder.decode(encode_planes_directly(wrong, 8000));
  ASSERT_TRUE(wrong_picture) << wrong_picture.error().chain();
  EXPECT_LT(psnr(to_bgra(*wrong_picture, kBt709), source), kPsnrFloor);

  // Our own encoder's stream, decoded by a fresh decoder, passes.
  auto encoder = SoftwareEncoder::create(w, h, 30, 8000);
  ASSERT_TRUE(encoder);
  auto out = (*encoder)->encode_memory(source, true);
  ASSERT_TRUE(out && out->has_value());
  Decoder fresh;
  auto picture = fresh.decode((*out)->data);
  ASSERT_TRUE(picture);
  EXPECT_GT(psnr(to_bgra(*picture, kBt709), source), kPsnrFloor);
}

TEST(SoftwareEncoder, FfprobeReadsBt709LimitedRangeFromTheStream) {
  auto encoder = SoftwareEncoder::create(320, 180, 30, 4000);
  ASSERT_TRUE(encoder);
  std::vector<std::uint8_t> stream;
  for (std::uint32_t frame = 0; frame < 3; ++frame) {
    auto out = (*encoder)->encode_memory(pattern(320, 180, frame), frame == 0);
    ASSERT_TRUE(out && out->has_value());
    // The frames can simply be joined, since each NAL unit begins with its own start code.
    stream.insert(stream.end(), (*out)->data.begin(), (*out)->data.end());
  }
  // The expected strings end in a newline so that a longer value can't match by its beginning, as
  // height=1800 would match height=180. ffprobe calls limited range "tv".
  auto probe = ffprobe_stream(stream, "codec_name,width,height,color_range,color_space,color_transfer,color_primaries");
  ASSERT_TRUE(probe) << probe.error().chain();
  EXPECT_THAT(*probe, HasSubstr("codec_name=h264\n"));
  EXPECT_THAT(*probe, HasSubstr("width=320\nheight=180\n"));
  EXPECT_THAT(*probe, HasSubstr("color_range=tv\n"));
  EXPECT_THAT(*probe, HasSubstr("color_space=bt709\n"));
  EXPECT_THAT(*probe, HasSubstr("color_transfer=bt709\n"));
  EXPECT_THAT(*probe, HasSubstr("color_primaries=bt709\n"));
}

TEST(SoftwareEncoder, KeyframesComeOnRequestAndTheFlagFollowsTheStream) {
  auto encoder = SoftwareEncoder::create(320, 180, 30, 4000);
  ASSERT_TRUE(encoder);
  // Frames: first, steady, a requested keyframe, steady, a different
  // picture (OpenH264 may start an IDR frame of its own there), steady.
  const std::vector<std::pair<std::vector<std::uint8_t>, bool>> frames = {
      {pattern(320, 180, 0), true},  {pattern(320, 180, 1), false},
      {pattern(320, 180, 2), true},  {pattern(320, 180, 3), false},
      {std::vector<std::uint8_t>(320 * 180 * 4, 90), false},
      {pattern(320, 180, 4), false}};
  Decoder decoder;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto out = (*encoder)->encode_memory(frames[i].first, frames[i].second);
    ASSERT_TRUE(out) << out.error().chain();
    ASSERT_TRUE(out->has_value()) << "frame " << i;
    const auto types = nal_types((*out)->data);
    // NAL unit type 5 is a slice of an IDR picture, so this reads the truth from the stream and
    // not from the encoder's flag.
    const bool idr = std::find(types.begin(), types.end(), 5) != types.end();
    // Checked in one direction only: a request must give an IDR frame, but an IDR frame without a
    // request is allowed, as at the flat picture.
    if (frames[i].second) {
      EXPECT_TRUE(idr) << "frame " << i;
    }
    if (idr) {
      EXPECT_TRUE((*out)->keyframe) << "frame " << i;
    }
    // Only these two are sure to be ordinary frames, as each follows a similar picture. The frames
    // from the flat picture on are left open, because a scene change may make them keyframes.
    if (i == 1 || i == 3) {
      EXPECT_FALSE((*out)->keyframe) << "frame " << i;
    }
    EXPECT_TRUE(decoder.decode((*out)->data)) << "frame " << i;
  }
}

TEST(SoftwareEncoder, AShortFrameFailsTheConversionAndLeavesTheEncoderUsable) {
  auto encoder = SoftwareEncoder::create(64, 64, 30, 1000);
  ASSERT_TRUE(encoder);
  // One pixel short: 64 * 64 * 4 is 16384 bytes, less 4 gives the 16380 in the expected message.
  std::vector<std::uint8_t> short_frame(64 * 64 * 4 - 4, 0);
  auto bad = (*encoder)->encode_memory(short_frame, true);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().chain(), HasSubstr("color conversion failed: the frame holds 16380 bytes"));
  auto longer = pattern(64, 64);
  // Surplus bytes at the end are accepted; only too few are an error. This is also the call that
  // initializes OpenH264, since the failed one never got that far.
  longer.resize(longer.size() + 4096, 7);
  auto good = (*encoder)->encode_memory(longer, true);
  ASSERT_TRUE(good) << good.error().chain();
  EXPECT_TRUE(good->has_value());
}

// ---- OpenH264 as the encoder calls it ----

// What a recording OpenH264 saw.
struct OpenH264Log {
  // In call order, options with their value. Calls such as GetDefaultParams and options not
  // handled in SetOption are forwarded without an entry.
  std::vector<std::string> calls;
  SEncParamExt params{};  // as given to InitializeExt
  int init_result = 0;    // InitializeExt answers this instead of initializing when not 0
  // Changes only the reported frame type; the real encoder still encodes the picture.
  bool skip_frames = false;
};

// Forwards to a real OpenH264 encoder and writes down the calls.
class RecordingOpenH264 final : public ISVCEncoder {
 public:
  explicit RecordingOpenH264(OpenH264Log& log) : log_(log) { WelsCreateSVCEncoder(&real_); }
  ~RecordingOpenH264() override { WelsDestroySVCEncoder(real_); }

  int EXTAPI Initialize(const SEncParamBase* p) override { return real_->Initialize(p); }
  int EXTAPI InitializeExt(const SEncParamExt* p) override {
    log_.calls.push_back("InitializeExt");
    // Copied before the faked answer, so the parameters can be read even when initialization is
    // made to fail, and after the encoder is gone.
    log_.params = *p;
    if (log_.init_result != 0) return log_.init_result;
    return real_->InitializeExt(p);
  }
  int EXTAPI GetDefaultParams(SEncParamExt* p) override { return real_->GetDefaultParams(p); }
  int EXTAPI Uninitialize() override {
    log_.calls.push_back("Uninitialize");
    return real_->Uninitialize();
  }
  int EXTAPI EncodeFrame(const SSourcePicture* src, SFrameBSInfo* info) override {
    log_.calls.push_back("EncodeFrame");
    const int rc = real_->EncodeFrame(src, info);
    // The layers and their bytes stay in place, so an empty result shows that the encoder looks at
    // the frame type and doesn't just find zero bytes.
    if (log_.skip_frames) info->eFrameType = videoFrameTypeSkip;
    return rc;
  }
  int EXTAPI EncodeParameterSets(SFrameBSInfo* info) override { return real_->EncodeParameterSets(info); }
  int EXTAPI ForceIntraFrame(bool idr, int layer) override {
    log_.calls.push_back("ForceIntraFrame");
    return real_->ForceIntraFrame(idr, layer);
  }
  int EXTAPI SetOption(ENCODER_OPTION id, void* option) override {
    // What the option pointer refers to depends on the id, so each branch casts to its own type.
    // The suffix tells whether the rate was sent for all layers or for one.
    if (id == ENCODER_OPTION_BITRATE || id == ENCODER_OPTION_MAX_BITRATE) {
      const auto* rate = static_cast<SBitrateInfo*>(option);
      log_.calls.push_back(std::string(id == ENCODER_OPTION_BITRATE ? "BITRATE " : "MAX_BITRATE ") +
                           std::to_string(rate->iBitrate) + (rate->iLayer == SPATIAL_LAYER_ALL ? " all" : " one"));
    } else if (id == ENCODER_OPTION_TRACE_LEVEL) {
      log_.calls.push_back("TRACE_LEVEL " + std::to_string(*static_cast<int*>(option)));
    } else if (id == ENCODER_OPTION_DATAFORMAT) {
      log_.calls.push_back("DATAFORMAT " + std::to_string(*static_cast<int*>(option)));
    }
    return real_->SetOption(id, option);
  }
  int EXTAPI GetOption(ENCODER_OPTION id, void* option) override { return real_->GetOption(id, option); }

 private:
  OpenH264Log& log_;
  ISVCEncoder* real_ = nullptr;
};

// Both functions hold the log by reference, and destroy runs in the encoder's destructor. Declare
// the log before the encoder so that it is destroyed after it.
OpenH264Library recording(OpenH264Log& log) {
  return OpenH264Library{.create = [&log]() -> Result<ISVCEncoder*> {
                           log.calls.push_back("create");
                           return new RecordingOpenH264(log);
                         },
                         .destroy = [&log](ISVCEncoder* e) {
                           log.calls.push_back("destroy");
                           delete static_cast<RecordingOpenH264*>(e);
                         }};
}

TEST(SoftwareEncoder, QuietsOpenH264BeforeInitializingAndInitializesOnTheFirstFrame) {
  OpenH264Log log;
  {
    auto encoder = SoftwareEncoder::create(640, 360, 60, 7000, recording(log));
    ASSERT_TRUE(encoder);
    // Creating the encoder makes the instance and quiets it, but InitializeExt has to wait for the
    // first frame.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"create", "TRACE_LEVEL 0"}));
    ASSERT_TRUE((*encoder)->encode_memory(pattern(640, 360), true));
    // ForceIntraFrame comes before InitializeExt because encode_picture() passes on the request
    // first. DATAFORMAT 23 is videoFormatI420 and TRACE_LEVEL 0 is the quiet level.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"create", "TRACE_LEVEL 0", "ForceIntraFrame", "InitializeExt",
                                                   "TRACE_LEVEL 0", "DATAFORMAT 23", "EncodeFrame"}));
    // Cleared so that the check after the scope sees only what the destructor calls, in its order.
    log.calls.clear();
  }
  EXPECT_EQ(log.calls, (std::vector<std::string>{"Uninitialize", "destroy"}));

  const SEncParamExt& p = log.params;
  EXPECT_EQ(p.iUsageType, SCREEN_CONTENT_REAL_TIME);
  EXPECT_EQ(p.iPicWidth, 640);
  EXPECT_EQ(p.iPicHeight, 360);
  // 7000 kbps in bits per second. The same rate falls in the middle quantizer band, hence the
  // minimum of 14 below.
  EXPECT_EQ(p.iTargetBitrate, 7'000'000);
  EXPECT_EQ(p.iRCMode, RC_BITRATE_MODE);
  EXPECT_EQ(p.fMaxFrameRate, 60.0f);
  EXPECT_EQ(p.iTemporalLayerNum, 1);
  EXPECT_EQ(p.iSpatialLayerNum, 1);
  const SSpatialLayerConfig& l = p.sSpatialLayers[0];
  EXPECT_EQ(l.iVideoWidth, 640);
  EXPECT_EQ(l.iVideoHeight, 360);
  EXPECT_EQ(l.fFrameRate, 60.0f);
  EXPECT_EQ(l.iSpatialBitrate, 7'000'000);
  EXPECT_EQ(l.iMaxSpatialBitrate, 7'000'000);
  EXPECT_EQ(l.sSliceArgument.uiSliceMode, SM_SINGLE_SLICE);
  EXPECT_EQ(l.sSliceArgument.uiSliceNum, 1u);
  EXPECT_TRUE(l.bVideoSignalTypePresent);
  EXPECT_FALSE(l.bFullRange);
  EXPECT_TRUE(l.bColorDescriptionPresent);
  EXPECT_EQ(l.uiColorPrimaries, 1);
  EXPECT_EQ(l.uiTransferCharacteristics, 1);
  EXPECT_EQ(l.uiColorMatrix, 1);
  EXPECT_EQ(p.iComplexityMode, LOW_COMPLEXITY);
  EXPECT_EQ(p.uiIntraPeriod, 0u);
  EXPECT_EQ(p.eSpsPpsIdStrategy, CONSTANT_ID);
  EXPECT_FALSE(p.bEnableFrameSkip);
  EXPECT_EQ(p.iMaxQp, 42);
  EXPECT_EQ(p.iMinQp, 14);
  EXPECT_FALSE(p.bEnableLongTermReference);
  EXPECT_EQ(p.iLtrMarkPeriod, 30u);
  EXPECT_EQ(p.iMultipleThreadIdc, 0);
  EXPECT_EQ(p.iLoopFilterDisableIdc, 0);
  EXPECT_FALSE(p.bEnableDenoise);
  EXPECT_FALSE(p.bEnableBackgroundDetection);
  EXPECT_FALSE(p.bEnableAdaptiveQuant);
  EXPECT_TRUE(p.bEnableSceneChangeDetect);
  // A field the table leaves alone keeps OpenH264's default.
  SEncParamExt defaults{};
  ISVCEncoder* plain = nullptr;
  ASSERT_EQ(WelsCreateSVCEncoder(&plain), 0);
  plain->GetDefaultParams(&defaults);
  WelsDestroySVCEncoder(plain);
  // fill_params assigns neither of these two, so a difference would mean that the defaults weren't
  // loaded or were cleared afterwards.
  EXPECT_EQ(p.iNumRefFrame, defaults.iNumRefFrame);
  EXPECT_EQ(l.uiProfileIdc, defaults.sSpatialLayers[0].uiProfileIdc);
}

TEST(SoftwareEncoder, MinimumQuantizerFollowsTheCreationRateOnly) {
  // The rates lie on both sides of each limit: 5999 and 6000, then 14999 and 15000.
  for (auto [kbps, qp] : {std::pair{5999u, 18}, {6000u, 14}, {14999u, 14}, {15000u, 10}}) {
    OpenH264Log log;
    auto encoder = SoftwareEncoder::create(64, 64, 30, kbps, recording(log));
    ASSERT_TRUE(encoder);
    (*encoder)->set_bitrate(20000);  // a later rate doesn't change it
    ASSERT_TRUE((*encoder)->encode_memory(pattern(64, 64), true));
    // Were the quantizer taken from the later 20000 kbps, it would be 10 in all four cases, and
    // the first three would fail.
    EXPECT_EQ(log.params.iMinQp, qp) << kbps;
    EXPECT_EQ(log.params.iTargetBitrate, static_cast<int>(kbps * 1000)) << kbps;
  }
}

TEST(SoftwareEncoder, SetBitrateSendsBothOptionsOncePerChangeAndSaturates) {
  OpenH264Log log;
  auto encoder = SoftwareEncoder::create(64, 64, 30, 3000, recording(log));
  ASSERT_TRUE(encoder);
  ASSERT_TRUE((*encoder)->encode_memory(pattern(64, 64), true));
  log.calls.clear();
  (*encoder)->set_bitrate(3000);  // the creation value counts as set
  (*encoder)->set_bitrate(5000);
  (*encoder)->set_bitrate(5000);
  (*encoder)->set_bitrate(4'294'968);
  // 3000 and the second 5000 change nothing and send nothing. 4'294'968 kbps is 4,294,968,000 bits
  // per second, just past 32 unsigned bits: wrapping would leave 704, so the expected 2147483647
  // shows that the rate is capped instead.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"BITRATE 5000000 all", "MAX_BITRATE 5000000 all",
                                                 "BITRATE 2147483647 all", "MAX_BITRATE 2147483647 all"}));
}

TEST(SoftwareEncoder, ASkippedFrameGivesNoOutputAndNoError) {
  OpenH264Log log;
  auto encoder = SoftwareEncoder::create(64, 64, 30, 1000, recording(log));
  ASSERT_TRUE(encoder);
  // Can be set after creation, as the recording encoder reads the log at each EncodeFrame.
  log.skip_frames = true;
  auto out = (*encoder)->encode_memory(pattern(64, 64), false);
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_FALSE(out->has_value());
}

TEST(SoftwareEncoder, AFailedInitializationIsAnEncodingError) {
  OpenH264Log log;
  log.init_result = 2;
  auto encoder = SoftwareEncoder::create(64, 64, 30, 1000, recording(log));
  // Creation still succeeds, because the faked failure is only met when the first frame
  // initializes OpenH264.
  ASSERT_TRUE(encoder);
  auto out = (*encoder)->encode_memory(pattern(64, 64), true);
  ASSERT_FALSE(out);
  // The chain puts the context added by encode_memory() before the cause, with the library's code
  // 2 carried through.
  EXPECT_EQ(out.error().chain(), "encoding failed: OpenH264 InitializeExt failed with code 2");
}

TEST(SoftwareEncoder, PicturesBeyondTheLargestSizeAreRefusedBeforeInitializing) {
  // 3842x2160 breaks the long side, 2160x3842 does so in portrait, and 2162x2162 breaks only the
  // short side, which a check against 3840 alone would let through.
  for (auto [w, h] : {std::pair{3842u, 2160u}, {2162u, 2162u}, {2160u, 3842u}}) {
    OpenH264Log log;
    auto encoder = SoftwareEncoder::create(w, h, 30, 1000, recording(log));
    ASSERT_TRUE(encoder);
    // A buffer of the full size, so that the conversion succeeds and the size check is what
    // refuses the picture.
    auto out = (*encoder)->encode_memory(std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0), true);
    ASSERT_FALSE(out) << w << "x" << h;
    EXPECT_EQ(out.error().chain(),
              "encoding failed: Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
    EXPECT_EQ(std::count(log.calls.begin(), log.calls.end(), "InitializeExt"), 0);
  }
  // The limits themselves are allowed. These two run on the real library, so they also show that
  // it accepts such pictures in both orientations.
  for (auto [w, h] : {std::pair{3840u, 2160u}, {2160u, 3840u}}) {
    auto encoder = SoftwareEncoder::create(w, h, 30, 20000);
    ASSERT_TRUE(encoder);
    auto out = (*encoder)->encode_memory(std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0), true);
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_TRUE(out->has_value() && (*out)->keyframe);
  }
}

// Goes through the factory and so sees the encoder as the VideoEncoder interface.
TEST(SoftwareEncoder, NeverUsesLongTermReferencesOrTextures) {
  auto encoder = create_software_encoder(64, 64, 30, 1000);
  ASSERT_TRUE(encoder);
  EXPECT_EQ((*encoder)->ltr_slots(), 0);
  EXPECT_FALSE((*encoder)->supports_ltr());
  EXPECT_FALSE((*encoder)->takes_textures());
  (*encoder)->set_ltr_action(LtrAction{.mark = true, .mark_slot = 1});
  auto out = (*encoder)->encode_memory(pattern(64, 64), true);
  ASSERT_TRUE(out && out->has_value());
  // Marking slot 1 was asked for above, but set_ltr_action() does nothing here, so the frame must
  // not claim a long-term reference.
  EXPECT_FALSE((*out)->ltr.has_value());
}

}  // namespace
}  // namespace corvane::host::encoder
