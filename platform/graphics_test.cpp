#include "platform/graphics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace corvane::platform::gfx {
namespace {

struct Textures : ::testing::Test {
  Textures() : device(next_device_id(), {}, true, nullptr), context(device.immediate_context()) {}

  std::shared_ptr<Texture2D> texture(Usage usage = Usage::Default) {
    return device
        .create_texture_2d({.width = 4,
                            .height = 2,
                            .usage = usage,
                            .bind = usage == Usage::Staging ? 0u : kBindShaderResource | kBindRenderTarget,
                            .cpu_read = usage == Usage::Staging})
        .value();
  }
  static std::vector<std::uint8_t> bytes_of(const Texture2D& t) { return {t.bytes().begin(), t.bytes().end()}; }
  static std::vector<std::uint8_t> filled(std::uint8_t value) { return std::vector<std::uint8_t>(4 * 2 * 4, value); }
  void fill(const std::shared_ptr<Texture2D>& t, std::uint8_t value) {
    context.update_subresource(t, Box{0, 0, 4, 2}, filled(value), 4 * 4);
  }

  Device device;
  DeviceContext& context;
};

// A copy gives the destination the source's bytes without copying them; a
// later write to either texture leaves the other as it was.
TEST_F(Textures, ACopySharesTheBytesUntilEitherTextureIsWritten) {
  auto source = texture();
  auto destination = texture();
  fill(source, 0x11);
  context.copy_resource(destination, source);
  EXPECT_EQ(destination->memory(), source->memory());
  EXPECT_EQ(bytes_of(*destination), filled(0x11));

  // A write to part of the source.
  context.update_subresource(source, Box{1, 0, 2, 1}, std::vector<std::uint8_t>(4, 0x22), 4);
  EXPECT_EQ(bytes_of(*destination), filled(0x11));
  auto want = filled(0x11);
  std::fill_n(want.begin() + 4, 4, 0x22);
  EXPECT_EQ(bytes_of(*source), want);

  // A write to the destination after a copy the other way.
  context.copy_resource(destination, source);
  context.copy_subresource_region(destination, 0, 1, source, Box{1, 0, 2, 1});
  EXPECT_EQ(bytes_of(*source), want);
  std::fill_n(want.begin() + 4 * 4, 4, 0x22);
  EXPECT_EQ(bytes_of(*destination), want);
}

// A write that replaces the whole source (a new desktop image) takes memory
// of its own and copies nothing: the copy keeps the bytes it was given.
TEST_F(Textures, AWholeImageWriteLeavesACopyItsBytes) {
  auto source = texture();
  auto destination = texture();
  fill(source, 0x33);
  context.copy_resource(destination, source);
  const auto shared = destination->memory();
  auto out = source->bytes_to_overwrite();
  std::fill(out.begin(), out.end(), std::uint8_t{0x44});
  EXPECT_EQ(destination->memory(), shared);
  EXPECT_EQ(bytes_of(*destination), filled(0x33));
  EXPECT_EQ(bytes_of(*source), filled(0x44));
  // A texture nobody shares is written where it is.
  const std::uint8_t* own = source->bytes().data();
  EXPECT_EQ(source->bytes_to_overwrite().data(), own);
  EXPECT_EQ(source->mutable_bytes().data(), own);
}

// A staging texture mapped after a copy shows the copied bytes until it is
// unmapped, whatever is written to the source meanwhile; padded maps too.
TEST_F(Textures, AMappedCopyKeepsItsBytesWhileTheSourceChanges) {
  for (const std::uint32_t padding : {0u, 8u}) {
    device.set_row_pitch_padding(padding);
    auto source = texture();
    auto staging = texture(Usage::Staging);
    fill(source, 0x55);
    context.copy_resource(staging, source);
    const Mapping m = context.map(staging).value();
    ASSERT_EQ(m.row_pitch, 4 * 4 + padding);
    auto out = source->bytes_to_overwrite();
    std::fill(out.begin(), out.end(), std::uint8_t{0x66});
    fill(source, 0x77);
    for (std::uint32_t r = 0; r < 2; ++r) {
      EXPECT_TRUE(std::all_of(m.data + r * m.row_pitch, m.data + r * m.row_pitch + 16,
                              [](std::uint8_t b) { return b == 0x55; }))
          << "padding " << padding << ", row " << r;
    }
    context.unmap(staging);
    EXPECT_EQ(bytes_of(*staging), filled(0x55));
    EXPECT_EQ(bytes_of(*source), filled(0x77));
  }
}

// The draw of the HDR conversion writes its whole target; an input that
// shares the target's bytes is read as it was.
TEST_F(Textures, ADrawIntoACopyOfItsInputReadsTheInputAsItWas) {
  auto input = texture();
  auto target = texture();
  fill(input, 0x40);
  context.copy_resource(target, input);
  const ShaderCode vs{.entry = "vs", .target = "vs_5_0", .bytecode = {1}, .pixel = {}};
  const ShaderCode ps{.entry = "ps", .target = "ps_5_0", .bytecode = {1},
                      .pixel = [](std::array<float, 4> t, std::span<const float>) {
                        return std::array<float, 4>{t[0] * 2, t[1] * 2, t[2] * 2, 1.0f};
                      }};
  context.set_viewport(4, 2);
  context.vs_set_shader(device.create_vertex_shader(vs).value());
  context.ps_set_shader(device.create_pixel_shader(ps).value());
  context.ps_set_shader_resource(device.create_shader_resource_view(input).value());
  context.om_set_render_target(device.create_render_target_view(target).value());
  context.draw(3, 0);
  EXPECT_EQ(bytes_of(*input), filled(0x40));
  for (std::size_t i = 0; i < target->bytes().size(); ++i) {
    EXPECT_EQ(target->bytes()[i], i % 4 == 3 ? 0xFF : 0x80) << i;
  }
}

}  // namespace
}  // namespace corvane::platform::gfx
