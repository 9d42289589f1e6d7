/*
 * Runs the Media Foundation encoder against a scripted simulation of the platform and of a
 * Direct3D 11 device, without a graphics driver. The tests list simulated encoders, create a
 * VideoEncoder from them, then decode the pictures it returns and read the controls and messages
 * logged for the transform. One fixture owns the simulation, keeps it installed for the test and
 * supplies a manual clock; the texture fixture builds on it with a simulated GPU and captured
 * frames. Creation itself already encodes frames, so scripts, faults and log captures that concern
 * it must be in place before it, and counters of later activity are read after it.
 */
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
constexpr std::uint32_t kW = 128, kH = 96;
constexpr std::uint8_t kFps = 30;
constexpr std::uint32_t kKbps = 4000;

// A scripted Media Foundation installed for one test.
class MfEncoderTest : public ::testing::Test {
 protected:
  // Installs the simulation before the test body runs; create_mf_encoder isn't handed sim_ and
  // finds it through this scope.
  MfEncoderTest() : scope_(sim_) {}

  // `luid` ties the listed encoder to a graphics adapter. Texture tests pass 7 to match their
  // simulated GPU or 99 to be on another one; memory tests leave it out.
  void add(std::uint32_t subtype, SimTransformScript script, std::u16string name = u"Sim Encoder",
           std::optional<std::uint64_t> luid = std::nullopt) {
    sim_.add_encoder(subtype, SimEncoderEntry{.friendly_name = std::move(name), .adapter_luid = luid,
                                              .script = std::move(script)});
  }
  void add_h264(SimTransformScript script = {}) { add(mf::kSubtypeH264, std::move(script)); }

  // Without `gpu_frame` this asks for memory mode. With a frame that has a texture, texture mode
  // is tried first, so one call can activate more than one transform.
  Result<std::unique_ptr<VideoEncoder>> create(Codec codec = Codec::H264,
                                               const capture::CapturedFrame* gpu_frame = nullptr) {
    return create_mf_encoder(codec, kW, kH, kFps, kKbps, gpu_frame, clock_);
  }
  // Counts transforms in the order they were made, including those given up during creation; `at`
  // throws when there is no such transform. The log stays readable after the encoder is dropped.
  std::shared_ptr<platform::sim::SimTransformLog> log(std::size_t i = 0) { return sim_.transforms().at(i); }
  // Faults for the Media Foundation calls only; the Direct3D device of the texture tests has a
  // plan of its own.
  gfx::FaultPlan& faults() { return *sim_.faults(); }

  // Must stay declared before scope_: members are built in this order and destroyed in reverse, so
  // the simulation exists when the scope installs it and is still there when the scope ends.
  SimMediaFoundation sim_;
  mf::testing::ScopedMediaFoundation scope_;
  // Time stands still unless a test advances it, so a slow machine can't run an encoder into its
  // 1500 ms response deadline.
  ManualClock clock_;
};

// Encodes `frames` pattern frames (keyframe first) and checks every one decodes near its source.
void expect_round_trip(VideoEncoder& encoder, int frames) {
  // One decoder serves the whole run, because frames after the first may be predicted from earlier
  // pictures; the keyframe requested for frame 0 gives it a starting point.
  Decoder decoder;
  for (int i = 0; i < frames; ++i) {
    const auto source = pattern(kW, kH, static_cast<std::uint32_t>(i));
    auto out = encoder.encode_memory(source, i == 0);
    // A failed ASSERT returns from this helper only; the test that called it carries on.
    ASSERT_TRUE(out) << out.error().chain();
    ASSERT_TRUE(out->has_value()) << "frame " << i;
    if (i == 0) {
      EXPECT_TRUE((*out)->keyframe);
    }
    auto picture = decoder.decode((*out)->data);
    ASSERT_TRUE(picture) << picture.error().chain();
    // The picture is turned back with BT.709, the matrix the encoder declares in its output type,
    // so a wrong matrix on either side shows up as a low ratio.
    EXPECT_GT(psnr(to_bgra(*picture, kBt709), source), kPsnrFloor) << "frame " << i;
  }
}

// The parameter chooses the transform's kind: true for an asynchronous one driven by events, false
// for a synchronous one.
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
  // 4000 kbps become 4,000,000 bits per second as the mean, and the maximum is one and a half
  // times that, 6,000,000.
  const std::uint32_t bps = kKbps * 1000;
  EXPECT_EQ(t.codec_value(api::kLowLatencyMode), mf::Variant::boolean(true));
  EXPECT_EQ(t.codec_value(api::kRateControlMode), mf::Variant::ui4(api::kRateControlLowDelayVbr));
  EXPECT_EQ(t.codec_value(api::kMeanBitRate), mf::Variant::ui4(bps));
  EXPECT_EQ(t.codec_value(api::kMaxBitRate), mf::Variant::ui4(bps * 3 / 2));
  EXPECT_EQ(t.codec_value(api::kBPictureCount), mf::Variant::ui4(0));
  // 30 × 600 = 18,000 frames, ten minutes of video, so keyframes in normal streaming come from
  // explicit requests and not from the group length.
  EXPECT_EQ(t.codec_value(api::kGopSize), mf::Variant::ui4(kFps * 600));
  EXPECT_EQ(t.codec_value(api::kQualityVsSpeed), mf::Variant::ui4(60));
  // The low half of the value, 2, agrees with the two slots the encoder reports once such a
  // transform passes its reference check.
  EXPECT_EQ(t.codec_value(api::kLtrBufferControl), mf::Variant::ui4(0x10002));
  EXPECT_EQ(t.codec_value(api::kCabacEnable), mf::Variant::boolean(true));
  // ElementsAre fixes the order and the number of messages: neither the encodes made during
  // creation nor the four frames above may add a flush, a drain or a restart.
  EXPECT_THAT(t.messages, ElementsAre(mf::TransformMessage::CommandFlush, mf::TransformMessage::NotifyBeginStreaming,
                                      mf::TransformMessage::NotifyStartOfStream));
  // Stops here when a type was never set, as the checks below dereference both.
  ASSERT_TRUE(t.output_type && t.input_type);
  EXPECT_EQ(*t.output_type->get_uint64(mf::key::kFrameSize), mf::pack_pair(kW, kH));
  EXPECT_EQ(*t.output_type->get_uint64(mf::key::kFrameRate), mf::pack_pair(kFps, 1));
  EXPECT_EQ(*t.output_type->get_uint32(mf::key::kMpeg2Profile), mf::kProfileH264High);
  EXPECT_EQ(*t.output_type->get_uint32(mf::key::kYuvMatrix), mf::kMatrixBt709);
  EXPECT_EQ(*t.output_type->get_uint32(mf::key::kNominalRange), mf::kNominalRange16To235);
  EXPECT_EQ(*t.input_type->get_guid(mf::key::kSubtype), mf::kSubtypeNv12);
  // The luma plane of NV12 has one byte per pixel, so the stride in bytes equals the width, 128.
  EXPECT_EQ(*t.input_type->get_uint32(mf::key::kDefaultStride), kW);
  // Test encode, two reference check frames, then ours; each lasts 1/30 s.
  ASSERT_EQ(t.sample_durations.size(), 7u);
  // Durations are in units of 100 ns: 10,000,000 / 30 gives 333,333, with the remainder dropped.
  EXPECT_EQ(t.sample_durations.front(), 10'000'000 / kFps);

  // Dropping the encoder ends the stream and shuts the transform down; everything below reads what
  // the destructor left in the log.
  encoder->reset();
  EXPECT_THAT(t.messages, ::testing::IsSupersetOf({mf::TransformMessage::NotifyEndOfStream,
                                                   mf::TransformMessage::NotifyEndStreaming}));
  // Together with the check above this fixes the order: the end of the stream is announced
  // somewhere before, and the end of streaming comes last.
  EXPECT_EQ(t.messages.back(), mf::TransformMessage::NotifyEndStreaming);
  EXPECT_TRUE(t.shut_down);
  EXPECT_TRUE(t.object_shut_down);
  EXPECT_TRUE(t.released);
  // Nothing may remain held once the encoder is gone; a living encoder accounts for one, as the
  // creation fault test checks.
  EXPECT_EQ(sim_.held(), 0);
}

INSTANTIATE_TEST_SUITE_P(SyncAndAsync, MfModes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Async" : "Sync"; });

// Only H.264 is listed, so asking for H.265 finds no candidate and gives the general error.
TEST_F(MfEncoderTest, NoEncoderForTheCodecIsNoHardwareEncoderAvailable) {
  add_h264();
  auto encoder = create(Codec::H265);
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error().chain(), kNoHardwareEncoder);
  // A startup failure comes before any encoder is looked at, so its text stands alone, without an
  // encoder's name in front.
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
  // Not compared when the script has no codec API, because then no control can be set; such a case
  // just holds 0.
  std::uint32_t rate_control;  // the mode left set
  std::uint8_t ltr_slots;
  // Zero both when the transform refuses the control and for encoders where it stays unset. One
  // with no slots left means that the control was accepted but the check of the references failed.
  int ltr_controls;  // times the LTR buffer control was set
  // True only where the control was accepted and the check then failed; a refusal of the control
  // itself isn't reported with this message.
  bool logs_ltr_refusal;
};

class MfScripts : public MfEncoderTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(MfScripts, CreationAdaptsToTheTransform) {
  const ScriptCase& c = GetParam();
  add(c.subtype, c.script, c.friendly);
  // Has to exist before create, as the message about long-term references is written during
  // creation.
  log::Capture logs;
  auto encoder = create(c.codec);
  ASSERT_TRUE(encoder) << encoder.error().chain();
  EXPECT_EQ((*encoder)->ltr_slots(), c.ltr_slots);
  const auto& t = *log();
  if (c.script.codec_api) {
    EXPECT_EQ(t.codec_value(api::kRateControlMode), mf::Variant::ui4(c.rate_control));
  }
  EXPECT_EQ(t.codec_sets(api::kLtrBufferControl), c.ltr_controls);
  // Compares in both directions, so the cases that don't expect the message also prove that it is
  // absent.
  EXPECT_EQ(logs.contains(kMfLogTarget, log::Level::info,
                          "the encoder doesn't follow long-term reference frame controls, not using them"),
            c.logs_ltr_refusal);
  // Whatever the script, frames come out.
  auto out = (*encoder)->encode_memory(pattern(kW, kH), true);
  ASSERT_TRUE(out && out->has_value()) << (out ? "no output" : out.error().chain());
}

// Refusing low-delay VBR leaves constant bit rate set, and creation still succeeds. Two scripts
// accept the reference control but don't report or don't follow it, and both end with no slots:
// acceptance alone isn't enough. The two AV1 cases have the same script and differ in the friendly
// name, which therefore decides whether references are asked for.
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
  // The name under which the fault plan knows the call; for attributes and messages it is the name
  // of the key or message itself.
  std::string call;
  // The context between the encoder's name and the system's message. It is empty for steps that
  // pass their error on without naming the call.
  std::string chain;  // after "Sim Encoder: "
  // Needed for the steps that only asynchronous transforms go through, such as the unlock and
  // GetEvent.
  bool async = false;
};

class MfCreationFaults : public MfEncoderTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(MfCreationFaults, AFailingEncoderIsShutDownAndTheNextOneTried) {
  const FaultCase& c = GetParam();
  // Two equal encoders are listed so that there is a second one to fall back to when the first
  // fails.
  add_h264(SimTransformScript{.async = c.async});
  add_h264(SimTransformScript{.async = c.async});
  // The last argument is how often the fault strikes. With 1 the first encoder uses it up and the
  // second one succeeds.
  faults().fail(c.call, gfx::kEInvalidArg, 1);
  auto encoder = create();
  ASSERT_TRUE(encoder) << encoder.error().chain();
  // Every transform but the one in use was shut down (a failed activation made none).
  const auto logs = sim_.transforms();
  // back() on an empty vector would be undefined, so the test stops here if no transform was made.
  ASSERT_FALSE(logs.empty());
  EXPECT_FALSE(logs.back()->object_shut_down);
  // When SetOutputType fails there are two logs and one shut down. When ActivateObject fails the
  // first encoder leaves no log, so there is one log and none shut down.
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const auto& l) { return l->object_shut_down; }),
            static_cast<long>(logs.size()) - 1);
  // Only the encoder in use holds anything; the one that failed has been let go completely.
  EXPECT_EQ(sim_.held(), 1);

  // When every encoder fails, the last one's error is the result.
  faults().fail(c.call, gfx::kEInvalidArg, -1);
  auto failed = create();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "Sim Encoder: " + c.chain + "The parameter is incorrect. (0x80070057)");
  // The encoder from the first half is still alive and is torn down when the test ends; clearing
  // the standing fault keeps it out of that teardown.
  faults().clear_all();
}

// ProcessInput appears twice because synchronous and asynchronous transforms reach it along
// different paths, and both must report it as a failed test encode.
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
      // The suffix keeps the names unique, which GoogleTest demands, as ProcessInput is listed for
      // both kinds of transform.
      std::string name = info.param.call + (info.param.async ? "Async" : "");
      // GoogleTest names may not hold characters such as spaces or brackets. The cast matters
      // because isalnum is undefined for negative char values.
      std::erase_if(name, [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); });
      return name;
    });

// Unlike the frame size, whose refusal ends creation, these attributes are hints: creation goes on
// without them even when the refusal is permanent.
TEST_F(MfEncoderTest, OptionalColourAttributesMayBeRefused) {
  add_h264();
  faults().fail(std::string(mf::key::kVideoPrimaries), gfx::kEInvalidArg, -1);
  faults().fail(std::string(mf::key::kLowLatency), gfx::kEInvalidArg, -1);
  auto encoder = create();
  ASSERT_TRUE(encoder) << encoder.error().chain();
  // Shows that the fault really struck, so creation succeeded without the attribute and not
  // because it was accepted.
  EXPECT_FALSE(log()->output_type->has(mf::key::kVideoPrimaries));
}

TEST_F(MfEncoderTest, AnAsynchronousTransformThatNeverAnswersTimesOut) {
  add_h264(SimTransformScript{.async = true, .never_answer = true});
  // The encoder polls the event queue and sleeps on the manual clock: move
  // the clock on until creation gives up.
  auto pending = std::async(std::launch::async, [&] { return create(); });
  // Each pass waits up to 1 ms of real time and moves the simulated clock by 10 ms, so about 150
  // passes use up the 1500 ms deadline.
  while (pending.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    clock_.advance(std::chrono::milliseconds(10));
  }
  auto encoder = pending.get();
  ASSERT_FALSE(encoder);
  // The silence already shows in the test encode, so such a transform fails creation and is never
  // handed to a caller.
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
  // How often the transform changes its output format while it produces one frame.
  int per_frame;
  // False when creation must give up with kKeepsChangingFormat.
  bool works;
};

class MfFormatChanges : public MfEncoderTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(MfFormatChanges, OutputFormatChangesAreFollowedUpToALimit) {
  const ChangeCase& c = GetParam();
  // With no parameter sets in the stream, the encoder has to fetch them from the output type,
  // which it must read again after each change.
  add_h264(SimTransformScript{.async = c.async, .in_band_parameter_sets = false, .stream_changes_per_frame = c.per_frame});
  auto encoder = create();
  if (!c.works) {
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().chain(), "Sim Encoder: test encode failed: " + std::string(kKeepsChangingFormat));
    return;
  }
  ASSERT_TRUE(encoder) << encoder.error().chain();
  // The decoder can only start because the encoder puts the parameter sets from the output type in
  // front of the keyframe.
  expect_round_trip(**encoder, 3);
  // Each change sets the output type again.
  EXPECT_FALSE(static_cast<MfEncoder&>(**encoder).sequence_header().empty());
}

// The limit differs by mode: a synchronous transform may change its format twice in one frame but
// not three times, while an asynchronous one gets through with three.
INSTANTIATE_TEST_SUITE_P(Changes, MfFormatChanges,
                         ::testing::Values(ChangeCase{"SyncTwice", false, 2, true},
                                           ChangeCase{"SyncThreeTimes", false, 3, false},
                                           ChangeCase{"AsyncOnce", true, 1, true},
                                           ChangeCase{"AsyncThreeTimes", true, 3, true}),
                         [](const auto& info) { return info.param.name; });

TEST(MfParameterSets, KeyframesCarryTheParameterSetsOnce) {
  for (bool in_band : {true, false}) {
    // A fresh simulation for each round, so the encoder listed in the first round isn't still
    // there in the second.
    SimMediaFoundation sim;
    mf::testing::ScopedMediaFoundation scope(sim);
    // With in_band false the transform neither writes parameter sets nor marks clean points, so
    // the encoder has to supply the first and recognise the keyframe by itself.
    sim.add_encoder(mf::kSubtypeH264, {.friendly_name = u"Sim",
                                       .script = {.in_band_parameter_sets = in_band, .clean_point = in_band}});
    auto encoder = create_mf_encoder(Codec::H264, kW, kH, kFps, kKbps, nullptr);
    ASSERT_TRUE(encoder) << encoder.error().chain();
    // A transform that puts the sets into its stream has none in its output type here, so the
    // header is empty exactly in that round.
    EXPECT_EQ(static_cast<MfEncoder&>(**encoder).sequence_header().empty(), in_band);
    auto key = (*encoder)->encode_memory(pattern(kW, kH, 1), true);
    ASSERT_TRUE(key && key->has_value());
    // Without a clean point the IDR slice tells the keyframe.
    EXPECT_TRUE((*key)->keyframe);
    const auto types = detail::nal_types((*key)->data, Codec::H264);
    // In H.264, type 7 is the sequence parameter set and type 8 the picture parameter set. Exactly
    // one of each means they are added when absent and not doubled when the transform wrote them.
    EXPECT_EQ(std::count(types.begin(), types.end(), 7), 1) << "in band " << in_band;
    EXPECT_EQ(std::count(types.begin(), types.end(), 8), 1) << "in band " << in_band;
    auto next = (*encoder)->encode_memory(pattern(kW, kH, 2), false);
    ASSERT_TRUE(next && next->has_value());
    EXPECT_FALSE((*next)->keyframe);
    // Parameter sets belong to keyframes only; an ordinary frame must not have them put in front.
    EXPECT_THAT(detail::nal_types((*next)->data, Codec::H264), ::testing::Not(::testing::Contains(7)));
  }
}

TEST_F(MfEncoderTest, LongTermReferenceActionsApplyToOneFrameAndYieldToKeyframes) {
  add_h264();
  auto encoder = create();
  ASSERT_TRUE(encoder) << encoder.error().chain();
  const auto& t = *log();
  // The reference check in creation may already have used these controls, so the test compares
  // with counts taken here and not with zero.
  const int marks = t.codec_sets(api::kMarkLtrFrame), uses = t.codec_sets(api::kUseLtrFrame);

  (*encoder)->set_ltr_action(LtrAction{.mark = true, .mark_slot = 0, .reference = true, .reference_slot = 1});
  auto out = (*encoder)->encode_memory(pattern(kW, kH, 1), false);
  ASSERT_TRUE(out && out->has_value());
  // Slot 1 becomes the bitmap 1 << 1 = 0b10 in the low half of the value, with a flag set above
  // it.
  EXPECT_EQ(t.codec_value(api::kUseLtrFrame), mf::Variant::ui4(0x10000 | 0b10));
  // Marking takes the slot's index as it is, not a bitmap.
  EXPECT_EQ(t.codec_value(api::kMarkLtrFrame), mf::Variant::ui4(0));
  ASSERT_TRUE((*out)->ltr);
  // The report read back has the same shape: the slot that was marked, and a bitmap of the slots
  // used.
  EXPECT_EQ(*(*out)->ltr, (LtrReport{.marked = 0, .used = 0b10}));

  // A keyframe request wins: only the keyframe control, and the action is spent.
  const int keys = t.codec_sets(api::kForceKeyFrame);
  (*encoder)->set_ltr_action(LtrAction{.mark = true, .mark_slot = 1});
  ASSERT_TRUE((*encoder)->encode_memory(pattern(kW, kH, 2), true));
  EXPECT_EQ(t.codec_sets(api::kForceKeyFrame), keys + 1);
  // Still only the mark from the first frame: the action set before the keyframe wasn't sent.
  EXPECT_EQ(t.codec_sets(api::kMarkLtrFrame), marks + 1);
  ASSERT_TRUE((*encoder)->encode_memory(pattern(kW, kH, 3), false));
  // An ordinary frame after the keyframe doesn't send it either, so the action was discarded and
  // not put off.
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
  // The same rate as at creation changes nothing, so the transform isn't touched.
  EXPECT_EQ(t.codec_sets(api::kMeanBitRate), sets);
  (*encoder)->set_bitrate(5000);
  (*encoder)->set_bitrate(5000);
  // Two calls with 5000 reach the transform once, as the second finds the rate already set.
  EXPECT_EQ(t.codec_sets(api::kMeanBitRate), sets + 1);
  // 5000 kbps are 5,000,000 bits per second, and half as much again is 7,500,000.
  EXPECT_EQ(t.codec_value(api::kMaxBitRate), mf::Variant::ui4(7'500'000));
  (*encoder)->set_bitrate(4'294'968);
  // 4,294,968 × 1000 = 4,294,968,000 lies just above the 32-bit limit, so the mean stays at
  // 4,294,967,295 and doesn't wrap round to a tiny rate.
  EXPECT_EQ(t.codec_value(api::kMeanBitRate), mf::Variant::ui4(4'294'967'295u));
  EXPECT_EQ(t.codec_value(api::kMaxBitRate), mf::Variant::ui4(4'294'967'295u / 2));
}

TEST_F(MfEncoderTest, MemoryEncoderRefusesTexturesAndBadFramesButGoesOn) {
  add_h264();
  auto encoder = create();
  ASSERT_TRUE(encoder) << encoder.error().chain();
  capture::CapturedFrame frame;
  EXPECT_EQ((*encoder)->encode_texture(frame, false).error().chain(), kTakesMemory);
  // One byte less than the 128 × 96 × 4 = 49,152 a BGRA frame needs; the conversion must refuse it
  // and not read past the end.
  auto short_frame = (*encoder)->encode_memory(std::vector<std::uint8_t>(kW * kH * 4 - 1), false);
  ASSERT_FALSE(short_frame);
  EXPECT_THAT(short_frame.error().chain(), ::testing::StartsWith("color conversion failed: "));
  // An injected kOk makes the call come back without an error code but also without a buffer; the
  // encoder must still treat that as a failure.
  faults().fail("MFCreateMemoryBuffer", gfx::kOk);
  EXPECT_THAT((*encoder)->encode_memory(pattern(kW, kH), false).error().chain(),
              ::testing::StartsWith("MFCreateMemoryBuffer: "));
  // After three refused frames the stream must still start with a keyframe and decode.
  expect_round_trip(**encoder, 2);
}

TEST(MfNames, FriendlyNamesAndNalUnits) {
  // A missing name gets a general one, while a malformed name, further down, gives an empty text.
  EXPECT_EQ(detail::friendly_name_text(std::nullopt), "Media Foundation encoder");
  // U+00E9 becomes two bytes. U+1F600 is a surrogate pair in UTF-16 and must become one four-byte
  // sequence, not two of three bytes.
  EXPECT_EQ(detail::friendly_name_text(u"Enc \u00e9\U0001F600"), "Enc \xc3\xa9\xf0\x9f\x98\x80");
  // A high surrogate at the end and, below, a low one without its partner each empty the whole
  // name, not just the bad character.
  EXPECT_EQ(detail::friendly_name_text(std::u16string(u"bad ") + char16_t(0xD800)), "");
  EXPECT_EQ(detail::friendly_name_text(std::u16string(u"bad ") + char16_t(0xDC00) + u"x"), "");

  // H.265 keeps the unit type in bits 1 to 6 of the first header byte, hence the shift. Type 21 is
  // a clean random access picture, which counts as a key even though it isn't an IDR.
  const std::vector<std::uint8_t> hevc_cra{0, 0, 0, 1, 21 << 1, 1, 0xAA};
  // Type 1 is an ordinary trailing picture; the three-byte start code must be found as well as the
  // four-byte one above.
  const std::vector<std::uint8_t> hevc_trail{0, 0, 1, 1 << 1, 1, 0xAA};
  // H.264 keeps the type in the low five bits: 0x67 gives 7, 0x68 gives 8 and 0x65 gives 5, the
  // IDR slice.
  const std::vector<std::uint8_t> h264_idr{0, 0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 1, 0x65, 0x88};
  EXPECT_TRUE(detail::has_key_nal(hevc_cra, Codec::H265));
  EXPECT_FALSE(detail::has_key_nal(hevc_trail, Codec::H265));
  EXPECT_TRUE(detail::has_key_nal(h264_idr, Codec::H264));
  // AV1 has no NAL units, so bytes that would be a key in H.264 mean nothing for it.
  EXPECT_FALSE(detail::has_key_nal(h264_idr, Codec::AV1));
  EXPECT_THAT(detail::nal_types(h264_idr, Codec::H264), ElementsAre(7, 8, 5));

  // The low half holds the marked slot, with 0xFFFF for none, and the high half the bitmap of
  // slots used: 0x00020001 reads as slot 1 marked and bitmap 2 used.
  EXPECT_EQ(detail::ltr_report(0xFFFF), (LtrReport{.marked = std::nullopt, .used = 0}));
  EXPECT_EQ(detail::ltr_report(0x00020001), (LtrReport{.marked = 1, .used = 2}));
}

}  // namespace
}  // namespace corvane::host::encoder

namespace corvane::host::encoder {
namespace {

// ---- texture mode ----

// The texture a capture of `upright` (kW × kH in display orientation) holds
// for a display turned by `rotation`: the unrotated image that the rotation
// turns upright, as the capture's own copy_rotated does.
std::vector<std::uint8_t> unrotated(const std::vector<std::uint8_t>& upright, std::uint32_t w, std::uint32_t h,
                                    std::uint8_t rotation, std::uint32_t& tw, std::uint32_t& th) {
  // A quarter turn either way swaps the sides: an upright picture of 128 × 96 comes from a texture
  // of 96 × 128. The size goes back through tw and th.
  const bool quarter = rotation == 1 || rotation == 3;
  tw = quarter ? h : w;
  th = quarter ? w : h;
  std::vector<std::uint8_t> texture(upright.size());
  for (std::uint32_t y = 0; y < th; ++y) {
    for (std::uint32_t x = 0; x < tw; ++x) {
      std::uint32_t ux = x, uy = y;  // where texture pixel (x, y) shows upright
      switch (rotation) {
        // Clockwise: with a 96 × 128 texture, pixel (0, 0) lands at (127, 0), the top right corner
        // of the upright picture.
        case 1: ux = th - 1 - y, uy = x; break;
        // Half a turn: pixel (0, 0) of a 128 × 96 texture lands at (127, 95), the opposite corner.
        case 2: ux = tw - 1 - x, uy = th - 1 - y; break;
        // Anticlockwise: pixel (0, 0) of a 96 × 128 texture lands at (0, 95), the bottom left
        // corner.
        case 3: ux = y, uy = tw - 1 - x; break;
        default: break;
      }
      // Four bytes are one BGRA pixel. The texture's rows are tw pixels long and the upright
      // picture's w, and after a quarter turn the two differ.
      std::memcpy(&texture[(std::size_t{y} * tw + x) * 4], &upright[(std::size_t{uy} * w + ux) * 4], 4);
    }
  }
  return texture;
}

class MfTextureTest : public MfEncoderTest {
 protected:
  // The adapter number 7 is what the tests give their encoders when these should count as being on
  // the capture's GPU.
  MfTextureTest() : gpu_(capture::testing::make_gpu(gpu_faults_)) { gpu_->luid = {7, 0}; }

  // A captured frame of `upright` on `gpu` (the fixture's by default).
  capture::FramePtr frame_of(const std::vector<std::uint8_t>& upright, std::uint32_t w, std::uint32_t h,
                                  std::uint8_t rotation = 0, std::shared_ptr<capture::GpuDevice> gpu = nullptr) {
    if (!gpu) gpu = gpu_;
    std::uint32_t tw = 0, th = 0;
    const auto bytes = unrotated(upright, w, h, rotation, tw, th);
    auto texture = gpu->device->create_texture_2d(gfx::TextureDesc{.width = tw, .height = th});
    // Only EXPECT works here, as ASSERT returns nothing and this function must return a frame.
    EXPECT_TRUE(texture && *texture);
    // Copies the whole picture in one go, relying on the simulated texture having its rows back to
    // back.
    std::memcpy((*texture)->mutable_bytes().data(), bytes.data(), bytes.size());
    auto frame = std::make_shared<capture::CapturedFrame>();
    // The frame's size is in display orientation, whereas tw and th below are the texture's own;
    // for quarter turns they are swapped.
    frame->width = w;
    frame->height = h;
    frame->texture = capture::FrameTexture{gpu, *texture, tw, th, rotation};
    return frame;
  }

  // Must stay declared before gpu_, whose initialiser in the constructor already uses it.
  std::shared_ptr<gfx::FaultPlan> gpu_faults_ = std::make_shared<gfx::FaultPlan>();
  std::shared_ptr<capture::GpuDevice> gpu_;
};

struct TextureCase {
  std::string name;
  std::uint32_t w, h;  // the capture in display orientation
  std::uint8_t rotation;
  // When true, the top left part of the capture is taken pixel for pixel; otherwise the whole
  // capture is resized.
  bool crops;  // else scaled
};

class MfTextures : public MfTextureTest, public ::testing::WithParamInterface<TextureCase> {};

TEST_P(MfTextures, CapturedTexturesAreConvertedOnTheGpuAndEncoded) {
  const TextureCase& c = GetParam();
  add(mf::kSubtypeH264, SimTransformScript{.async = true}, u"Sim Encoder", std::uint64_t{7});
  const auto first = frame_of(pattern(c.w, c.h, 0), c.w, c.h, c.rotation);
  auto encoder = create(Codec::H264, first.get());
  ASSERT_TRUE(encoder) << encoder.error().chain();
  ASSERT_TRUE((*encoder)->takes_textures());
  // The mode is fixed at creation, so a frame from memory is refused even though its size is
  // right.
  EXPECT_EQ((*encoder)->encode_memory(pattern(kW, kH), false).error().chain(), kTakesTextures);

  const GpuConversion& conversion = *static_cast<MfEncoder&>(**encoder).conversion();
  const gfx::VideoProcessor& p = conversion.processor();
  const bool quarter = c.rotation == 1 || c.rotation == 3;
  // The source rectangle is in the texture's own orientation, so for quarter turns it is 96 × 128
  // although the encoded picture is 128 × 96.
  const gfx::Rect cropped{0, 0, std::int32_t(quarter ? kH : kW), std::int32_t(quarter ? kW : kH)};
  const gfx::Rect whole{0, 0, std::int32_t(first->texture->width), std::int32_t(first->texture->height)};
  EXPECT_EQ(*p.source_rect, c.crops ? cropped : whole);
  EXPECT_EQ(*p.dest_rect, (gfx::Rect{0, 0, kW, kH}));
  EXPECT_EQ(p.rotation, static_cast<gfx::VideoRotation>(c.rotation));
  EXPECT_EQ(p.output_space, gfx::ColorSpace::YcbcrStudioG22LeftP709);
  EXPECT_TRUE(log()->d3d_manager_set);

  Decoder decoder;
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto upright = pattern(c.w, c.h, i);
    const auto frame = frame_of(upright, c.w, c.h, c.rotation);
    auto out = (*encoder)->encode_texture(*frame, i == 0);
    ASSERT_TRUE(out && out->has_value()) << (out ? "no output" : out.error().chain());
    auto picture = decoder.decode((*out)->data);
    ASSERT_TRUE(picture) << picture.error().chain();
    ASSERT_EQ(picture->width, kW);
    if (c.crops) {
      // The encoded picture is the capture's top-left kW × kH pixels.
      std::vector<std::uint8_t> expected(std::size_t{kW} * kH * 4);
      for (std::uint32_t y = 0; y < kH; ++y) {
        // Takes only the first kW pixels of each row but steps through the capture by its full
        // width, which drops the extra column of the 129-pixel case.
        std::memcpy(&expected[std::size_t{y} * kW * 4], &upright[std::size_t{y} * c.w * 4], kW * 4);
      }
      EXPECT_GT(psnr(to_bgra(*picture, kBt709), expected), kPsnrFloor) << "frame " << i;
    } else {
      // Scaled: bars and ramps survive, fine detail blurs; a loose floor.
      const auto expected = pattern(kW, kH, i);
      EXPECT_GT(psnr(to_bgra(*picture, kBt709), expected), 20.0) << "frame " << i;
    }
  }
  EXPECT_TRUE(log()->inputs_from_textures.back());
  // Three textures in turn: creation used three, the frames three more.
  EXPECT_EQ(conversion.next_entry(), 0u);
}

// The cases mark the border between cutting and scaling: 129 × 97 loses its last column and row,
// while 130 × 96 is already scaled.
INSTANTIATE_TEST_SUITE_P(Captures, MfTextures,
                         ::testing::Values(TextureCase{"SameSize", kW, kH, 0, true},
                                           TextureCase{"OddRowAndColumnAreCut", kW + 1, kH + 1, 0, true},
                                           TextureCase{"TwoMoreColumnsAreScaled", kW + 2, kH, 0, false},
                                           TextureCase{"QuarterTurn", kW, kH, 1, true},
                                           TextureCase{"HalfTurn", kW, kH, 2, true},
                                           TextureCase{"ThreeQuarterTurn", kW, kH, 3, true},
                                           TextureCase{"LargerScaled", kW * 2, kH * 2, 0, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(MfTextureTest, AnEncoderOnAnotherGpuIsPassedOverAndMemoryModeTakesIt) {
  // Adapter 99 doesn't match the capture's 7, so texture mode skips this encoder by its listing
  // alone.
  add(mf::kSubtypeH264, {}, u"Other GPU", std::uint64_t{99});
  const auto frame = frame_of(pattern(kW, kH), kW, kH);
  log::Capture logs;
  auto encoder = create(Codec::H264, frame.get());
  ASSERT_TRUE(encoder) << encoder.error().chain();
  EXPECT_FALSE((*encoder)->takes_textures());
  EXPECT_TRUE(logs.contains(kMfLogTarget, log::Level::warn,
                            "GPU zero-copy unavailable, encoding frames from memory: Other GPU is on another GPU"));
  EXPECT_EQ((*encoder)->encode_texture(*frame, false).error().chain(), kTakesMemory);
  // The passed-over encoder was never activated: only memory mode's transform exists.
  EXPECT_EQ(sim_.transforms().size(), 1u);
}

// A system that lists no hardware encoder (every Linux host) has nothing to
// warn about, frames from the GPU or not.
TEST_F(MfTextureTest, NoListedEncoderIsNoWarning) {
  const auto frame = frame_of(pattern(kW, kH), kW, kH);
  log::Capture logs;
  auto encoder = create(Codec::H264, frame.get());
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error().chain(), kNoHardwareEncoder);
  // The frame has a texture, so texture mode was attempted; having no encoder to try is noted at
  // debug level and the warning is kept for real failures.
  EXPECT_TRUE(logs.contains(kMfLogTarget, log::Level::debug, "GPU zero-copy unavailable"));
  EXPECT_FALSE(logs.contains(kMfLogTarget, log::Level::warn, "GPU zero-copy unavailable"));
}

// A GPU that can't do part of the conversion: texture mode fails with the
// reason under "the GPU can't scale and convert the frames", and memory mode
// takes over.
struct GpuFaultCase {
  std::string name;
  std::string call;
  // With kOk the call returns no error but gives a negative or empty answer, such as an
  // unsupported format or a null view.
  gfx::HResult hr;
  std::uint8_t rotation;
  std::string reason;  // empty: texture mode still works
};

class MfGpuFaults : public MfTextureTest, public ::testing::WithParamInterface<GpuFaultCase> {};

TEST_P(MfGpuFaults, TextureModeFallsBackToMemory) {
  const GpuFaultCase& c = GetParam();
  add(mf::kSubtypeH264, {}, u"Sim Encoder", std::uint64_t{7});
  const auto frame = frame_of(pattern(kW, kH), kW, kH, c.rotation);
  // Set only after frame_of, which creates a texture on the same device; otherwise a fault on
  // CreateTexture2D would strike the test's own frame.
  gpu_faults_->fail(c.call, c.hr, 1);
  log::Capture logs;
  auto encoder = create(Codec::H264, frame.get());
  ASSERT_TRUE(encoder) << encoder.error().chain();
  // An empty reason means that the fault was overcome or didn't matter, and texture mode must have
  // survived it.
  EXPECT_EQ((*encoder)->takes_textures(), c.reason.empty());
  if (!c.reason.empty()) {
    EXPECT_TRUE(logs.contains(kMfLogTarget, log::Level::warn,
                              "GPU zero-copy unavailable, encoding frames from memory: " + std::string(kGpuCantConvert) +
                                  ": " + c.reason));
  }
}

// The two GetVideoProcessorCaps cases differ only in the rotation: a processor that can't rotate
// is rejected for a turned capture and accepted for an upright one.
INSTANTIATE_TEST_SUITE_P(
    Faults, MfGpuFaults,
    ::testing::Values(
        GpuFaultCase{"NoVideoDevice", "QueryInterface(ID3D11VideoDevice)", gfx::kOk, 0,
                     "QueryInterface(ID3D11VideoDevice): No such interface supported (0x80004002)"},
        GpuFaultCase{"CantReadBgra", "CheckVideoProcessorFormat(BGRA)", gfx::kOk, 0,
                     "the video processor can't read BGRA"},
        GpuFaultCase{"CantWriteNv12", "CheckVideoProcessorFormat(NV12)", gfx::kOk, 0,
                     "the video processor can't write NV12"},
        GpuFaultCase{"NoRotationForARotatedCapture", "GetVideoProcessorCaps", gfx::kOk, 1,
                     "the video processor can't rotate"},
        GpuFaultCase{"NoRotationIsFineUpright", "GetVideoProcessorCaps", gfx::kOk, 0, ""},
        GpuFaultCase{"ProcessorRefused", "CreateVideoProcessor", gfx::kEInvalidArg, 0,
                     "CreateVideoProcessor: The parameter is incorrect. (0x80070057)"},
        GpuFaultCase{"NarrowerBindFlagsAreTried", "CreateTexture2D", gfx::kEInvalidArg, 0, ""},
        GpuFaultCase{"NullOutputView", "CreateVideoProcessorOutputView", gfx::kOk, 0, "the output view is null"}),
    [](const auto& info) { return info.param.name; });

TEST_F(MfTextureTest, TransformsThatCantTakeTexturesFallBackToMemory) {
  add(mf::kSubtypeH264, {.d3d11_aware = false}, u"Sim Encoder", std::uint64_t{7});
  const auto frame = frame_of(pattern(kW, kH), kW, kH);
  auto encoder = create(Codec::H264, frame.get());
  ASSERT_TRUE(encoder) << encoder.error().chain();
  EXPECT_FALSE((*encoder)->takes_textures());
  // The adapter matched, so the transform was activated before its lack of texture support came to
  // light. The first log is that attempt, which must be shut down before memory mode takes over.
  EXPECT_TRUE(log(0)->object_shut_down);
}

TEST_F(MfTextureTest, OlderVideoContextsGetTheLegacyColourSpaces) {
  add(mf::kSubtypeH264, {}, u"Sim Encoder", std::uint64_t{7});
  gpu_faults_->fail("QueryInterface(ID3D11VideoContext1)", gfx::kOk, 1);
  const auto frame = frame_of(pattern(kW, kH), kW, kH);
  auto encoder = create(Codec::H264, frame.get());
  ASSERT_TRUE(encoder) << encoder.error().chain();
  const gfx::VideoProcessor& p = static_cast<MfEncoder&>(**encoder).conversion()->processor();
  // Without the newer context interface the combined colour space can't be set, so the older
  // structure must carry the same meaning: BT.709 with luma from 16 to 235.
  EXPECT_FALSE(p.output_space);
  ASSERT_TRUE(p.output_legacy);
  EXPECT_TRUE(p.output_legacy->ycbcr_matrix_bt709);
  EXPECT_EQ(p.output_legacy->nominal_range, gfx::kNominalRange16To235);
  Decoder decoder;
  const auto source = pattern(kW, kH, 1);
  // The temporary frame lives until the end of this statement, which is long enough because the
  // call waits for the output.
  auto out = (*encoder)->encode_texture(*frame_of(source, kW, kH), true);
  ASSERT_TRUE(out && out->has_value());
  auto picture = decoder.decode((*out)->data);
  ASSERT_TRUE(picture);
  EXPECT_GT(psnr(to_bgra(*picture, kBt709), source), kPsnrFloor);
}

TEST_F(MfTextureTest, FramesFromAnotherCaptureDeviceAreRefusedAndTheEncoderGoesOn) {
  add(mf::kSubtypeH264, {}, u"Sim Encoder", std::uint64_t{7});
  const auto frame = frame_of(pattern(kW, kH), kW, kH);
  auto encoder = create(Codec::H264, frame.get());
  ASSERT_TRUE(encoder) << encoder.error().chain();
  auto reopened = capture::testing::make_gpu(gpu_faults_);
  // The adapter number is the same on purpose: the frame must be refused because its device is
  // another one, even on the same GPU.
  reopened->luid = gpu_->luid;
  EXPECT_EQ((*encoder)->encode_texture(*frame_of(pattern(kW, kH), kW, kH, 0, reopened), false).error().chain(),
            kOtherCaptureDevice);
  gpu_faults_->fail("VideoProcessorBlt", gfx::kEFail);
  const auto before = static_cast<MfEncoder&>(**encoder).conversion()->next_entry();
  EXPECT_THAT((*encoder)->encode_texture(*frame, false).error().chain(), ::testing::StartsWith("VideoProcessorBlt: "));
  // The entry index moves on also when a step fails.
  EXPECT_EQ(static_cast<MfEncoder&>(**encoder).conversion()->next_entry(), (before + 1) % 3);
  // The frame whose conversion just failed goes through on a second try, so the failure left the
  // encoder usable.
  auto out = (*encoder)->encode_texture(*frame, true);
  ASSERT_TRUE(out && out->has_value()) << (out ? "no output" : out.error().chain());
}

}  // namespace
}  // namespace corvane::host::encoder
