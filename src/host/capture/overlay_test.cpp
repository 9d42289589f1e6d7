/*
 * Tests the conversion of pointer images, the blending of single pixels and the drawing into whole
 * frames. Conversion tests build small masks or colour bytes by hand and check both resulting
 * shapes; the blend table runs one-pixel shapes over one frame pixel. The drawing tests share a
 * fixture with a 3 × 2 opaque cursor and frames whose pixels hold their own index, so a misplaced
 * or overwritten pixel shows up. GPU frames are checked against the memory path, which serves as
 * the reference for all four rotations.
 */
#include "src/host/capture/overlay.h"

#include <cstring>

#include <gtest/gtest.h>

#include "src/host/capture/test_support.h"

namespace corvane::host::capture {
namespace {

namespace gfx = platform::gfx;
using testing::make_gpu;

// A monochrome shape from two masks given as rows of '0'/'1' (one byte per 8 pixels).
std::vector<std::uint8_t> mono_masks(const std::vector<std::string>& and_rows, const std::vector<std::string>& xor_rows,
                                     std::uint32_t pitch) {
  // Both masks share one buffer: three rows each at a pitch of 4 make 24 bytes, and bits not set
  // below stay 0.
  std::vector<std::uint8_t> bytes(pitch * (and_rows.size() + xor_rows.size()), 0);
  auto put = [&](const std::vector<std::string>& rows, std::size_t first) {
    for (std::size_t r = 0; r < rows.size(); ++r) {
      for (std::size_t c = 0; c < rows[r].size(); ++c) {
        // The first character of a row becomes the highest bit, so a '1' at c = 1 sets 0x40,
        // matching the order in which the converter reads.
        if (rows[r][c] == '1') bytes[(first + r) * pitch + c / 8] |= static_cast<std::uint8_t>(0x80 >> (c % 8));
      }
    }
  };
  put(and_rows, 0);
  // The XOR rows begin right after the last AND row, where the converter looks for them.
  put(xor_rows, and_rows.size());
  return bytes;
}

std::array<std::uint8_t, 4> rgba_at(const CursorShape& s, std::uint32_t x, std::uint32_t y) {
  std::array<std::uint8_t, 4> p{};
  std::memcpy(p.data(), s.rgba.data() + (std::size_t{y} * s.width + x) * 4, 4);
  return p;
}

constexpr std::array<std::uint8_t, 4> kClear{0, 0, 0, 0};
constexpr std::array<std::uint8_t, 4> kBlack{0, 0, 0, 255};
constexpr std::array<std::uint8_t, 4> kWhite{255, 255, 255, 255};

TEST(CursorShapes, AMonochromeIBeamIsOutlinedInWhite) {
  // 4 × 3 masks: the middle column inverts (AND 1, XOR 1), the rest is transparent.
  const auto bytes = mono_masks({"1111", "1111", "1111"}, {"0100", "0100", "0000"}, 4);
  // The height given is 6, both masks together, and the result is 3 high. A pitch of 4 for rows
  // that fill half a byte also checks that rows are found by pitch and not by width.
  auto c = convert_pointer_shape({gfx::PointerShapeType::Monochrome, 4, 6, 4, 1, 0}, bytes);
  ASSERT_TRUE(c.cursor);
  ASSERT_EQ(c.cursor->width, 4);
  ASSERT_EQ(c.cursor->height, 3);
  EXPECT_EQ(rgba_at(*c.cursor, 1, 0), kBlack);
  EXPECT_EQ(rgba_at(*c.cursor, 1, 1), kBlack);
  EXPECT_EQ(rgba_at(*c.cursor, 0, 0), kWhite);
  EXPECT_EQ(rgba_at(*c.cursor, 2, 1), kWhite);
  EXPECT_EQ(rgba_at(*c.cursor, 1, 2), kWhite) << "below the last marked pixel";
  EXPECT_EQ(rgba_at(*c.cursor, 3, 0), kClear);
  // Its nearest inverting pixel is (1, 1), which touches it only at a corner, and the outline goes
  // left, right, up and down only.
  EXPECT_EQ(rgba_at(*c.cursor, 0, 2), kClear) << "diagonal neighbours stay transparent";
  ASSERT_TRUE(c.pointer);
  EXPECT_EQ(c.pointer->kind, PointerShape::Kind::Monochrome);
}

TEST(CursorShapes, MonochromeOpaquePixelsAreBlackOrWhite) {
  // The four columns run through the four bit pairs: 0 and 0, 0 and 1, 1 and 0, 1 and 1.
  const auto bytes = mono_masks({"0011"}, {"0101"}, 1);
  auto c = convert_pointer_shape({gfx::PointerShapeType::Monochrome, 4, 2, 1, 0, 0}, bytes);
  ASSERT_TRUE(c.cursor);
  EXPECT_EQ(rgba_at(*c.cursor, 0, 0), kBlack);
  EXPECT_EQ(rgba_at(*c.cursor, 1, 0), kWhite);
  EXPECT_EQ(rgba_at(*c.cursor, 2, 0), kWhite) << "the inverting neighbour outlines it";
  EXPECT_EQ(rgba_at(*c.cursor, 3, 0), kBlack) << "an inverting pixel";
}

// One reported image with its byte count and whether each of the two shapes should result. The
// trailing sizes and hot spot are compared only when a CursorShape is expected and so may be left
// out otherwise.
struct SizeCase {
  const char* name;
  gfx::PointerShapeInfo info;
  std::size_t bytes;
  bool cursor;
  bool pointer;
  std::uint16_t width = 0, height = 0, hot_x = 0, hot_y = 0;
};

class ShapeChecks : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ShapeChecks, SizePitchAndBytesAreCheckedBeforeAnyPixelIsRead) {
  const auto& c = GetParam();
  // Zeros are enough here, as the checks depend on the count and not on the contents.
  std::vector<std::uint8_t> bytes(c.bytes, 0);
  auto r = convert_pointer_shape(c.info, bytes);
  EXPECT_EQ(r.cursor.has_value(), c.cursor);
  EXPECT_EQ(r.pointer.has_value(), c.pointer);
  if (r.cursor) {
    EXPECT_EQ(r.cursor->width, c.width);
    EXPECT_EQ(r.cursor->height, c.height);
    EXPECT_EQ(r.cursor->hot_x, c.hot_x);
    EXPECT_EQ(r.cursor->hot_y, c.hot_y);
  }
}

using T = gfx::PointerShapeType;
// Most rejected cases break a single rule. The short pitches come with more bytes than needed, so
// only the pitch check can refuse them: 32 is below 16 × 4 = 64, and 2 × 8 = 16 bits is below 32.
// BytesShort is one byte under 256, and a monochrome height of 1 halves to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShapeChecks,
    ::testing::Values(
        SizeCase{"MonochromeHalvesTheHeight", {T::Monochrome, 32, 64, 4, 3, 4}, 4 * 64, true, true, 32, 32, 3, 4},
        SizeCase{"TooWide", {T::Color, 257, 1, 257 * 4, 0, 0}, 257 * 4, false, false},
        SizeCase{"HotSpotClamped", {T::Color, 8, 4, 32, 50, -3}, 32 * 4, true, true, 8, 4, 7, 0},
        SizeCase{"ColourPitchShorterThanARow", {T::Color, 16, 16, 32, 0, 0}, 32 * 16 * 4, false, false},
        SizeCase{"MonochromePitchTooNarrow", {T::Monochrome, 32, 64, 2, 0, 0}, 2 * 64 * 4, false, false},
        SizeCase{"BytesShort", {T::MaskedColor, 8, 8, 32, 0, 0}, 32 * 8 - 1, false, false},
        SizeCase{"MonochromeOneRow", {T::Monochrome, 8, 1, 1, 0, 0}, 2, false, false},
        SizeCase{"UnknownType", {static_cast<T>(3), 8, 8, 32, 0, 0}, 32 * 8, false, false},
        SizeCase{"TallPointerKeptForDrawingOnly", {T::Color, 8, 300, 32, 0, 0}, 32 * 300, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CursorShapes, ColourSwapsRedAndBlueAndMaskedColourOutlinesInversion) {
  // BGRA bytes: opaque pure blue, then a masked-colour inverting pixel.
  const std::vector<std::uint8_t> colour = {255, 0, 0, 255, 0, 0, 0, 0};
  auto c = convert_pointer_shape({T::Color, 2, 1, 8, 0, 0}, colour);
  ASSERT_TRUE(c.cursor);
  EXPECT_EQ(rgba_at(*c.cursor, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(rgba_at(*c.cursor, 1, 0), kClear);

  // Three pixels in turn: mask 0 replaces and becomes opaque, a non-zero mask with some colour
  // inverts, and a non-zero mask with black is transparent until its inverting neighbour outlines
  // it.
  const std::vector<std::uint8_t> masked = {10, 20, 30, 0, 1, 0, 0, 255, 0, 0, 0, 255};
  auto m = convert_pointer_shape({T::MaskedColor, 3, 1, 12, 0, 0}, masked);
  ASSERT_TRUE(m.cursor);
  EXPECT_EQ(rgba_at(*m.cursor, 0, 0), (std::array<std::uint8_t, 4>{30, 20, 10, 255}));
  EXPECT_EQ(rgba_at(*m.cursor, 1, 0), kBlack);
  EXPECT_EQ(rgba_at(*m.cursor, 2, 0), kWhite);
}

struct BlendCase {
  const char* name;
  PointerShape shape;
  // The fourth byte is an arbitrary value that must come back unchanged, as blending leaves the
  // frame's alpha alone.
  std::array<std::uint8_t, 4> frame;
  std::array<std::uint8_t, 4> expected;
};

class Blend : public ::testing::TestWithParam<BlendCase> {};

TEST_P(Blend, OnePixel) {
  auto px = GetParam().frame;
  blend_cursor_pixel(GetParam().shape, 0, 0, px.data());
  EXPECT_EQ(px, GetParam().expected);
}

// Takes its channels in RGBA order, as a kept colour shape stores them, while `masked` below takes
// them in BGRA order.
PointerShape colour(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  return PointerShape{PointerShape::Kind::Color, {r, g, b, a}, 1, 1, 0};
}
PointerShape masked(std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t m) {
  return PointerShape{PointerShape::Kind::MaskedColor, {b, g, r, m}, 1, 1, 0};
}
// One row for each mask at a pitch of 1, so the first byte is the AND mask and the second the XOR
// mask; 0x80 is column 0.
PointerShape mono(bool a, bool x) {
  return PointerShape{PointerShape::Kind::Monochrome, {std::uint8_t(a ? 0x80 : 0), std::uint8_t(x ? 0x80 : 0)}, 1, 1, 1};
}

// HalfAlphaOverWhite works out to 127, 177 and 227. MaskedXors uses a different mask byte in each
// channel, 0xAA ^ 0xFF = 0x55, 0xAA ^ 0x0F = 0xA5 and 0xAA ^ 0 = 0xAA, so mixed-up channels would
// fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, Blend,
    ::testing::Values(
        // (s × 128 + 255 × 127 + 127) / 255 for s = 0, 100, 200 over white (B, G, R order in the frame).
        BlendCase{"HalfAlphaOverWhite", colour(200, 100, 0, 128), {255, 255, 255, 77},
                  {(0 * 128 + 255 * 127 + 127) / 255, (100 * 128 + 255 * 127 + 127) / 255,
                   (200 * 128 + 255 * 127 + 127) / 255, 77}},
        BlendCase{"Transparent", colour(1, 2, 3, 0), {9, 8, 7, 6}, {9, 8, 7, 6}},
        BlendCase{"Opaque", colour(1, 2, 3, 255), {9, 8, 7, 6}, {3, 2, 1, 6}},
        BlendCase{"MaskedReplaces", masked(1, 2, 3, 0), {9, 8, 7, 6}, {1, 2, 3, 6}},
        BlendCase{"MaskedXors", masked(0xFF, 0x0F, 0, 0xFF), {0xAA, 0xAA, 0xAA, 6}, {0x55, 0xA5, 0xAA, 6}},
        BlendCase{"MonoInverts", mono(true, true), {0x12, 0x34, 0x56, 7}, {0xED, 0xCB, 0xA9, 7}},
        BlendCase{"MonoTransparent", mono(true, false), {0x12, 0x34, 0x56, 7}, {0x12, 0x34, 0x56, 7}},
        BlendCase{"MonoWhite", mono(false, true), {0x12, 0x34, 0x56, 7}, {0xFF, 0xFF, 0xFF, 7}},
        BlendCase{"MonoBlack", mono(false, false), {0x12, 0x34, 0x56, 7}, {0, 0, 0, 7}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- drawing into frames -------------------------------------------------------

class OverlayDrawing : public ::testing::Test {
 protected:
  OverlayDrawing() {
    // An opaque 3 × 2 colour cursor of distinct pixels.
    PointerShape s{PointerShape::Kind::Color, {}, 3, 2, 0};
    for (std::uint8_t i = 0; i < 6; ++i) {
      // Pixel i has red 10 + i, green 20 + i and blue 30 + i, so any byte tells both the channel
      // and the pixel it came from.
      s.bytes.insert(s.bytes.end(), {std::uint8_t(10 + i), std::uint8_t(20 + i), std::uint8_t(30 + i), 255});
    }
    overlay.shape = s;
    overlay.visible = true;
  }

  // A memory frame of w × h with numbered pixels.
  FramePtr memory_frame(std::uint32_t w, std::uint32_t h) {
    auto f = take_cpu_frame(pool, w, h, {});
    auto px = frame_pixels_mut(*f);
    // Each pixel's four bytes are its index, counted row by row, which lets a test recognise
    // pixels the cursor left alone.
    for (std::uint32_t i = 0; i < w * h; ++i) std::memcpy(px.data() + i * 4, &i, 4);
    return f;
  }

  // The same picture on the GPU: the texture holds it unrotated by `rotation`.
  FramePtr gpu_frame(const FramePtr& memory, std::uint8_t rotation) {
    // With rotation 1 or 3 the texture's sides are swapped: a 70 × 9 picture is held in a 9 × 70
    // texture.
    const bool sideways = rotation % 2 == 1;
    const std::uint32_t tw = sideways ? memory->height : memory->width;
    const std::uint32_t th = sideways ? memory->width : memory->height;
    auto tex = create_frame_texture(*gpu->device, tw, th).value();
    // Turn the upright picture back: rotating by 4 − rotation undoes `rotation`.
    copy_rotated(memory->pixels().data(), memory->width * 4, memory->width, memory->height,
                 static_cast<std::uint8_t>((4 - rotation) % 4), tex->mutable_bytes().data());
    // Built by hand with a texture and display sizes only, so drawing takes the GPU path.
    auto f = std::make_shared<CapturedFrame>();
    f->width = memory->width;
    f->height = memory->height;
    f->texture = FrameTexture{gpu, tex, tw, th, rotation};
    return f;
  }

  std::vector<std::uint8_t> draw(const FramePtr& f) {
    auto r = draw_cursor_overlay(overlay, f, Clock::time_point{} + std::chrono::seconds(3), pool, {});
    EXPECT_TRUE(r) << r.error().chain();
    // Holds because a new frame is made, so this helper suits only positions where part of the
    // cursor lands in the frame.
    EXPECT_EQ((*r)->capture_time, Clock::time_point{} + std::chrono::seconds(3));
    auto px = read_back_gpu_frame(**r).value();
    return {px.begin(), px.end()};
  }

  // Must stay above `gpu`, whose initialiser uses it: members are initialised in the order they
  // are declared.
  std::shared_ptr<gfx::FaultPlan> faults = std::make_shared<gfx::FaultPlan>();
  std::shared_ptr<GpuDevice> gpu = make_gpu(faults);
  FramePool pool;
  CursorOverlay overlay;
};

TEST_F(OverlayDrawing, APointerHalfOutsideTheTopLeftIsClipped) {
  auto f = memory_frame(5, 4);
  overlay.x = -1;
  overlay.y = -1;
  const auto px = draw(f);
  // Only the shape's pixel (1, 1) and (2, 1) land, at frame (0, 0) and (1, 0).
  EXPECT_EQ(px[0], 30 + 4);
  EXPECT_EQ(px[2], 10 + 4);
  EXPECT_EQ(px[4], 30 + 5);
  // Pixel 2 is just right of the drawn part and pixel 5 starts the next row, so both must keep
  // their index.
  EXPECT_EQ(testing::pixel_ids(px)[2], 2u);
  EXPECT_EQ(testing::pixel_ids(px)[5], 5u);
}

TEST_F(OverlayDrawing, NothingToDrawReturnsTheFrameItself) {
  auto f = memory_frame(5, 4);
  // Each step trips one early exit: x = 5 equals the frame's width, x = -3 puts the shape's right
  // edge at 0, then the pointer is hidden, and last 8 bytes are fewer than the 3 × 2 × 4 = 24
  // needed.
  overlay.x = 5;
  EXPECT_EQ(draw_cursor_overlay(overlay, f, {}, pool, {}).value(), f);
  overlay.x = -3;
  EXPECT_EQ(draw_cursor_overlay(overlay, f, {}, pool, {}).value(), f);
  overlay.x = 0;
  overlay.visible = false;
  EXPECT_EQ(draw_cursor_overlay(overlay, f, {}, pool, {}).value(), f);
  overlay.visible = true;
  overlay.shape->bytes.resize(8);
  EXPECT_EQ(draw_cursor_overlay(overlay, f, {}, pool, {}).value(), f);
}

class OverlayRotation : public OverlayDrawing, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(OverlayRotation, AGpuFrameShowsTheCursorWhereTheMemoryFrameDoes) {
  auto mem = memory_frame(70, 9);
  auto on_gpu = gpu_frame(mem, GetParam());
  // The whole cursor first, then one cut at the right edge (68 + 3 is past 70) while just fitting
  // at the bottom, one cut at the top and one cut at the left.
  for (auto [x, y] : {std::pair{0, 0}, std::pair{68, 7}, std::pair{30, -1}, std::pair{-2, 4}}) {
    overlay.x = x;
    overlay.y = y;
    EXPECT_EQ(draw(on_gpu), draw(mem)) << "at " << x << "," << y;
  }
  // The box is at most 3 pixels wide or high here, so its staging size is rounded up to 64.
  EXPECT_GE(overlay.staging_width, 64u);
  EXPECT_EQ(overlay.staging_width % 64, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rotations, OverlayRotation, ::testing::Values(0, 1, 2, 3));

TEST_F(OverlayDrawing, TheSourceFrameIsNeverWritten) {
  auto mem = memory_frame(8, 8);
  auto on_gpu = gpu_frame(mem, 0);
  // A copy, not a view, since a view would change along with the texture and the comparison would
  // prove nothing.
  const std::vector<std::uint8_t> before(on_gpu->texture->texture->bytes().begin(),
                                         on_gpu->texture->texture->bytes().end());
  draw(on_gpu);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), on_gpu->texture->texture->bytes().begin()));
}

}  // namespace
}  // namespace corvane::host::capture
