/*
 * Sends generated pixels through encode_png and decode_png and compares them, then checks that
 * refused sizes, wrong byte counts and damaged data come back as errors.
 */
#include "src/image/png.h"

#include <gtest/gtest.h>

namespace corvane::image {
namespace {

// Bytes within a pixel step by 37 and i / 4 adds the pixel's index, so swapped channels or shifted
// pixels show up: byte 4 is 4 * 37 + 1 = 149. The cast wraps larger values.
RgbaPixels stripes(std::uint32_t w, std::uint32_t h) {
  RgbaPixels p{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::size_t i = 0; i < p.rgba.size(); ++i) p.rgba[i] = static_cast<std::uint8_t>(i * 37 + i / 4);
  return p;
}

TEST(Png, APictureComesBackPixelForPixel) {
  const auto picture = stripes(7, 3);
  auto png = encode_png(picture.width, picture.height, picture.rgba);
  ASSERT_TRUE(png) << png.error().chain();
  auto back = decode_png(*png);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(back->width, 7u);
  EXPECT_EQ(back->height, 3u);
  EXPECT_EQ(back->rgba, picture.rgba);
}

TEST(Png, ARefusedSizeFailsBeforeThePixelsAreRead) {
  const auto picture = stripes(40, 2);
  auto png = encode_png(picture.width, picture.height, picture.rgba);
  ASSERT_TRUE(png);
  std::uint32_t seen_w = 0, seen_h = 0;
  auto refused = decode_png(*png, [&](std::uint32_t w, std::uint32_t h) {
    seen_w = w;
    seen_h = h;
    // The picture is 40 wide, so this limit refuses it.
    return w <= 32;
  });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().chain().find("too large"), std::string::npos);
  EXPECT_EQ(seen_w, 40u);
  EXPECT_EQ(seen_h, 2u);
}

TEST(Png, WhatIsNotAPictureFailsWithAReason) {
  EXPECT_FALSE(encode_png(0, 1, {}));
  // A 2x2 picture takes 16 bytes, so 15 is one short.
  EXPECT_FALSE(encode_png(2, 2, std::vector<std::uint8_t>(15)));
  const std::vector<std::uint8_t> junk = {0x89, 'P', 'N', 'G', 1, 2, 3};
  auto bad = decode_png(junk);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().chain().find("can't decode the picture"), std::string::npos);
  // A valid header cut short fails at the pixels, not with a crash.
  auto png = encode_png(4, 4, stripes(4, 4).rgba);
  ASSERT_TRUE(png);
  // The header sits at the front and survives the cut, so the failure comes from
  // png_image_finish_read.
  png->resize(png->size() / 2);
  EXPECT_FALSE(decode_png(*png));
}

}  // namespace
}  // namespace corvane::image
