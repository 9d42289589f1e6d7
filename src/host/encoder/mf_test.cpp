#include "src/host/encoder/mf.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/sim/media_foundation_sim.h"
#include "src/host/capture/frame.h"
#include "src/host/capture/test_support.h"
#include "src/host/encoder/test_support.h"

namespace corvane::host::encoder {
namespace {

namespace mf = platform::mf;
namespace gfx = platform::gfx;
namespace api = platform::mf::codecapi;
using platform::sim::SimEncoderEntry;
using platform::sim::SimMediaFoundation;
using platform::sim::SimTransformScript;
using namespace corvane::host::encoder::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Decoded pictures against their source, in dB over B, G and R: the same
// floor as the software encoder's round trip, which a BT.601 mix-up fails.
constexpr double kPsnrFloor = 36.0;
constexpr std::uint32_t kW = 128, kH = 96;
constexpr std::uint8_t kFps = 30;
constexpr std::uint32_t kKbps = 4000;

// A scripted Media Foundation installed for one test.
class MfEncoderTest : public ::testing::Test {
 protected:
  MfEncoderTest() : scope_(sim_) {}

  void add(std::uint32_t subtype, SimTransformScript script, std::u16string name = u"Sim Encoder",
           std::optional<std::uint64_t> luid = std::nullopt) {
    sim_.add_encoder(subtype, SimEncoderEntry{.friendly_name = std::move(name), .adapter_luid = luid,
                                              .script = std::move(script)});
  }
  void add_h264(SimTransformScript script = {}) { add(mf::kSubtypeH264, std::move(script)); }

  Result<std::unique_ptr<VideoEncoder>> create(Codec codec = Codec::H264,
                                               const capture::CapturedFrame* gpu_frame = nullptr) {
    return create_mf_encoder(codec, kW, kH, kFps, kKbps, gpu_frame, clock_);
  }
  std::shared_ptr<platform::sim::SimTransformLog> log(std::size_t i = 0) { return sim_.transforms().at(i); }
  gfx::FaultPlan& faults() { return *sim_.faults(); }

  SimMediaFoundation sim_;
  mf::testing::ScopedMediaFoundation scope_;
  ManualClock clock_;
};

// Encodes `frames` pattern frames (keyframe first) and checks every one decodes near its source.
void expect_round_trip(VideoEncoder& encoder, int frames) {
  Decoder decoder;
  for (int i = 0; i < frames; ++i) {
    const auto source = pattern(kW, kH, static_cast<std::uint32_t>(i));
    auto out = encoder.encode_memory(source, i == 0);
    ASSERT_TRUE(out) << out.error().chain();
    ASSERT_TRUE(out->has_value()) << "frame " << i;
    if (i == 0) {
      EXPECT_TRUE((*out)->keyframe);
    }
    auto picture = decoder.decode((*out)->data);
    ASSERT_TRUE(picture) << picture.error().chain();
    EXPECT_GT(psnr(to_bgra(*picture, kBt709), source), kPsnrFloor) << "frame " << i;
  }
}

class MfModes : public MfEncoderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MfModes, ConfiguresTheTransformAndEncodesDecodablePictures) {
  add_h264(SimTransformScript{.async = GetParam()});
  auto encoder = create();
  ASSERT_TRUE(encoder) << encoder.error().chain();
  EXPECT_EQ((*encoder)->info().name, "Sim Encoder");
  EXPECT_TRUE((*encoder)->info().hardware);
  EXPECT_EQ((*encoder)->info().codec, Codec::H264);
  EXPECT_FALSE((*encoder)->takes_textures());
  EXPECT_TRUE((*encoder)->supports_ltr());
  expect_round_trip(**encoder, 4);

  const auto& t = *log();
  const std::uint32_t bps = kKbps * 1000;
  EXPECT_EQ(t.codec_value(api::kLowLatencyMode), mf::Variant::boolean(true));
  EXPECT_EQ(t.codec_value(api::kRateControlMode), mf::Variant::ui4(api::kRateControlLowDelayVbr));
  EXPECT_EQ(t.codec_value(api::kMeanBitRate), mf::Variant::ui4(bps));
  EXPECT_EQ(t.codec_value(api::kMaxBitRate), mf::Variant::ui4(bps * 3 / 2));
  EXPECT_EQ(t.codec_value(api::kBPictureCount), mf::Variant::ui4(0));
  EXPECT_EQ(t.codec_value(api::kGopSize), mf::Variant::ui4(kFps * 600));
  EXPECT_EQ(t.codec_value(api::kQualityVsSpeed), mf::Variant::ui4(60));
  EXPECT_EQ(t.codec_value(api::kLtrBufferControl), mf::Variant::ui4(0x10002));
  EXPECT_EQ(t.codec_value(api::kCabacEnable), mf::Variant::boolean(true));
  EXPECT_THAT(t.messages, ElementsAre(mf::TransformMessage::CommandFlush, mf::TransformMessage::NotifyBeginStreaming,
                                      mf::TransformMessage::NotifyStartOfStream));
  ASSERT_TRUE(t.output_type && t.input_type);
  EXPECT_EQ(*t.output_type->get_uint64(mf::key::kFrameSize), mf::pack_pair(kW, kH));
  EXPECT_EQ(*t.output_type->get_uint64(mf::key::kFrameRate), mf::pack_pair(kFps, 1));
  EXPECT_EQ(*t.output_type->get_uint32(mf::key::kMpeg2Profile), mf::kProfileH264High);
  EXPECT_EQ(*t.output_type->get_uint32(mf::key::kYuvMatrix), mf::kMatrixBt709);
  EXPECT_EQ(*t.output_type->get_uint32(mf::key::kNominalRange), mf::kNominalRange16To235);
  EXPECT_EQ(*t.input_type->get_guid(mf::key::kSubtype), mf::kSubtypeNv12);
  EXPECT_EQ(*t.input_type->get_uint32(mf::key::kDefaultStride), kW);
  // Test encode, two reference check frames, then ours; each lasts 1/30 s.
  ASSERT_EQ(t.sample_durations.size(), 7u);
  EXPECT_EQ(t.sample_durations.front(), 10'000'000 / kFps);

  encoder->reset();
  EXPECT_THAT(t.messages, ::testing::IsSupersetOf({mf::TransformMessage::NotifyEndOfStream,
                                                   mf::TransformMessage::NotifyEndStreaming}));
  EXPECT_EQ(t.messages.back(), mf::TransformMessage::NotifyEndStreaming);
  EXPECT_TRUE(t.shut_down);
  EXPECT_TRUE(t.object_shut_down);
  EXPECT_TRUE(t.released);
  EXPECT_EQ(sim_.held(), 0);
}

INSTANTIATE_TEST_SUITE_P(SyncAndAsync, MfModes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Async" : "Sync"; });

TEST_F(MfEncoderTest, NoEncoderForTheCodecIsNoHardwareEncoderAvailable) {
  add_h264();
  auto encoder = create(Codec::H265);
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error().chain(), kNoHardwareEncoder);
  sim_.fail_startup("Media Foundation (mfplat.dll) is missing");
  EXPECT_EQ(create().error().chain(), "Media Foundation (mfplat.dll) is missing");
}

// How a transform's script shows in the created encoder.
struct ScriptCase {
  std::string name;
  std::uint32_t subtype;
  Codec codec;
  std::u16string friendly;
  SimTransformScript script;
  std::uint32_t rate_control;  // the mode left set
  std::uint8_t ltr_slots;
  int ltr_controls;  // times the LTR buffer control was set
  bool logs_ltr_refusal;
};

class MfScripts : public MfEncoderTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(MfScripts, CreationAdaptsToTheTransform) {
  const ScriptCase& c = GetParam();
  add(c.subtype, c.script, c.friendly);
  log::Capture logs;
  auto encoder = create(c.codec);
  ASSERT_TRUE(encoder) << encoder.error().chain();
  EXPECT_EQ((*encoder)->ltr_slots(), c.ltr_slots);
  const auto& t = *log();
  if (c.script.codec_api) {
    EXPECT_EQ(t.codec_value(api::kRateControlMode), mf::Variant::ui4(c.rate_control));
  }
  EXPECT_EQ(t.codec_sets(api::kLtrBufferControl), c.ltr_controls);
  EXPECT_EQ(logs.contains(kMfLogTarget, log::Level::info,
                          "the encoder doesn't follow long-term reference frame controls, not using them"),
            c.logs_ltr_refusal);
  // Whatever the script, frames come out.
  auto out = (*encoder)->encode_memory(pattern(kW, kH), true);
  ASSERT_TRUE(out && out->has_value()) << (out ? "no output" : out.error().chain());
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, MfScripts,
    ::testing::Values(
        ScriptCase{"RefusesLowDelayVbr", mf::kSubtypeH264, Codec::H264, u"Sim", {.refuse_low_delay_vbr = true},
                   api::kRateControlCbr, 2, 1, false},
        ScriptCase{"NoLtrReports", mf::kSubtypeH264, Codec::H264, u"Sim", {.report_ltr = false},
                   api::kRateControlLowDelayVbr, 0, 1, true},
        ScriptCase{"IgnoresLtrControls", mf::kSubtypeH264, Codec::H264, u"Sim", {.honour_ltr = false},
                   api::kRateControlLowDelayVbr, 0, 1, true},
        ScriptCase{"RefusesLtrSlots", mf::kSubtypeH264, Codec::H264, u"Sim", {.accept_ltr = false},
                   api::kRateControlLowDelayVbr, 0, 0, false},
        ScriptCase{"NoCodecApi", mf::kSubtypeH264, Codec::H264, u"Sim", {.codec_api = false}, 0, 0, 0, false},
        ScriptCase{"HevcNeverAsksForLtr", mf::kSubtypeHevc, Codec::H265, u"Sim", {}, api::kRateControlLowDelayVbr, 0,
                   0, false},
        ScriptCase{"Av1OnNvidiaAsksForLtr", mf::kSubtypeAv1, Codec::AV1, u"NVIDIA AV1 Encoder", {},
                   api::kRateControlLowDelayVbr, 2, 1, false},
        ScriptCase{"Av1ElsewhereDoesNot", mf::kSubtypeAv1, Codec::AV1, u"nvidia av1", {},
                   api::kRateControlLowDelayVbr, 0, 0, false},
        ScriptCase{"TransformProvidesSamples", mf::kSubtypeH264, Codec::H264, u"Sim", {.provides_samples = true},
                   api::kRateControlLowDelayVbr, 2, 1, false}),
    [](const auto& info) { return info.param.name; });

// One failing call in creation: its error as the chain shows it after the
// encoder's name, for a synchronous and an asynchronous transform.
struct FaultCase {
  std::string call;
  std::string chain;  // after "Sim Encoder: "
  bool async = false;
};

class MfCreationFaults : public MfEncoderTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(MfCreationFaults, AFailingEncoderIsShutDownAndTheNextOneTried) {
  const FaultCase& c = GetParam();
  add_h264(SimTransformScript{.async = c.async});
  add_h264(SimTransformScript{.async = c.async});
  faults().fail(c.call, gfx::kEInvalidArg, 1);
  auto encoder = create();
  ASSERT_TRUE(encoder) << encoder.error().chain();
  // Every transform but the one in use was shut down (a failed activation made none).
  const auto logs = sim_.transforms();
  ASSERT_FALSE(logs.empty());
  EXPECT_FALSE(logs.back()->object_shut_down);
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const auto& l) { return l->object_shut_down; }),
            static_cast<long>(logs.size()) - 1);
  EXPECT_EQ(sim_.held(), 1);

  // When every encoder fails, the last one's error is the result.
  faults().fail(c.call, gfx::kEInvalidArg, -1);
  auto failed = create();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "Sim Encoder: " + c.chain + "The parameter is incorrect. (0x80070057)");
  faults().clear_all();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, MfCreationFaults,
    ::testing::Values(FaultCase{"ActivateObject", "ActivateObject: "}, FaultCase{"GetAttributes", "GetAttributes: "},
                      FaultCase{"MF_TRANSFORM_ASYNC_UNLOCK", "ASYNC_UNLOCK: ", true},
                      FaultCase{"MFCreateMediaType", "MFCreateMediaType: "},
                      FaultCase{"MF_MT_FRAME_SIZE", ""}, FaultCase{"MF_MT_MPEG2_PROFILE", ""},
                      FaultCase{"SetOutputType", "SetOutputType: "},
                      FaultCase{"SetInputType", "SetInputType(NV12): "},
                      FaultCase{"GetOutputStreamInfo", ""},
                      FaultCase{"MFT_MESSAGE_NOTIFY_BEGIN_STREAMING", ""},
                      FaultCase{"ProcessInput", "test encode failed: ProcessInput: "},
                      FaultCase{"ProcessInput", "test encode failed: ProcessInput: ", true},
                      FaultCase{"ProcessOutput", "test encode failed: ProcessOutput: "},
                      FaultCase{"GetEvent", "test encode failed: GetEvent: ", true}),
    [](const auto& info) {
      std::string name = info.param.call + (info.param.async ? "Async" : "");
      std::erase_if(name, [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); });
      return name;
    });

TEST_F(MfEncoderTest, OptionalColourAttributesMayBeRefused) {
  add_h264();
  faults().fail(std::string(mf::key::kVideoPrimaries), gfx::kEInvalidArg, -1);
  faults().fail(std::string(mf::key::kLowLatency), gfx::kEInvalidArg, -1);
  auto encoder = create();
  ASSERT_TRUE(encoder) << encoder.error().chain();
  EXPECT_FALSE(log()->output_type->has(mf::key::kVideoPrimaries));
}

TEST_F(MfEncoderTest, AnAsynchronousTransformThatNeverAnswersTimesOut) {
  add_h264(SimTransformScript{.async = true, .never_answer = true});
  // The encoder polls the event queue and sleeps on the manual clock: move
  // the clock on until creation gives up.
  auto pending = std::async(std::launch::async, [&] { return create(); });
  while (pending.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    clock_.advance(std::chrono::milliseconds(10));
  }
  auto encoder = pending.get();
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error().chain(), "Sim Encoder: test encode failed: " + std::string(kNoResponse));
}

TEST_F(MfEncoderTest, AnErrorEventFailsTheFrame) {
  add_h264(SimTransformScript{.async = true, .error_event = gfx::kEOutOfMemory});
  auto encoder = create();
  ASSERT_FALSE(encoder);
  EXPECT_THAT(encoder.error().chain(),
              HasSubstr("test encode failed: the hardware encoder reported an error: Not enough memory"));
}

struct ChangeCase {
  std::string name;
  bool async;
  int per_frame;
  bool works;
};

class MfFormatChanges : public MfEncoderTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(MfFormatChanges, OutputFormatChangesAreFollowedUpToALimit) {
  const ChangeCase& c = GetParam();
  add_h264(SimTransformScript{.async = c.async, .in_band_parameter_sets = false, .stream_changes_per_frame = c.per_frame});
  auto encoder = create();
  if (!c.works) {
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().chain(), "Sim Encoder: test encode failed: " + std::string(kKeepsChangingFormat));
    return;
  }
  ASSERT_TRUE(encoder) << encoder.error().chain();
  expect_round_trip(**encoder, 3);
  // Each change sets the output type again.
  EXPECT_FALSE(static_cast<MfEncoder&>(**encoder).sequence_header().empty());
}

INSTANTIATE_TEST_SUITE_P(Changes, MfFormatChanges,
                         ::testing::Values(ChangeCase{"SyncTwice", false, 2, true},
                                           ChangeCase{"SyncThreeTimes", false, 3, false},
                                           ChangeCase{"AsyncOnce", true, 1, true},
                                           ChangeCase{"AsyncThreeTimes", true, 3, true}),
                         [](const auto& info) { return info.param.name; });

TEST(MfParameterSets, KeyframesCarryTheParameterSetsOnce) {
  for (bool in_band : {true, false}) {
    SimMediaFoundation sim;
    mf::testing::ScopedMediaFoundation scope(sim);
    sim.add_encoder(mf::kSubtypeH264, {.friendly_name = u"Sim",
                                       .script = {.in_band_parameter_sets = in_band, .clean_point = in_band}});
    auto encoder = create_mf_encoder(Codec::H264, kW, kH, kFps, kKbps, nullptr);
    ASSERT_TRUE(encoder) << encoder.error().chain();
    EXPECT_EQ(static_cast<MfEncoder&>(**encoder).sequence_header().empty(), in_band);
    auto key = (*encoder)->encode_memory(pattern(kW, kH, 1), true);
    ASSERT_TRUE(key && key->has_value());
    // Without a clean point the IDR slice tells the keyframe.
    EXPECT_TRUE((*key)->keyframe);
    const auto types = detail::nal_types((*key)->data, Codec::H264);
    EXPECT_EQ(std::count(types.begin(), types.end(), 7), 1) << "in band " << in_band;
    EXPECT_EQ(std::count(types.begin(), types.end(), 8), 1) << "in band " << in_band;
    auto next = (*encoder)->encode_memory(pattern(kW, kH, 2), false);
    ASSERT_TRUE(next && next->has_value());
    EXPECT_FALSE((*next)->keyframe);
    EXPECT_THAT(detail::nal_types((*next)->data, Codec::H264), ::testing::Not(::testing::Contains(7)));
  }
}

TEST_F(MfEncoderTest, LongTermReferenceActionsApplyToOneFrameAndYieldToKeyframes) {
  add_h264();
  auto encoder = create();
  ASSERT_TRUE(encoder) << encoder.error().chain();
  const auto& t = *log();
  const int marks = t.codec_sets(api::kMarkLtrFrame), uses = t.codec_sets(api::kUseLtrFrame);

  (*encoder)->set_ltr_action(LtrAction{.mark = true, .mark_slot = 0, .reference = true, .reference_slot = 1});
  auto out = (*encoder)->encode_memory(pattern(kW, kH, 1), false);
  ASSERT_TRUE(out && out->has_value());
  EXPECT_EQ(t.codec_value(api::kUseLtrFrame), mf::Variant::ui4(0x10000 | 0b10));
  EXPECT_EQ(t.codec_value(api::kMarkLtrFrame), mf::Variant::ui4(0));
  ASSERT_TRUE((*out)->ltr);
  EXPECT_EQ(*(*out)->ltr, (LtrReport{.marked = 0, .used = 0b10}));

  // A keyframe request wins: only the keyframe control, and the action is spent.
  const int keys = t.codec_sets(api::kForceKeyFrame);
  (*encoder)->set_ltr_action(LtrAction{.mark = true, .mark_slot = 1});
  ASSERT_TRUE((*encoder)->encode_memory(pattern(kW, kH, 2), true));
  EXPECT_EQ(t.codec_sets(api::kForceKeyFrame), keys + 1);
  EXPECT_EQ(t.codec_sets(api::kMarkLtrFrame), marks + 1);
  ASSERT_TRUE((*encoder)->encode_memory(pattern(kW, kH, 3), false));
  EXPECT_EQ(t.codec_sets(api::kMarkLtrFrame), marks + 1);
  EXPECT_EQ(t.codec_sets(api::kUseLtrFrame), uses + 1);

  // A refused control fails the frame with its name, and the encoder goes on.
  faults().fail(std::string(api::kUseLtrFrame), gfx::kEInvalidArg);
  (*encoder)->set_ltr_action(LtrAction{.reference = true, .reference_slot = 1});
  auto refused = (*encoder)->encode_memory(pattern(kW, kH, 4), false);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().chain(), HasSubstr("CODECAPI_AVEncVideoUseLTRFrame: The parameter is incorrect."));
  EXPECT_TRUE((*encoder)->encode_memory(pattern(kW, kH, 5), false));
}

TEST_F(MfEncoderTest, BitRateChangesReachTheTransformOnceAndSaturate) {
  add_h264();
  auto encoder = create();
  ASSERT_TRUE(encoder) << encoder.error().chain();
  const auto& t = *log();
  const int sets = t.codec_sets(api::kMeanBitRate);
  (*encoder)->set_bitrate(kKbps);
  EXPECT_EQ(t.codec_sets(api::kMeanBitRate), sets);
  (*encoder)->set_bitrate(5000);
  (*encoder)->set_bitrate(5000);
  EXPECT_EQ(t.codec_sets(api::kMeanBitRate), sets + 1);
  EXPECT_EQ(t.codec_value(api::kMaxBitRate), mf::Variant::ui4(7'500'000));
  (*encoder)->set_bitrate(4'294'968);
  EXPECT_EQ(t.codec_value(api::kMeanBitRate), mf::Variant::ui4(4'294'967'295u));
  EXPECT_EQ(t.codec_value(api::kMaxBitRate), mf::Variant::ui4(4'294'967'295u / 2));
}

TEST_F(MfEncoderTest, MemoryEncoderRefusesTexturesAndBadFramesButGoesOn) {
  add_h264();
  auto encoder = create();
  ASSERT_TRUE(encoder) << encoder.error().chain();
  capture::CapturedFrame frame;
  EXPECT_EQ((*encoder)->encode_texture(frame, false).error().chain(), kTakesMemory);
  auto short_frame = (*encoder)->encode_memory(std::vector<std::uint8_t>(kW * kH * 4 - 1), false);
  ASSERT_FALSE(short_frame);
  EXPECT_THAT(short_frame.error().chain(), ::testing::StartsWith("color conversion failed: "));
  faults().fail("MFCreateMemoryBuffer", gfx::kOk);
  EXPECT_THAT((*encoder)->encode_memory(pattern(kW, kH), false).error().chain(),
              ::testing::StartsWith("MFCreateMemoryBuffer: "));
  expect_round_trip(**encoder, 2);
}

TEST(MfNames, FriendlyNamesAndNalUnits) {
  EXPECT_EQ(detail::friendly_name_text(std::nullopt), "Media Foundation encoder");
  EXPECT_EQ(detail::friendly_name_text(u"Enc \u00e9\U0001F600"), "Enc \xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(detail::friendly_name_text(std::u16string(u"bad ") + char16_t(0xD800)), "");
  EXPECT_EQ(detail::friendly_name_text(std::u16string(u"bad ") + char16_t(0xDC00) + u"x"), "");

  const std::vector<std::uint8_t> hevc_cra{0, 0, 0, 1, 21 << 1, 1, 0xAA};
  const std::vector<std::uint8_t> hevc_trail{0, 0, 1, 1 << 1, 1, 0xAA};
  const std::vector<std::uint8_t> h264_idr{0, 0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 1, 0x65, 0x88};
  EXPECT_TRUE(detail::has_key_nal(hevc_cra, Codec::H265));
  EXPECT_FALSE(detail::has_key_nal(hevc_trail, Codec::H265));
  EXPECT_TRUE(detail::has_key_nal(h264_idr, Codec::H264));
  EXPECT_FALSE(detail::has_key_nal(h264_idr, Codec::AV1));
  EXPECT_THAT(detail::nal_types(h264_idr, Codec::H264), ElementsAre(7, 8, 5));

  EXPECT_EQ(detail::ltr_report(0xFFFF), (LtrReport{.marked = std::nullopt, .used = 0}));
  EXPECT_EQ(detail::ltr_report(0x00020001), (LtrReport{.marked = 1, .used = 2}));
}

}  // namespace
}  // namespace corvane::host::encoder
