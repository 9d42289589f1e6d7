#include "platform/sim/display_world.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace corvane::platform::sim {
namespace {

using namespace gfx;

// The whole-picture drawing is the per-pixel definition, whatever the size:
// narrower than the counter blocks, one pixel, odd sizes, and counters with
// high and low bits set.
TEST(SimDisplayWorld, TheDrawnPictureIsThePixelByPixelPattern) {
  struct Case {
    std::uint32_t w, h, n;
  };
  for (const Case c : {Case{1, 1, 1}, Case{100, 9, 0x8001}, Case{131, 17, 0xFFFF}, Case{257, 3, 12345}}) {
    std::vector<std::uint8_t> picture(std::size_t{c.w} * c.h * 4);
    render_pattern(picture, c.w, c.h, c.n);
    for (std::uint32_t y = 0; y < c.h; ++y) {
      for (std::uint32_t x = 0; x < c.w; ++x) {
        const auto want = pattern_pixel(x, y, c.w, c.h, c.n);
        ASSERT_EQ(0, std::memcmp(picture.data() + (std::size_t{y} * c.w + x) * 4, want.data(), 4))
            << c.w << "x" << c.h << " frame " << c.n << " at " << x << "," << y;
      }
    }
  }
}

struct OneOutput : ::testing::Test {
  OneOutput() {
    world.add_adapter(u"gpu");
    world.add_output(0, {.name = u"D1", .desktop = {0, 0, 160, 90}});
    auto factory = world.create_dxgi_factory1().value();
    adapter = factory->enum_adapters1(0).value();
    device = world.d3d11_create_device(*adapter, 0).value().device;
    dupl = adapter->enum_outputs(0).value()->duplicate_output(*device).value();
  }
  SimDisplayWorld world;
  std::shared_ptr<Adapter> adapter;
  std::shared_ptr<Device> device;
  std::unique_ptr<OutputDuplication> dupl;
};

// DXGI draws every new desktop image into its own surface; a consumer that
// still holds the last one keeps it unchanged and the next image gets a new one.
TEST_F(OneOutput, TheDuplicationDrawsIntoItsOwnSurfaceUnlessAConsumerHoldsIt) {
  auto first = dupl->acquire_next_frame(0).value().resource;
  const Texture2D* surface = first.get();
  first.reset();
  ASSERT_TRUE(dupl->release_frame());
  auto second = dupl->acquire_next_frame(0).value().resource;
  EXPECT_EQ(second.get(), surface);
  EXPECT_EQ(read_frame_counter(second->bytes(), 160, 90), 2);
  ASSERT_TRUE(dupl->release_frame());
  auto third = dupl->acquire_next_frame(0).value().resource;
  EXPECT_NE(third.get(), second.get());
  EXPECT_EQ(read_frame_counter(second->bytes(), 160, 90), 2);
  EXPECT_EQ(read_frame_counter(third->bytes(), 160, 90), 3);
}

// The observer hears of each new image with the number its picture carries,
// and of nothing else (a pointer move, an idle wait).
TEST_F(OneOutput, ThePresentObserverHearsEachNewImage) {
  std::vector<std::uint32_t> heard;
  world.set_present_observer([&](std::u16string_view name, std::uint32_t n) {
    EXPECT_EQ(name, u"D1");
    heard.push_back(n);
  });
  world.script(u"D1", {ScriptStep::image(), ScriptStep::move(1, 1)});
  world.set_continuous(u"D1", false);
  auto frame = dupl->acquire_next_frame(0).value().resource;
  EXPECT_EQ(read_frame_counter(frame->bytes(), 160, 90), 1);
  frame.reset();
  ASSERT_TRUE(dupl->release_frame());
  ASSERT_TRUE(dupl->acquire_next_frame(0));
  ASSERT_TRUE(dupl->release_frame());
  EXPECT_FALSE(dupl->acquire_next_frame(0));
  EXPECT_EQ(heard, std::vector<std::uint32_t>{1});
}

// A staging texture's memory stays put: unpadded maps hand it out directly,
// padded ones the same padded rows every time, refreshed from the texture.
TEST_F(OneOutput, StagingMapsReuseTheTextureMemory) {
  for (const std::uint32_t padding : {0u, 12u}) {
    device->set_row_pitch_padding(padding);
    auto staging = device->create_texture_2d(
        {.width = 8, .height = 2, .usage = Usage::Staging, .cpu_read = true}).value();
    auto& context = device->immediate_context();
    staging->mutable_bytes()[0] = 1;
    const Mapping a = context.map(staging).value();
    EXPECT_EQ(a.row_pitch, 8 * 4 + padding);
    EXPECT_EQ(a.data[0], 1);
    context.unmap(staging);
    staging->mutable_bytes()[8 * 4] = 7;  // the first pixel of the second row
    const Mapping b = context.map(staging).value();
    EXPECT_EQ(b.data, a.data);
    EXPECT_EQ(b.data[b.row_pitch], 7);
    context.unmap(staging);
  }
}

}  // namespace
}  // namespace corvane::platform::sim
