/*
 * Checks the scaler against a slow floating-point model and against itself. Noise pictures go
 * through scale_whole, which runs the full banded path, or straight into scale_frame when a test
 * needs one band, a chosen first row or altered inputs. The model allows a small tolerance, while
 * vector against portable, four bands against one, and a band against the whole frame must match
 * byte for byte. The remaining tests cover the kernel, the band split, flat pictures, edges and
 * refused inputs.
 */
#include "src/host/encoder/scale.h"

#include <cmath>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::host::encoder {
namespace {

using ::testing::HasSubstr;

// A fixed seed gives the same bytes on each run, so a failure can be repeated. Noise has sharp
// steps everywhere, which brings out overshoot and clamping.
std::vector<std::uint8_t> noise_picture(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (auto& b : px) b = static_cast<std::uint8_t>(rng());
  return px;
}

std::vector<std::uint8_t> scale_whole(const std::vector<std::uint8_t>& px, std::uint32_t sw, std::uint32_t sh,
                                      std::uint32_t dw, std::uint32_t dh, std::uint32_t bands) {
  std::vector<FrameScaler> scalers(bands);
  // Prefilled with a value so that output bytes left unwritten don't pass for black.
  std::vector<std::uint8_t> out(std::size_t{dw} * dh * 4, 0xEE);
  auto r = scale_in_bands(SourceImage{px, sw, sh}, dw, dh, scalers, out);
  EXPECT_TRUE(r) << r.error().chain();
  return out;
}

// The same filter in double precision, straight from its definition.
std::vector<double> reference(const std::vector<std::uint8_t>& px, std::uint32_t sw, std::uint32_t sh,
                              std::uint32_t dw, std::uint32_t dh) {
  auto weights = [](double center, double scale, int n) {
    std::vector<std::pair<int, double>> taps;
    double sum = 0;
    // This range is a little wider than the one in filter_taps. The extra taps lie at distance 2
    // or more, where the kernel is 0, so they change nothing.
    for (int i = static_cast<int>(std::floor(center - 2 * scale)); i <= std::ceil(center + 2 * scale); ++i) {
      const double k = catmull_rom((i - center) / scale);
      taps.emplace_back(std::clamp(i, 0, n - 1), k);
      sum += k;
    }
    for (auto& t : taps) t.second /= sum;
    return taps;
  };
  const double rx = double(sw) / dw, ry = double(sh) / dh;
  std::vector<double> out(std::size_t{dw} * dh * 4);
  for (std::uint32_t y = 0; y < dh; ++y) {
    const auto vt = weights((y + 0.5) * ry - 0.5, std::max(1.0, ry), static_cast<int>(sh));
    for (std::uint32_t x = 0; x < dw; ++x) {
      const auto ht = weights((x + 0.5) * rx - 0.5, std::max(1.0, rx), static_cast<int>(sw));
      for (int c = 0; c < 4; ++c) {
        double v = 0;
        for (auto [sy, wy] : vt) {
          for (auto [sx, wx] : ht) v += wy * wx * px[(std::size_t(sy) * sw + sx) * 4 + c];
        }
        // Clamped once, after both directions are summed, as in the scaler; it isn't rounded.
        out[(std::size_t{y} * dw + x) * 4 + c] = std::clamp(v, 0.0, 255.0);
      }
    }
  }
  return out;
}

// Covers both pieces of the curve, its symmetry, the zeros at whole distances and an input far
// outside the support.
TEST(Scale, CatmullRomKernel) {
  EXPECT_DOUBLE_EQ(catmull_rom(0), 1.0);
  EXPECT_DOUBLE_EQ(catmull_rom(0.5), 0.5625);
  EXPECT_DOUBLE_EQ(catmull_rom(-0.5), 0.5625);
  EXPECT_DOUBLE_EQ(catmull_rom(1), 0.0);
  EXPECT_DOUBLE_EQ(catmull_rom(1.5), -0.0625);
  EXPECT_DOUBLE_EQ(catmull_rom(2), 0.0);
  EXPECT_DOUBLE_EQ(catmull_rom(7), 0.0);
}

TEST(Scale, SplitsIntoBandsOfAtLeast128Rows) {
  struct Case {
    std::uint32_t rows;
    std::size_t scalers;
    std::uint32_t bands, per_band;
  };
  // The limit is sometimes the scalers and sometimes the rows: 1080 / 128 = 8 is capped to 4,
  // while 300 / 128 = 2 leaves two of the four scalers idle. 100 / 128 = 0 is raised to one band.
  for (const Case& c : {Case{1080, 4, 4, 270}, Case{200, 4, 1, 200}, Case{1080, 1, 1, 1080}, Case{300, 4, 2, 150},
                        Case{100, 4, 1, 100}, Case{2160, 3, 3, 720}, Case{1081, 4, 4, 271}}) {
    const BandSplit s = split_bands(c.rows, c.scalers);
    EXPECT_EQ(s.bands, c.bands) << c.rows << " rows, " << c.scalers << " scalers";
    EXPECT_EQ(s.rows_per_band, c.per_band) << c.rows << " rows, " << c.scalers << " scalers";
  }
}

TEST(Scale, FixedPointResultIsWithinALevelOfTheFilter) {
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  // Shrinking and enlarging both ways, then each direction alone. In 33x9 to 33x20 the horizontal
  // centres fall on whole pixels and leave them as they are; in 96x20 to 40x20 the vertical ones
  // do.
  for (const Case& c : {Case{64, 48, 32, 24}, Case{50, 37, 23, 17}, Case{20, 12, 41, 30}, Case{33, 9, 33, 20},
                        Case{96, 20, 40, 20}}) {
    const auto px = noise_picture(c.sw, c.sh, c.sw + c.dh);
    const auto got = scale_whole(px, c.sw, c.sh, c.dw, c.dh, 1);
    const auto want = reference(px, c.sw, c.sh, c.dw, c.dh);
    for (std::size_t i = 0; i < got.size(); ++i) {
      // The expected value keeps its fraction, so rounding to a byte alone accounts for up to half
      // a level; the rest is for rounded weights and the intermediate row.
      ASSERT_NEAR(got[i], want[i], 1.0) << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh << " byte " << i;
    }
  }
}

TEST(Scale, VectorAndPortablePathsGiveTheSameBytes) {
  // The sizes make the vector loops leave remainders: 333 columns are 1332 bytes, 4 more than 83
  // steps of 16, and the odd widths 129 and 101 leave one last column to the portable loop.
  for (auto [sw, sh, dw, dh] : {std::array{640u, 360u, 320u, 180u}, {333u, 77u, 129u, 50u}, {64u, 64u, 101u, 99u}}) {
    const auto px = noise_picture(sw, sh, sw);
    FrameScaler fast_scaler, slow_scaler;
    std::vector<std::uint8_t> fast(std::size_t{dw} * dh * 4), slow(fast.size());
    const ScaleInputs in = scale_inputs(SourceImage{px, sw, sh}, dw, dh);
    ASSERT_TRUE(scale_frame(in, fast_scaler, 0, fast));
    {
      // The override holds for this thread only, which is why both runs call scale_frame directly.
      // On a CPU without AVX2 both take the portable path.
      detail::ScopedPortableScaling portable;
      ASSERT_TRUE(scale_frame(in, slow_scaler, 0, slow));
    }
    EXPECT_EQ(fast, slow) << sw << "x" << sh << " to " << dw << "x" << dh;
  }
}

TEST(Scale, FourBandsGiveTheSamePictureAsOne) {
  // 2160 / 1080 = 2: band windows meet at whole rows. The others meet at
  // fractional rows (1080 / 270 × 100 / 3 ...).
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  // For 1111 to 777 rows the bands have 195 rows, so the second starts near source row 195 × 1111
  // / 777 = 278.8.
  for (const Case& c : {Case{3840, 2160, 1920, 1080}, Case{1000, 1000, 600, 700}, Case{500, 1111, 500, 777},
                        Case{300, 600, 700, 1024}}) {
    const auto px = noise_picture(c.sw, c.sh, c.dh);
    const auto one = scale_whole(px, c.sw, c.sh, c.dw, c.dh, 1);
    const auto four = scale_whole(px, c.sw, c.sh, c.dw, c.dh, 4);
    // Guards the comparison: with fewer than 512 rows there would be fewer than four bands.
    EXPECT_EQ(split_bands(c.dh, 4).bands, 4u);
    EXPECT_TRUE(one == four) << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh;
  }
}

TEST(Scale, ABandAtAFractionalWindowMatchesThoseRowsOfTheWholeFrame) {
  const std::uint32_t sw = 90, sh = 100, dw = 60, dh = 30;  // ratio 10/3
  const auto px = noise_picture(sw, sh, 5);
  const auto whole = scale_whole(px, sw, sh, dw, dh, 1);
  const ScaleInputs in = scale_inputs(SourceImage{px, sw, sh}, dw, dh);
  FrameScaler scaler;
  // Band 1 starts at source row 3.33. Row 29 is the last, so its band has one row; five would run
  // past the source. The scaler is reused, so later bands run on tables kept from the first.
  for (std::uint32_t first : {1u, 7u, 13u, 29u}) {
    std::vector<std::uint8_t> band(std::size_t{dw} * 4 * (first == 29 ? 1 : 5));
    ASSERT_TRUE(scale_frame(in, scaler, first, band));
    EXPECT_TRUE(std::equal(band.begin(), band.end(), whole.begin() + std::size_t{first} * dw * 4)) << first;
  }
}

TEST(Scale, SameWidthAtRatioOneCopiesRowsExactly) {
  const std::uint32_t w = 37, h = 20;
  const auto px = noise_picture(w, h, 9);
  const ScaleInputs in = scale_inputs(SourceImage{px, w, h}, w, h);
  FrameScaler scaler;
  std::vector<std::uint8_t> band(std::size_t{w} * 4 * 6);
  ASSERT_TRUE(scale_frame(in, scaler, 11, band));
  EXPECT_TRUE(std::equal(band.begin(), band.end(), px.begin() + std::size_t{11} * w * 4));
  // Another width at ratio one filters only horizontally; a same-size filter is exact too.
  const auto same = scale_whole(px, w, h, w, h, 2);
  // This run goes through scale_in_bands, where 20 rows make a single band although two scalers
  // are offered.
  EXPECT_EQ(same, px);
}

TEST(Scale, EdgesRepeatTheirPixelsAndUniformPicturesStayUniform) {
  const std::uint32_t sw = 41, sh = 23;
  std::vector<std::uint8_t> px(std::size_t{sw} * sh * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) px[i] = 10, px[i + 1] = 20, px[i + 2] = 30, px[i + 3] = 255;
  // Flat colours survive exactly because each set of weights sums to 1.0: 10 becomes 160 in the
  // working row and 10 again at the end. Going down to 3x2 needs more taps than the source has
  // columns or rows, so the narrow-source case is covered too.
  for (auto [dw, dh] : {std::pair{20u, 11u}, {82u, 46u}, {41u, 7u}, {3u, 2u}}) {
    const auto out = scale_whole(px, sw, sh, dw, dh, 1);
    for (std::size_t i = 0; i < out.size(); i += 4) {
      ASSERT_EQ(out[i], 10);
      ASSERT_EQ(out[i + 1], 20);
      ASSERT_EQ(out[i + 2], 30);
      ASSERT_EQ(out[i + 3], 255);
    }
  }
  // A bright first row and column reach the first destination row and column.
  for (std::uint32_t y = 0; y < sh; ++y) {
    for (std::uint32_t x = 0; x < sw; ++x) {
      if (x == 0 || y == 0) px[(std::size_t{y} * sw + x) * 4 + 1] = 220;
    }
  }
  const std::uint32_t dw = 20, dh = 11;
  const auto out = scale_whole(px, sw, sh, dw, dh, 1);
  // Taps -3 to 0 all read the first column or row, giving it nearly half the weight. With 220
  // against 20 that makes about 117 along the left column, and about 166 in the corner, where both
  // directions add up.
  EXPECT_GT(out[1], 150);                           // top-left corner
  EXPECT_GT(out[(std::size_t{5} * dw) * 4 + 1], 40);  // left column
  EXPECT_GT(out[5 * 4 + 1], 40);                    // top row
}

TEST(Scale, RefusesBadTargetsAndWindowsOutsideTheSource) {
  const std::uint32_t sw = 40, sh = 20, dw = 20, dh = 10;
  const auto px = noise_picture(sw, sh, 3);
  const ScaleInputs in = scale_inputs(SourceImage{px, sw, sh}, dw, dh);
  FrameScaler scaler;

  // Two rows of 80 bytes and 4 bytes more, so the size isn't a multiple of a row.
  std::vector<std::uint8_t> ragged(std::size_t{dw} * 4 * 2 + 4);
  auto r = scale_frame(in, scaler, 0, ragged);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().chain(), HasSubstr("invalid target image: "));

  std::vector<std::uint8_t> two_rows(std::size_t{dw} * 4 * 2);
  r = scale_frame(in, scaler, 10, two_rows);  // starts at source row 20 of 20
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().chain(), HasSubstr("scaling failed: "));
  r = scale_frame(in, scaler, 9, two_rows);  // 2 × 2 rows from row 18
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().chain(), HasSubstr("scaling failed: "));

  ScaleInputs three_bytes = in;
  three_bytes.source.pixel_bytes = 3;
  r = scale_frame(three_bytes, scaler, 0, two_rows);
  ASSERT_FALSE(r);
  // Compared whole, as this refusal carries no detail after the words.
  EXPECT_EQ(r.error().chain(), "scaling failed");

  ScaleInputs wide = in;
  // scale_inputs sets this to the source width, so it takes inputs changed by hand to reach the
  // check.
  wide.window_width = sw + 1;
  EXPECT_FALSE(scale_frame(wide, scaler, 0, two_rows));

  ScaleInputs empty = in;
  // A width of 0 needs no pixels, so the buffer length check passes and the check for the width
  // itself has to refuse.
  empty.source.width = 0;
  EXPECT_FALSE(scale_frame(empty, scaler, 0, two_rows));
}

}  // namespace
}  // namespace corvane::host::encoder
