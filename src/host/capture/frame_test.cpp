/*
 * Tests for rotating captured images, reading GPU frames back to the CPU and recycling frames
 * through FramePool. Textures are filled with pixel numbers, so a wrong position shows up as a
 * wrong number. A shared FaultPlan both injects failures and counts calls by name, and those
 * counts tell a reused copy, mapping or texture from a new one. The pool tests hold or drop shared
 * pointers on purpose, because a frame still referenced outside the pool must not be handed out
 * again.
 */
#include "src/host/capture/frame.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "src/host/capture/test_support.h"

namespace corvane::host::capture {
namespace {

namespace gfx = platform::gfx;
using testing::make_gpu;
using testing::pixel_ids;

// Pixels of a 4 × 2 image numbered 0..7 row by row, after each rotation.
struct FrameRotationCase {
  // Clockwise quarter turns from the stored image to the upright one; odd values swap width and
  // height.
  std::uint8_t rotation;
  std::uint32_t out_w, out_h;
  std::vector<std::uint32_t> ids;
};

class CopyRotated : public ::testing::TestWithParam<FrameRotationCase> {};

TEST_P(CopyRotated, TurnsTheImageUpright) {
  const auto& c = GetParam();
  // The second pass has 28-byte rows instead of 16, so pixel 5 sits at byte 28 + 4 = 32. The 0xEE
  // filler would appear among the ids if the copy took the rows for tightly packed.
  for (std::size_t padding : {0, 12}) {
    const std::size_t pitch = 4 * 4 + padding;
    std::vector<std::uint8_t> src(pitch * 2, 0xEE);
    for (std::uint32_t i = 0; i < 8; ++i) std::memcpy(src.data() + (i / 4) * pitch + (i % 4) * 4, &i, 4);
    std::vector<std::uint8_t> dst(8 * 4);
    copy_rotated(src.data(), pitch, 4, 2, c.rotation, dst.data());
    EXPECT_EQ(pixel_ids(dst), c.ids) << "padding " << padding;
  }
}

// For rotation 1 the rows 0 1 2 3 and 4 5 6 7 become four rows of two. The left column read from
// the bottom up, 4 then 0, is the new top row.
INSTANTIATE_TEST_SUITE_P(Rotations, CopyRotated,
                         ::testing::Values(FrameRotationCase{0, 4, 2, {0, 1, 2, 3, 4, 5, 6, 7}},
                                           FrameRotationCase{1, 2, 4, {4, 0, 5, 1, 6, 2, 7, 3}},
                                           FrameRotationCase{2, 4, 2, {7, 6, 5, 4, 3, 2, 1, 0}},
                                           FrameRotationCase{3, 2, 4, {3, 7, 2, 6, 1, 5, 0, 4}}));

TEST(CopyRotatedTiles, QuarterTurnsBackAndForthAcrossTileEdgesGiveTheOriginal) {
  // 70 × 45 crosses the 32-pixel tiles with partial tiles on both axes.
  const std::uint32_t w = 70, h = 45;
  std::vector<std::uint8_t> src(std::size_t{w} * h * 4);
  for (std::uint32_t i = 0; i < w * h; ++i) std::memcpy(src.data() + i * 4, &i, 4);
  std::vector<std::uint8_t> turned(src.size()), back(src.size()), half(src.size()), twice(src.size());
  // The result is 45 pixels wide and 70 high, so the calls that read it pass a pitch of h * 4 =
  // 180 bytes and swapped dimensions.
  copy_rotated(src.data(), w * 4, w, h, 1, turned.data());
  copy_rotated(turned.data(), h * 4, h, w, 3, back.data());
  EXPECT_EQ(back, src);
  copy_rotated(src.data(), w * 4, w, h, 2, half.data());
  copy_rotated(half.data(), w * 4, w, h, 2, twice.data());
  EXPECT_EQ(twice, src);
  // A second quarter turn restores the 70 × 45 shape and must equal a single half turn. This
  // catches a quarter turn in the wrong direction, which the round trip above could miss if both
  // directions were exchanged.
  copy_rotated(turned.data(), h * 4, h, w, 1, twice.data());
  EXPECT_EQ(twice, half);
}

class FrameReadBack : public ::testing::Test {
 protected:
  // A frame on the GPU whose texture holds pixel ids, in the output's orientation.
  FramePtr gpu_frame(std::uint32_t tw, std::uint32_t th, std::uint8_t rotation) {
    auto texture = create_frame_texture(*gpu->device, tw, th).value();
    for (std::uint32_t i = 0; i < tw * th; ++i) std::memcpy(texture->mutable_bytes().data() + i * 4, &i, 4);
    auto f = std::make_shared<CapturedFrame>();
    // The frame carries the upright size and the texture its stored size: a 4 × 2 texture with
    // rotation 1 belongs to a 2 × 4 frame.
    const bool sideways = rotation % 2 == 1;
    f->width = sideways ? th : tw;
    f->height = sideways ? tw : th;
    f->texture = FrameTexture{gpu, texture, tw, th, rotation};
    return f;
  }

  // Declared before gpu, whose initializer uses it; members are initialized in declaration order.
  std::shared_ptr<gfx::FaultPlan> faults = std::make_shared<gfx::FaultPlan>();
  std::shared_ptr<GpuDevice> gpu = make_gpu(faults);
};

TEST_F(FrameReadBack, TwoReadersGetTheSameBytesFromOneCopy) {
  gpu->device->set_row_pitch_padding(64);
  auto f = gpu_frame(4, 2, 1);
  std::vector<std::uint8_t> a, b;
  // Each thread takes its own copy of the bytes, which the test compares after both joins.
  // Whichever thread arrives second has to be served from the first one's result, hence the single
  // CopyResource and Map expected below.
  std::thread t1([&] { auto p = read_back_gpu_frame(*f).value(); a.assign(p.begin(), p.end()); });
  std::thread t2([&] { auto p = read_back_gpu_frame(*f).value(); b.assign(p.begin(), p.end()); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(pixel_ids(a), (std::vector<std::uint32_t>{4, 0, 5, 1, 6, 2, 7, 3}));
  EXPECT_EQ(faults->calls("CopyResource"), 1);
  EXPECT_EQ(faults->calls("Map"), 1);
}

// A size alone is not enough: the read reports an error instead of returning a blank 4 × 2 image.
TEST_F(FrameReadBack, AFrameWithoutTextureOrPixelsHasNoPixels) {
  CapturedFrame f;
  f.width = 4;
  f.height = 2;
  auto r = read_back_gpu_frame(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "the frame has no pixels");
}

TEST_F(FrameReadBack, AFailedMapKeepsTheBufferAndTheNextReadSucceeds) {
  auto f = gpu_frame(8, 8, 2);
  // The injected failure is used up by one Map call, which lets the retry further down succeed on
  // the same frame.
  faults->fail("Map", gfx::kEOutOfMemory);
  auto r = read_back_gpu_frame(*f);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().chain().starts_with("reading the frame back from the GPU: Map: "));
  EXPECT_EQ(gfx::hresult_of(r.error()), gfx::kEOutOfMemory);
  EXPECT_FALSE(f->has_pixels());
  // The 256-byte pixel buffer survives the failed read as spare capacity, while has_pixels stays
  // false so that nobody takes its contents for an image.
  EXPECT_GE(f->spare_capacity(), 8u * 8 * 4);
  ASSERT_TRUE(read_back_gpu_frame(*f));
  // A half turn of 64 pixels puts id 63 - p at position p, so position 54 holds 9.
  EXPECT_EQ(pixel_ids(f->pixels())[63 - 9], 9u);
}

TEST_F(FrameReadBack, AnUprightFrameIsReadInPlaceUntilItIsRecycledOrGone) {
  FramePool pool;
  auto f = gpu_frame(16, 8, 0);
  // Keeps the texture reachable after f is reset, to change its contents while the frame lies in
  // the pool.
  auto texture = f->texture->texture;
  const int made = faults->calls("CreateTexture2D");
  auto p = read_back_gpu_frame(*f).value();
  EXPECT_EQ(pixel_ids(p)[37], 37u);
  EXPECT_EQ(read_back_gpu_frame(*f)->data(), p.data()) << "read once";
  EXPECT_EQ(faults->calls("CreateTexture2D"), made + 1);
  EXPECT_EQ(faults->calls("Unmap"), 0) << "the pixels are the open mapping";

  // Recycled by the capture thread: the mapping closes, the staging texture stays.
  pool.push(f);
  CapturedFrame* raw = f.get();
  f.reset();
  // New contents prove that the next read copies again; a stale mapping would still show the pixel
  // ids.
  std::memset(texture->mutable_bytes().data(), 0xAB, texture->bytes().size());
  f = take_gpu_frame(pool, gpu, 16, 8, 16, 8, {});
  ASSERT_EQ(f.get(), raw);
  EXPECT_EQ(faults->calls("Unmap"), 1);
  EXPECT_FALSE(f->has_pixels());
  auto again = read_back_gpu_frame(*f).value();
  EXPECT_TRUE(std::all_of(again.begin(), again.end(), [](std::uint8_t b) { return b == 0xAB; }));
  EXPECT_EQ(faults->calls("CreateTexture2D"), made + 1);
  EXPECT_EQ(faults->calls("Map"), 2);

  // Dropping f and emptying the pool leaves no owner, so the frame's destruction has to close the
  // second mapping.
  f.reset();
  pool.clear();
  EXPECT_EQ(faults->calls("Unmap"), 2) << "a frame that goes closes its mapping";
}

// With padding the 16-byte rows are not contiguous in the mapping, so they can't be returned as
// one span. The pixels are packed into the frame's own buffer and the mapping closes during the
// read.
TEST_F(FrameReadBack, AnUprightFrameWithPaddedRowsIsCopiedAndUnmapped) {
  gpu->device->set_row_pitch_padding(64);
  auto f = gpu_frame(4, 2, 0);
  auto p = read_back_gpu_frame(*f).value();
  EXPECT_EQ(pixel_ids(p), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(faults->calls("Unmap"), 1);
}

TEST_F(FrameReadBack, ARecycledFrameForAnotherSizeReadsThroughANewStagingTexture) {
  FramePool pool;
  auto f = gpu_frame(16, 8, 0);
  ASSERT_TRUE(read_back_gpu_frame(*f));
  pool.push(f);
  f.reset();
  // 16 × 8 and 8 × 16 both take 512 bytes, so a comparison by byte count would wrongly keep the
  // old textures.
  f = take_gpu_frame(pool, gpu, 8, 16, 8, 16, {});
  ASSERT_FALSE(f->texture) << "the old texture doesn't fit";
  f->texture = FrameTexture{gpu, create_frame_texture(*gpu->device, 8, 16).value(), 8, 16, 0};
  // Counted after the new frame texture is made, which leaves the staging texture as the one
  // creation expected.
  const int made = faults->calls("CreateTexture2D");
  auto p = read_back_gpu_frame(*f);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size(), 8u * 16 * 4);
  EXPECT_EQ(faults->calls("CreateTexture2D"), made + 1);
}

TEST_F(FrameReadBack, TheDevicesStagingTextureIsReusedWhileTheSizeHolds) {
  auto a = gpu_frame(16, 8, 2);
  auto b = gpu_frame(16, 8, 2);
  auto c = gpu_frame(8, 16, 2);
  ASSERT_TRUE(read_back_gpu_frame(*a));
  ASSERT_TRUE(read_back_gpu_frame(*b));
  // Counting starts after both 16 × 8 reads, so the one further creation belongs to the 8 × 16
  // frame.
  const int made = faults->calls("CreateTexture2D");
  ASSERT_TRUE(read_back_gpu_frame(*c));
  EXPECT_EQ(faults->calls("CreateTexture2D"), made + 1);
  EXPECT_EQ(gpu->staging_width, 8u);
}

TEST(FramePoolTest, ARecycledFrameReusesItsPixelBuffer) {
  FramePool pool;
  const auto t0 = Clock::time_point{} + std::chrono::seconds(1);
  auto f = take_cpu_frame(pool, 32, 16, t0);
  auto px = frame_pixels_mut(*f);
  const std::uint8_t* first = px.data();
  pool.push(f);
  // The raw pointer identifies the frame later without owning it. Resetting f leaves the pool as
  // sole owner, which makes the frame available again.
  CapturedFrame* raw = f.get();
  f.reset();

  auto g = take_cpu_frame(pool, 32, 16, t0 + std::chrono::seconds(1));
  ASSERT_EQ(g.get(), raw);
  EXPECT_FALSE(g->has_pixels());
  EXPECT_EQ(g->capture_time, t0 + std::chrono::seconds(1));
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(frame_pixels_mut(*g).data(), first);
}

TEST(FramePoolTest, HeldFramesAreNotTakenAndThePoolKeepsAtMostSix) {
  FramePool pool;
  std::vector<FramePtr> held;
  // Each frame stays in held, so every round has to make a new one and the pool is pushed past its
  // limit.
  for (int i = 0; i < 8; ++i) {
    auto f = take_cpu_frame(pool, 2, 2, {});
    pool.push(f);
    held.push_back(f);
  }
  EXPECT_EQ(pool.size(), FramePool::kMaxFrames);
  auto fresh = take_cpu_frame(pool, 2, 2, {});
  for (const auto& h : held) EXPECT_NE(fresh.get(), h.get());
  // Index 2 is among the kept frames whether the pool drops the first two or the last two of the
  // eight. Once its outside reference is gone, it is the one frame that can be reused.
  CapturedFrame* third = held[2].get();
  held[2].reset();
  EXPECT_EQ(take_cpu_frame(pool, 2, 2, {}).get(), third);
}

TEST(FramePoolTest, GpuFramesPreferTheSameDeviceAndSize) {
  auto faults = std::make_shared<gfx::FaultPlan>();
  auto gpu = make_gpu(faults);
  auto other = make_gpu(faults);
  FramePool pool;
  // The local reference ends on return, so the pool alone owns the frame and may hand it out.
  auto mk = [&](const std::shared_ptr<GpuDevice>& g, std::uint32_t w, std::uint32_t h) {
    auto f = std::make_shared<CapturedFrame>();
    f->texture = FrameTexture{g, create_frame_texture(*g->device, w, h).value(), w, h, 0};
    pool.push(f);
    return f.get();
  };
  CapturedFrame* wrong_device = mk(other, 64, 32);
  CapturedFrame* wrong_size = mk(gpu, 32, 64);
  CapturedFrame* match = mk(gpu, 64, 32);
  // The match was pushed last, so taking the first free frame would fail here. The returned
  // pointer is a temporary, so the match is gone before the next call and the two misfits remain.
  EXPECT_EQ(take_gpu_frame(pool, gpu, 64, 32, 32, 64, {}).get(), match);
  auto any = take_gpu_frame(pool, gpu, 64, 32, 64, 32, {});
  EXPECT_TRUE(any.get() == wrong_device || any.get() == wrong_size);
  EXPECT_FALSE(any->texture) << "a texture of another device or size is dropped";
}

}  // namespace
}  // namespace corvane::host::capture
