#include "src/host/encoder/encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/dpapi.h"
#include "platform/sim/media_foundation_sim.h"
#include "src/host/encoder/openh264.h"

namespace corvane::host::encoder {
namespace {

using ::testing::HasSubstr;
using platform::sim::SimMediaFoundation;
namespace mf = platform::mf;

constexpr auto kLevelInfo = log::Level::info;
constexpr auto kLevelWarn = log::Level::warn;

TEST(Encoder, CodecTexts) {
  EXPECT_EQ(codec_list_text(std::vector<Codec>{}), "[]");
  EXPECT_EQ(codec_list_text(std::vector<Codec>{Codec::H264, Codec::H265, Codec::AV1, static_cast<Codec>(7)}),
            "[H264, H265, AV1, Unknown(7)]");
  EXPECT_EQ(codec_subtype(Codec::H264), mf::fourcc('H', '2', '6', '4'));
  EXPECT_EQ(codec_subtype(Codec::H265), mf::fourcc('H', 'E', 'V', 'C'));
  EXPECT_EQ(codec_subtype(Codec::AV1), mf::fourcc('A', 'V', '0', '1'));
  EXPECT_EQ(codec_subtype(static_cast<Codec>(7)), mf::kSubtypeH264);
}

TEST(Encoder, BitRateSaturatesAtTheLargestU32) {
  EXPECT_EQ(bitrate_bps(0), 0u);
  EXPECT_EQ(bitrate_bps(5000), 5'000'000u);
  EXPECT_EQ(bitrate_bps(4'294'967), 4'294'967'000u);
  EXPECT_EQ(bitrate_bps(4'294'968), 4'294'967'295u);
  EXPECT_EQ(bitrate_bps(0xffffffff), 4'294'967'295u);
}

TEST(Encoder, LtrActionPacksMarkInTheLowestByte) {
  const LtrAction a{.mark = true, .mark_slot = 1, .reference = false, .reference_slot = 0};
  EXPECT_EQ(a.pack(), 0x0000'0101u);
  const LtrAction b{.mark = false, .mark_slot = 0, .reference = true, .reference_slot = 1};
  EXPECT_EQ(b.pack(), 0x0101'0000u);
  EXPECT_EQ(LtrAction::unpack(0x0201'0301), (LtrAction{true, 3, true, 2}));
  EXPECT_EQ(LtrAction::unpack(a.pack()), a);
}

TEST(Encoder, WorkerCountIsHalfTheProcessorsFromOneToFour) {
  const std::pair<unsigned, unsigned> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2},
                                                 {6, 3}, {7, 3}, {8, 4}, {16, 4}, {64, 4}};
  for (auto [processors, workers] : cases) EXPECT_EQ(detail::worker_count_for(processors), workers) << processors;
  EXPECT_GE(encoder_worker_count(), 1u);
  EXPECT_LE(encoder_worker_count(), 4u);
}

TEST(Encoder, CodecListAddsWhatHardwareEncodesAndReleasesTheEncoders) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> hardware;
    std::vector<Codec> want;
  };
  const Case cases[] = {
      {"none", {}, {Codec::H264}},
      {"h264 only", {mf::kSubtypeH264}, {Codec::H264}},
      {"hevc", {mf::kSubtypeHevc, mf::kSubtypeHevc}, {Codec::H264, Codec::H265}},
      {"av1", {mf::kSubtypeAv1}, {Codec::H264, Codec::AV1}},
      {"all", {mf::kSubtypeAv1, mf::kSubtypeH264, mf::kSubtypeHevc}, {Codec::H264, Codec::H265, Codec::AV1}},
  };
  for (const Case& c : cases) {
    SimMediaFoundation sim;
    for (auto subtype : c.hardware) sim.add_encoder(subtype, {u"Sim encoder", std::nullopt});
    log::Capture logs;
    EXPECT_EQ(detail::compute_codec_list(sim), c.want) << c.name;
    EXPECT_EQ(sim.held(), 0) << c.name;
    EXPECT_TRUE(logs.contains(std::string(kLogTarget), kLevelInfo, "available codecs list=" + codec_list_text(c.want)))
        << c.name;
  }
}

TEST(Encoder, CodecListIsH264WhenMediaFoundationFails) {
  SimMediaFoundation missing;
  missing.add_encoder(mf::kSubtypeHevc, {});
  missing.fail_startup("Media Foundation (mfplat.dll) is missing");
  EXPECT_EQ(detail::compute_codec_list(missing), std::vector<Codec>{Codec::H264});
  EXPECT_EQ(missing.enumerations(mf::kSubtypeHevc), 0);

  SimMediaFoundation failing;
  failing.add_encoder(mf::kSubtypeHevc, {});
  failing.fail_enumeration(platform::kHresultFail);
  EXPECT_EQ(detail::compute_codec_list(failing), std::vector<Codec>{Codec::H264});
  EXPECT_EQ(failing.enumerations(mf::kSubtypeHevc), 1);
}

TEST(Encoder, ThisMachineOffersH264AndIsNoWindowsToGo) {
  EXPECT_EQ(list_available_codecs(), std::vector<Codec>{Codec::H264});
  EXPECT_TRUE(enumerate_mf_encoders(Codec::H264).empty());
  EXPECT_FALSE(is_windows_to_go());
}

TEST(Encoder, WindowsToGoOnlyWhenMarkedAndNoHardwareH264IsListed) {
  const std::string warning = "Windows is marked as Windows To Go";
  {
    SimMediaFoundation sim;
    log::Capture logs;
    EXPECT_FALSE(detail::compute_windows_to_go(std::nullopt, sim));
    EXPECT_FALSE(detail::compute_windows_to_go(0, sim));
    EXPECT_EQ(sim.enumerations(mf::kSubtypeH264), 0);
    EXPECT_FALSE(logs.any_contains(warning));
  }
  {
    SimMediaFoundation sim;
    log::Capture logs;
    EXPECT_TRUE(detail::compute_windows_to_go(1, sim));
    EXPECT_TRUE(logs.contains(std::string(kLogTarget), kLevelWarn,
                              "Windows is marked as Windows To Go "
                              "(HKLM\\SYSTEM\\CurrentControlSet\\Control\\PortableOperatingSystem), so Media "
                              "Foundation lists no hardware encoders: software encoding only"));
  }
  {
    SimMediaFoundation sim;
    sim.add_encoder(mf::kSubtypeH264, {u"Sim H.264", std::nullopt});
    log::Capture logs;
    EXPECT_FALSE(detail::compute_windows_to_go(1, sim));
    EXPECT_EQ(sim.held(), 0);
    EXPECT_FALSE(logs.any_contains(warning));
  }
}

TEST(Encoder, HardwareCandidatesFollowTheRequestThenH264) {
  const std::vector<Codec> h264_only{Codec::H264};
  const std::vector<Codec> all{Codec::H264, Codec::H265, Codec::AV1};
  const Codec unknown = static_cast<Codec>(9);
  EXPECT_EQ(hardware_candidates(Codec::H264, h264_only), std::vector<Codec>{Codec::H264});
  EXPECT_EQ(hardware_candidates(Codec::H265, h264_only), std::vector<Codec>{Codec::H264});
  EXPECT_EQ(hardware_candidates(Codec::AV1, h264_only), std::vector<Codec>{Codec::H264});
  EXPECT_EQ(hardware_candidates(Codec::H265, all), (std::vector<Codec>{Codec::H265, Codec::H264}));
  EXPECT_EQ(hardware_candidates(Codec::AV1, all), (std::vector<Codec>{Codec::AV1, Codec::H264}));
  EXPECT_EQ(hardware_candidates(unknown, all), std::vector<Codec>{Codec::H264});
  const std::vector<Codec> with_unknown{Codec::H264, unknown};
  EXPECT_EQ(hardware_candidates(unknown, with_unknown), (std::vector<Codec>{unknown, Codec::H264}));
}

// Stands in for a hardware encoder that was created.
class StubEncoder final : public VideoEncoder {
 public:
  explicit StubEncoder(EncoderInfo info) : info_(std::move(info)) {}
  const EncoderInfo& info() const override { return info_; }
  void set_bitrate(std::uint32_t) override {}
  std::uint8_t ltr_slots() const override { return 2; }
  void set_ltr_action(LtrAction) override {}
  EncodeResult encode_memory(std::span<const std::uint8_t>, bool) override { return std::nullopt; }
  bool takes_textures() const override { return false; }
  EncodeResult encode_texture(const capture::CapturedFrame&, bool) override { return std::nullopt; }

 private:
  EncoderInfo info_;
};

// Hardware through the enumeration, as on a machine whose Media Foundation
// lists the given encoders; records the codecs tried.
HardwareFactory hardware_from(SimMediaFoundation& sim, std::vector<Codec>& tried) {
  return [&sim, &tried](Codec codec, std::uint32_t w, std::uint32_t h, std::uint8_t, std::uint32_t,
                        const capture::CapturedFrame*) -> Result<std::unique_ptr<VideoEncoder>> {
    tried.push_back(codec);
    if (detail::enumerate(sim, codec).empty()) return fail("no hardware encoder available");
    return std::make_unique<StubEncoder>(
        EncoderInfo{.codec = codec, .name = "Sim encoder", .hardware = true, .width = w, .height = h});
  };
}

TEST(Encoder, WithoutHardwareAnH265RequestEndsInSoftwareH264AfterTryingHardwareH264) {
  SimMediaFoundation sim;
  const auto available = detail::compute_codec_list(sim);
  std::vector<Codec> tried;
  log::Capture logs;
  auto made = create_encoder(EncoderRequest{.codec = Codec::H265, .width = 320, .height = 180, .fps = 30, .kbps = 2000},
                             available, hardware_from(sim, tried), create_software_encoder);
  ASSERT_TRUE(made) << made.error().chain();
  EXPECT_EQ(tried, std::vector<Codec>{Codec::H264});
  EXPECT_EQ((*made)->info().name, "OpenH264");
  EXPECT_EQ((*made)->info().codec, Codec::H264);
  EXPECT_EQ((*made)->info().width, 320u);
  // A system without hardware encoders (every Linux host) is no news.
  EXPECT_TRUE(logs.contains(std::string(kLogTarget), log::Level::debug,
                            "hardware encoder unavailable: no hardware encoder available codec=H264"));
  EXPECT_FALSE(logs.contains(std::string(kLogTarget), kLevelWarn, "hardware encoder unavailable"));
}

TEST(Encoder, ListedHardwareIsTakenForTheRequestedCodec) {
  SimMediaFoundation sim;
  sim.add_encoder(mf::kSubtypeHevc, {u"Sim HEVC", std::nullopt});
  const auto available = detail::compute_codec_list(sim);
  std::vector<Codec> tried;
  auto made = create_encoder(EncoderRequest{.codec = Codec::H265, .width = 640, .height = 360, .fps = 60, .kbps = 8000},
                             available, hardware_from(sim, tried), create_software_encoder);
  ASSERT_TRUE(made);
  EXPECT_EQ(tried, std::vector<Codec>{Codec::H265});
  EXPECT_TRUE((*made)->info().hardware);
  EXPECT_EQ((*made)->info().codec, Codec::H265);
}

TEST(Encoder, SkippingHardwareGoesStraightToSoftwareAndItsFailureIsNamed) {
  SimMediaFoundation sim;
  sim.add_encoder(mf::kSubtypeH264, {});
  std::vector<Codec> tried;
  const std::vector<Codec> available{Codec::H264};
  auto made = create_encoder(EncoderRequest{.codec = Codec::H264, .width = 64, .height = 64, .fps = 30, .kbps = 500,
                                            .skip_hardware = true},
                             available, hardware_from(sim, tried), create_software_encoder);
  ASSERT_TRUE(made);
  EXPECT_TRUE(tried.empty());
  EXPECT_FALSE((*made)->info().hardware);

  SoftwareFactory broken = [](std::uint32_t, std::uint32_t, std::uint8_t,
                              std::uint32_t) -> Result<std::unique_ptr<VideoEncoder>> {
    return fail("WelsCreateSVCEncoder failed with code 1");
  };
  SimMediaFoundation none;
  made = create_encoder(EncoderRequest{.codec = Codec::AV1, .width = 64, .height = 64, .fps = 30, .kbps = 500},
                        std::vector<Codec>{Codec::H264}, hardware_from(none, tried), broken);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().chain(), "can't initialize OpenH264: WelsCreateSVCEncoder failed with code 1");
}

}  // namespace
}  // namespace corvane::host::encoder
