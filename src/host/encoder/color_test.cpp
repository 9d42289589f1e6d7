#include "src/host/encoder/color.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::host::encoder {
namespace {

std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r,
                                std::uint8_t a = 255) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = a;
  }
  return px;
}

std::vector<std::uint8_t> noise(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (auto& b : px) b = static_cast<std::uint8_t>(rng());
  return px;
}

// The textbook BT.709 limited-range formulas in floating point.
struct Yuv {
  double y, u, v;
};
Yuv reference(double b, double g, double r) {
  const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
  const double yf = kr * r + kg * g + kb * b;
  return {16 + yf * 219 / 255, 128 + (b - yf) / (2 * (1 - kb)) * 224 / 255,
          128 + (r - yf) / (2 * (1 - kr)) * 224 / 255};
}

struct ColourCase {
  const char* name;
  std::uint8_t b, g, r;
  std::uint8_t y, u, v;
};

// The colours where BT.709 and BT.601 differ most; BT.601 would give red
// Y 81, green Y 145, blue Y 41.
class ColourTest : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ColourTest, SolidColourGetsItsBt709LimitedRangeValues) {
  const ColourCase& c = GetParam();
  for (std::uint32_t w : {2u, 64u, 70u}) {  // portable only, vector plus tail
    I420Picture pic = I420Picture::allocate(w, 4);
    ASSERT_TRUE(bgra_to_i420(solid(w, 4, c.b, c.g, c.r, 7), pic));
    for (auto y : pic.y) ASSERT_EQ(y, c.y) << c.name << " width " << w;
    for (auto u : pic.u) ASSERT_EQ(u, c.u) << c.name << " width " << w;
    for (auto v : pic.v) ASSERT_EQ(v, c.v) << c.name << " width " << w;
  }
}

INSTANTIATE_TEST_SUITE_P(Colours, ColourTest,
                         ::testing::Values(ColourCase{"black", 0, 0, 0, 16, 128, 128},
                                           ColourCase{"white", 255, 255, 255, 235, 128, 128},
                                           ColourCase{"grey", 128, 128, 128, 126, 128, 128},
                                           ColourCase{"red", 0, 0, 255, 63, 102, 240},
                                           ColourCase{"green", 0, 255, 0, 173, 42, 26},
                                           ColourCase{"blue", 255, 0, 0, 32, 240, 118}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Color, EveryPixelIsWithinHalfALevelOfTheFormulas) {
  const std::uint32_t w = 67, h = 9;
  const auto px = noise(w, h, 1);
  I420Picture pic = I420Picture::allocate(w, h);
  ASSERT_TRUE(bgra_to_i420(px, pic));
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      EXPECT_NEAR(pic.y[std::size_t{y} * w + x], reference(p[0], p[1], p[2]).y, 0.51) << x << "," << y;
    }
  }
  // Chroma of the average of each 2 × 2 block; the block at an odd edge
  // covers the pixels there are.
  for (std::uint32_t cy = 0; cy < pic.chroma_height(); ++cy) {
    for (std::uint32_t cx = 0; cx < pic.chroma_width(); ++cx) {
      double b = 0, g = 0, r = 0;
      int n = 0;
      for (std::uint32_t y = 2 * cy; y < std::min(2 * cy + 2, h); ++y) {
        for (std::uint32_t x = 2 * cx; x < std::min(2 * cx + 2, w); ++x) {
          const std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
          b += p[0], g += p[1], r += p[2], ++n;
        }
      }
      const Yuv want = reference(b / n, g / n, r / n);
      const std::size_t i = std::size_t{cy} * pic.chroma_width() + cx;
      EXPECT_NEAR(pic.u[i], want.u, 0.51) << cx << "," << cy;
      EXPECT_NEAR(pic.v[i], want.v, 0.51) << cx << "," << cy;
    }
  }
}

// Each vector path this processor runs against the portable one, on sizes
// with and without a tail, odd ones included, in both layouts.
TEST(Color, EveryVectorPathGivesThePortablePathsBytes) {
  const auto& paths = detail::usable_paths();
  ASSERT_EQ(paths.front(), detail::Path::portable);
  if (paths.size() == 1) GTEST_SKIP() << "no vector path on this processor";
  for (auto [w, h] : {std::pair{32u, 2u}, {16u, 4u}, {33u, 3u}, {95u, 7u}, {1920u, 5u}, {130u, 1u}, {48u, 6u}}) {
    const auto px = noise(w, h, w * 31 + h);
    I420Picture slow = I420Picture::allocate(w, h);
    detail::bgra_to_i420_by(detail::Path::portable, px.data(), slow);
    const bool even = w % 2 == 0 && h % 2 == 0;
    std::vector<std::uint8_t> slow_nv12(std::size_t{w} * h * 3 / 2);
    if (even) detail::bgra_to_nv12_by(detail::Path::portable, px.data(), w, h, slow_nv12.data());
    for (const auto path : paths) {
      I420Picture fast = I420Picture::allocate(w, h);
      detail::bgra_to_i420_by(path, px.data(), fast);
      const std::string what = std::string(detail::path_name(path)) + " " + std::to_string(w) + "x" + std::to_string(h);
      EXPECT_EQ(fast.y, slow.y) << what;
      EXPECT_EQ(fast.u, slow.u) << what;
      EXPECT_EQ(fast.v, slow.v) << what;
      if (even) {
        std::vector<std::uint8_t> nv12(slow_nv12.size());
        detail::bgra_to_nv12_by(path, px.data(), w, h, nv12.data());
        EXPECT_EQ(nv12, slow_nv12) << what << " NV12";
      }
    }
  }
}

// Extremes of every channel with alpha varying, where a lost bit or a
// saturated sum would show: every vector path gives the portable bytes.
TEST(Color, EveryVectorPathAgreesOnExtremeColours) {
  const std::uint32_t w = 64, h = 2;
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size() / 4; ++i) {
    for (int c = 0; c < 4; ++c) px[i * 4 + c] = (i >> c) & 1 ? 255 : 0;
  }
  I420Picture slow = I420Picture::allocate(w, h);
  detail::bgra_to_i420_by(detail::Path::portable, px.data(), slow);
  for (const auto path : detail::usable_paths()) {
    I420Picture fast = I420Picture::allocate(w, h);
    detail::bgra_to_i420_by(path, px.data(), fast);
    EXPECT_EQ(fast.y, slow.y) << detail::path_name(path);
    EXPECT_EQ(fast.u, slow.u) << detail::path_name(path);
    EXPECT_EQ(fast.v, slow.v) << detail::path_name(path);
  }
}

// Every one of the 2^24 colours once, alpha varying: the vector paths' luma
// is the portable path's for each, so no sum at a rounding boundary rounds
// the other way; their chroma, of blocks of neighbouring colours, too.
TEST(Color, EveryVectorPathGivesThePortableBytesForEveryColour) {
  const std::uint32_t w = 4096, h = 4096;
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    px[i * 4] = static_cast<std::uint8_t>(i);
    px[i * 4 + 1] = static_cast<std::uint8_t>(i >> 8);
    px[i * 4 + 2] = static_cast<std::uint8_t>(i >> 16);
    px[i * 4 + 3] = static_cast<std::uint8_t>(i * 7);
  }
  I420Picture slow = I420Picture::allocate(w, h);
  detail::bgra_to_i420_by(detail::Path::portable, px.data(), slow);
  for (const auto path : detail::usable_paths()) {
    I420Picture fast = I420Picture::allocate(w, h);
    detail::bgra_to_i420_by(path, px.data(), fast);
    EXPECT_TRUE(fast.y == slow.y) << detail::path_name(path);
    EXPECT_TRUE(fast.u == slow.u) << detail::path_name(path);
    EXPECT_TRUE(fast.v == slow.v) << detail::path_name(path);
  }
}

TEST(Color, OddSizesKeepTheirLastChromaColumnAndRow) {
  // A 3 × 3 picture: chroma is 2 × 2; its last column and row come from
  // the single red column and row at the edges.
  std::vector<std::uint8_t> px = solid(3, 3, 0, 0, 0);
  for (std::uint32_t i = 0; i < 3; ++i) {
    px[(i * 3 + 2) * 4 + 2] = 255;  // right column red
    px[(2 * 3 + i) * 4 + 2] = 255;  // bottom row red
  }
  I420Picture pic = I420Picture::allocate(3, 3);
  ASSERT_TRUE(bgra_to_i420(px, pic));
  ASSERT_EQ(pic.u.size(), 4u);
  EXPECT_EQ(pic.v[0], 128);  // black block
  EXPECT_EQ(pic.v[1], 240);  // red column
  EXPECT_EQ(pic.v[2], 240);  // red row
  EXPECT_EQ(pic.v[3], 240);  // red corner
}

TEST(Color, RefusesEmptyPicturesAndShortBuffersAndReadsOnlyWhatItNeeds) {
  I420Picture empty = I420Picture::allocate(0, 4);
  EXPECT_EQ(bgra_to_i420(solid(4, 4, 0, 0, 0), empty).error().message(), "the picture has no pixels");

  I420Picture pic = I420Picture::allocate(4, 4);
  auto px = solid(4, 4, 0, 0, 255);
  const auto short_one = std::span(px).first(px.size() - 1);
  auto r = bgra_to_i420(short_one, pic);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the frame holds 63 bytes, 4x4 pixels need 64");

  px.resize(px.size() + 100, 0);  // longer: the extra bytes are not pixels
  ASSERT_TRUE(bgra_to_i420(px, pic));
  for (auto y : pic.y) EXPECT_EQ(y, 63);
}

TEST(Color, Nv12HoldsTheSameSamplesAsI420WithChromaInterleaved) {
  for (auto [w, h] : {std::pair{64u, 4u}, {70u, 6u}, {2u, 2u}}) {
    const auto px = noise(w, h, w + h);
    I420Picture pic = I420Picture::allocate(w, h);
    ASSERT_TRUE(bgra_to_i420(px, pic));
    std::vector<std::uint8_t> nv12(w * h * 3 / 2, 0xEE);
    ASSERT_TRUE(bgra_to_nv12(px, w, h, nv12));
    EXPECT_TRUE(std::equal(pic.y.begin(), pic.y.end(), nv12.begin())) << w << "x" << h;
    std::vector<std::uint8_t> uv;
    for (std::size_t i = 0; i < pic.u.size(); ++i) uv.insert(uv.end(), {pic.u[i], pic.v[i]});
    EXPECT_TRUE(std::equal(uv.begin(), uv.end(), nv12.begin() + w * h)) << w << "x" << h;
  }
}

TEST(Color, BandsGiveTheBytesOfOneConversionWhateverTheSplit) {
  struct Case {
    std::uint32_t w, h;
    unsigned bands;
  };
  // Bands of row pairs: odd heights, heights that don't divide, fewer rows than bands.
  const Case cases[] = {{1920, 1080, 4}, {33, 257, 3}, {64, 511, 4}, {17, 129, 8}, {16, 1, 4}, {5, 300, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " in " << c.bands);
    const auto px = noise(c.w, c.h, c.w + c.h);
    I420Picture one = I420Picture::allocate(c.w, c.h), banded = I420Picture::allocate(c.w, c.h);
    ASSERT_TRUE(bgra_to_i420(px, one));
    ASSERT_TRUE(bgra_to_i420_in_bands(px, banded, c.bands));
    EXPECT_EQ(banded.y, one.y);
    EXPECT_EQ(banded.u, one.u);
    EXPECT_EQ(banded.v, one.v);
  }
  I420Picture small = I420Picture::allocate(4, 4);
  EXPECT_FALSE(bgra_to_i420_in_bands(std::vector<std::uint8_t>(10), small, 2));
}

// The workers kept from picture to picture convert each one whole, whatever
// sizes follow each other; a bad picture is refused and the next converts.
TEST(Color, AKeptConverterGivesTheBytesOfOneConversionForEveryPicture) {
  struct Case {
    std::uint32_t w, h;
  };
  const Case cases[] = {{1920, 1080}, {1920, 1080}, {33, 257}, {64, 100}, {1, 1}, {640, 511}, {1920, 1080}};
  BandConverter converter(4);
  I420Picture bad = I420Picture::allocate(4, 4);
  for (std::uint32_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(::testing::Message() << "picture " << n << ", " << c.w << "x" << c.h);
    const auto px = noise(c.w, c.h, c.w + c.h + n);
    I420Picture one = I420Picture::allocate(c.w, c.h), kept = I420Picture::allocate(c.w, c.h);
    ASSERT_TRUE(bgra_to_i420(px, one));
    ASSERT_TRUE(converter.convert(px, kept));
    EXPECT_EQ(kept.y, one.y);
    EXPECT_EQ(kept.u, one.u);
    EXPECT_EQ(kept.v, one.v);
    if (n == 2) {
      EXPECT_FALSE(converter.convert(std::vector<std::uint8_t>(10), bad));
    }
  }
}

TEST(Color, Nv12RefusesOddSizesAndShortBuffers) {
  const auto px = solid(4, 4, 0, 0, 0);
  std::vector<std::uint8_t> out(24);
  EXPECT_EQ(bgra_to_nv12(px, 3, 4, out).error().message(), "NV12 needs an even size, not 3x4");
  EXPECT_EQ(bgra_to_nv12(px, 0, 4, out).error().message(), "the picture has no pixels");
  EXPECT_EQ(bgra_to_nv12(std::span(px).first(63), 4, 4, out).error().message(),
            "the frame holds 63 bytes, 4x4 pixels need 64");
  EXPECT_EQ(bgra_to_nv12(px, 4, 4, std::span(out).first(23)).error().message(),
            "the NV12 buffer holds 23 bytes, 4x4 pixels need 24");
}

}  // namespace
}  // namespace corvane::host::encoder
