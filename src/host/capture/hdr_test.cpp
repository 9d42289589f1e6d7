/*
 * Checks the HDR conversion at three levels: the per-pixel arithmetic, the lookup of the white
 * level, and whole conversions on a simulated device. The pixel cases compare with values worked
 * out beforehand, and the conversion test then uses hdr_to_sdr_pixel as its reference.
 * SimDisplayWorld supplies the display paths, while a FaultPlan counts device calls and makes
 * chosen ones fail. A last test covers the half-float helpers with which the FP16 inputs are
 * written.
 */
#include "src/host/capture/hdr.h"

#include <cmath>

#include <gtest/gtest.h>

#include "platform/sim/display_world.h"
#include "src/host/capture/test_support.h"

namespace corvane::host::capture {
namespace {

namespace gfx = platform::gfx;

// Clamps and rounds to the nearest 8-bit step, as a UNORM target stores a colour: 0.735357 × 255
// is about 187.5 and becomes 188.
std::uint8_t to_unorm(float f) { return static_cast<std::uint8_t>(std::lround(std::clamp(f, 0.0f, 1.0f) * 255.0f)); }

struct PixelCase {
  const char* name;
  std::array<float, 4> texel;
  float inverse_white;
  std::array<float, 3> expected;
};

class HdrPixel : public ::testing::TestWithParam<PixelCase> {};

TEST_P(HdrPixel, MatchesTheShaderMaths) {
  const auto& c = GetParam();
  const auto out = hdr_to_sdr_pixel(c.texel, c.inverse_white);
  // The tolerance is far below one 8-bit step of about 0.0039, so a difference that could change a
  // stored byte by a whole step is caught.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], c.expected[i], 1e-4) << i;
  EXPECT_EQ(out[3], 1.0f);
}

// sRGB encoding of a few linear values, worked out by hand.
constexpr float kSrgbHalf = 0.735357f;     // 0.5
constexpr float kSrgb0875 = 0.942905f;     // 0.875 (1.0 after the roll-off)
constexpr float kSrgbTiny = 12.92f * 0.001f;

// The second case scales 1.25 by 0.4 to 0.5, below the knee; testing for the knee before scaling
// would dim it. In the fourth, the peak of 1 drops to 0.875 and takes 0.5 down to 0.4375, which
// encodes to 0.692584.
INSTANTIATE_TEST_SUITE_P(
    Cases, HdrPixel,
    ::testing::Values(
        PixelCase{"BelowTheKneeOnlyEncoded", {0.5f, 0.001f, 0.0f, 1.0f}, 1.0f, {kSrgbHalf, kSrgbTiny, 0.0f}},
        PixelCase{"WhiteLevelScalesFirst", {1.25f, 0.0f, 0.0f, 1.0f}, 0.4f, {kSrgbHalf, 0.0f, 0.0f}},
        PixelCase{"PeakOfOneIsScaledBy0875", {2.5f, 2.5f, 2.5f, 1.0f}, 0.4f, {kSrgb0875, kSrgb0875, kSrgb0875}},
        PixelCase{"RatiosKeptAboveTheKnee", {1.0f, 0.5f, 0.0f, 1.0f}, 1.0f, {kSrgb0875, 0.692584f, 0.0f}},
        PixelCase{"NegativeClampedToZero", {-1.0f, 0.5f, -0.2f, 1.0f}, 1.0f, {0.0f, kSrgbHalf, 0.0f}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HdrPixel, TheCurveMeetsTheIdentityAtTheKneeAndStaysBelowWhite) {
  const float at_knee = hdr_to_sdr_pixel({0.75f, 0, 0, 1}, 1.0f)[0];
  // Just past the knee the roll-off branch runs: 1 - 0.0625 / 0.2501 is again about 0.7501, so the
  // two results have to agree.
  const float past = hdr_to_sdr_pixel({0.7501f, 0, 0, 1}, 1.0f)[0];
  EXPECT_NEAR(at_knee, past, 1e-4);
  // Even a peak of 1000 comes to 1 - 0.0625 / 999.5, or about 0.99994, before encoding.
  EXPECT_LT(hdr_to_sdr_pixel({1000.0f, 0, 0, 1}, 1.0f)[0], 1.0f);
}

class HdrWhiteLevel : public ::testing::Test {
 protected:
  // Pads the name with NULs to the fixed array size. There is no length check, so s must not
  // exceed 32 units.
  std::array<char16_t, 32> name(std::u16string_view s) {
    std::array<char16_t, 32> a{};
    std::copy(s.begin(), s.end(), a.begin());
    return a;
  }
  platform::sim::SimDisplayWorld world;
  // Declared after world because it is built from it; being destroyed first, it never outlives the
  // world it refers to.
  gfx::testing::ScopedGraphics scope{world};
};

TEST_F(HdrWhiteLevel, TheFirstMatchingPathWithALevelAnswers) {
  // The lookup for DISPLAY1 has to pass another display, a zero level, a path with an unreadable
  // name and a match with an unreadable level before it reaches 2500, which is 2.5.
  world.set_display_paths(std::vector<gfx::DisplayPath>{
      {std::u16string(u"\\\\.\\DISPLAY2"), 3000u},
      {std::u16string(u"\\\\.\\DISPLAY1"), 0u},
      {std::unexpected(gfx::call_error("DisplayConfigGetDeviceInfo", gfx::kEFail)), 4000u},
      {std::u16string(u"\\\\.\\DISPLAY1"), std::unexpected(gfx::call_error("DisplayConfigGetDeviceInfo", gfx::kEFail))},
      {std::u16string(u"\\\\.\\DISPLAY1"), 2500u}});
  EXPECT_FLOAT_EQ(sdr_white_factor(name(u"\\\\.\\DISPLAY1")), 2.5f);
  EXPECT_FLOAT_EQ(sdr_white_factor(name(u"\\\\.\\DISPLAY3")), 1.0f);
  EXPECT_FLOAT_EQ(sdr_white_factor(name(u"\\\\.\\DISPLAY")), 1.0f) << "a prefix is not the name";
  // The matching path is still set, so the answer of 1 comes from the failed query alone.
  world.faults().fail("QueryDisplayConfig", gfx::kEFail);
  EXPECT_FLOAT_EQ(sdr_white_factor(name(u"\\\\.\\DISPLAY1")), 1.0f);
}

class HdrConversion : public ::testing::Test {
 protected:
  // Makes a texture of one colour, four 16-bit halves per pixel with the low byte first. Blue of
  // pixel 1, for example, goes to bytes 12 and 13. No bind flags are given, so a conversion has to
  // copy the texture into the FP16 scratch before sampling it.
  std::shared_ptr<gfx::Texture2D> fp16(std::uint32_t w, std::uint32_t h, std::array<float, 4> v) {
    auto t = gpu->device->create_texture_2d({.width = w, .height = h, .format = gfx::Format::R16G16B16A16Float}).value();
    for (std::uint32_t i = 0; i < w * h; ++i) {
      for (int k = 0; k < 4; ++k) {
        const auto half = gfx::float_to_half(v[k]);
        t->mutable_bytes()[i * 8 + k * 2] = static_cast<std::uint8_t>(half & 0xff);
        t->mutable_bytes()[i * 8 + k * 2 + 1] = static_cast<std::uint8_t>(half >> 8);
      }
    }
    return t;
  }

  platform::sim::SimDisplayWorld world;
  gfx::testing::ScopedGraphics scope{world};
  std::shared_ptr<gfx::FaultPlan> faults = std::make_shared<gfx::FaultPlan>();
  std::shared_ptr<GpuDevice> gpu = testing::make_gpu(faults);
  HdrConverter converter;
};

TEST_F(HdrConversion, ThroughTheScratchIntoAStagingTexture) {
  auto src = fp16(8, 4, {0.5f, 1.0f, 0.001f, 1.0f});
  auto staging = create_staging_texture(*gpu->device, 8, 4).value();
  ASSERT_TRUE(convert_hdr_to_sdr(converter, *gpu->device, *gpu->context, src, src->desc(), staging, true));
  const auto px = gpu->context->map(staging).value();
  // Green is the peak at 1.0, so this colour also goes through the roll-off, which scales all
  // channels by 0.875 before encoding.
  const auto expected = hdr_to_sdr_pixel({0.5f, 1.0f, 0.001f, 1.0f}, 1.0f);
  // The stored order is blue, green, red, alpha, so bytes 0 and 2 take their values from the
  // opposite ends of the result.
  EXPECT_EQ(px.data[0], to_unorm(expected[2]));
  EXPECT_EQ(px.data[1], to_unorm(expected[1]));
  EXPECT_EQ(px.data[2], to_unorm(expected[0]));
  EXPECT_EQ(px.data[3], 255);
  gpu->context->unmap(staging);
  EXPECT_EQ(converter.bgra_width, 8u);
  EXPECT_EQ(converter.fp16_width, 8u) << "an input not bound as a shader resource goes through the FP16 scratch";
}

TEST_F(HdrConversion, ScratchTexturesAreReusedWhileTheSizeHolds) {
  auto a = fp16(8, 4, {0, 0, 0, 1});
  auto dst = create_frame_texture(*gpu->device, 8, 4).value();
  ASSERT_TRUE(convert_hdr_to_sdr(converter, *gpu->device, *gpu->context, a, a->desc(), dst, false));
  // Taken after the first conversion, which has already made the FP16 scratch. The second has the
  // same size and must add nothing; the BGRA scratch isn't involved, as the destination is drawn
  // to directly.
  const int made = faults->calls("CreateTexture2D");
  ASSERT_TRUE(convert_hdr_to_sdr(converter, *gpu->device, *gpu->context, a, a->desc(), dst, false));
  EXPECT_EQ(faults->calls("CreateTexture2D"), made);
  EXPECT_EQ(faults->calls("CreateDeferredContext"), 1) << "the converter is built once";
}

struct BuildFailure {
  const char* call;
  // An injected kOk makes the call succeed without an object, which takes the separate null checks
  // instead of the error path.
  gfx::HResult hr;
  std::string error;
};

class HdrBuildFailure : public HdrConversion, public ::testing::WithParamInterface<BuildFailure> {};

TEST_P(HdrBuildFailure, NamesTheStepAndKeepsNothing) {
  faults->fail(GetParam().call, GetParam().hr);
  auto src = fp16(4, 4, {0, 0, 0, 1});
  auto dst = create_frame_texture(*gpu->device, 4, 4).value();
  auto r = convert_hdr_to_sdr(converter, *gpu->device, *gpu->context, src, src->desc(), dst, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().chain().starts_with(GetParam().error)) << r.error().chain();
  // Finishing the list comes after the build is complete, so in those cases the converter rightly
  // keeps its objects. The other steps fail inside the build, even CreateBuffer after both shaders
  // exist, and must leave nothing behind.
  if (std::string_view(GetParam().call) != "FinishCommandList") {
    EXPECT_FALSE(converter.deferred);
    EXPECT_FALSE(converter.pixel_shader);
  }
  // The fault is used up by now, so the same converter has to recover without being reset.
  EXPECT_TRUE(convert_hdr_to_sdr(converter, *gpu->device, *gpu->context, src, src->desc(), dst, false));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HdrBuildFailure,
    ::testing::Values(BuildFailure{"CreateDeferredContext", gfx::kEFail, "HDR deferred context: "},
                      BuildFailure{"CreateDeferredContext", gfx::kOk, "null deferred context"},
                      BuildFailure{"D3DCompile", gfx::kEFail, "compile HDR desktop shader: "},
                      BuildFailure{"D3DCompile", gfx::kOk, "empty shader bytecode"},
                      BuildFailure{"CreatePixelShader", gfx::kOk, "null pixel shader"},
                      BuildFailure{"CreateVertexShader", gfx::kEOutOfMemory, "HDR vertex shader: "},
                      BuildFailure{"CreateBuffer", gfx::kOk, "null constant buffer"},
                      BuildFailure{"FinishCommandList", gfx::kOk, "null HDR command list"},
                      BuildFailure{"FinishCommandList", gfx::kEFail, "record HDR desktop conversion: "}));

TEST_F(HdrConversion, OtherFormatsAreRefused) {
  auto nv12 = gpu->device->create_texture_2d({.width = 4, .height = 4, .format = gfx::Format::Nv12}).value();
  auto dst = create_frame_texture(*gpu->device, 4, 4).value();
  auto r = convert_hdr_to_sdr(converter, *gpu->device, *gpu->context, nv12, nv12->desc(), dst, false);
  ASSERT_FALSE(r);
  // NV12 is refused before any shader or scratch is made; the message gives the numeric format
  // value.
  EXPECT_EQ(r.error().chain(), "unsupported desktop pixel format: DXGI_FORMAT(103)");
}

TEST(HalfFloats, RoundTripAndRounding) {
  // Includes the limits of the format: 65504 is the largest finite half, 2^-14 the smallest normal
  // one and 2^-24 the smallest subnormal. Each value is exactly representable, so equality is the
  // right test.
  for (float f : {0.0f, 1.0f, -2.5f, 65504.0f, 0.000061035156f, 5.9604645e-08f, 0.33325195f}) {
    EXPECT_EQ(gfx::half_to_float(gfx::float_to_half(f)), f) << f;
  }
  // 65520 lies halfway between 65504 and 65536, the first value out of range, and rounds up to
  // infinity.
  EXPECT_EQ(gfx::float_to_half(65520.0f), 0x7c00) << "overflow becomes infinity";
  // 1 + 1/2048 is midway between 1 and the next half, 1 + 1/1024; the tie goes to 0x3c00, whose
  // last bit is even.
  EXPECT_EQ(gfx::float_to_half(1.0f + 1.0f / 2048), 0x3c00) << "ties go to even";
}

}  // namespace
}  // namespace corvane::host::capture
