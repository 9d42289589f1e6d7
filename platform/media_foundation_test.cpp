#include "platform/media_foundation.h"

#include <gtest/gtest.h>

#include "platform/video_processor.h"

namespace corvane::platform {
namespace {

TEST(MfAttributes, ValuesKeepTheirTypesAndMissingKeysAreNotFound) {
  auto faults = std::make_shared<gfx::FaultPlan>();
  mf::Attributes a(faults);
  ASSERT_TRUE(a.set_uint32(mf::key::kAvgBitrate, 7));
  ASSERT_TRUE(a.set_uint64(mf::key::kFrameSize, mf::pack_pair(1920, 1080)));
  ASSERT_TRUE(a.set_guid(mf::key::kSubtype, mf::kSubtypeNv12));
  EXPECT_EQ(*a.get_uint32(mf::key::kAvgBitrate), 7u);
  EXPECT_EQ(*a.get_uint64(mf::key::kFrameSize), (std::uint64_t{1920} << 32) | 1080);
  EXPECT_EQ(*a.get_guid(mf::key::kSubtype), mf::kSubtypeNv12);
  // A GUID is not a number and a number not a GUID, as GetUINT64 and GetGUID tell.
  EXPECT_EQ(gfx::hresult_of(a.get_uint64(mf::key::kSubtype).error()), mf::kMfEInvalidType);
  EXPECT_EQ(gfx::hresult_of(a.get_guid(mf::key::kFrameSize).error()), mf::kMfEInvalidType);
  EXPECT_EQ(gfx::hresult_of(a.get_blob(mf::key::kSequenceHeader).error()), mf::kMfEAttributeNotFound);
  faults->fail(std::string(mf::key::kYuvMatrix), gfx::kEInvalidArg);
  EXPECT_EQ(gfx::hresult_of(a.set_uint32(mf::key::kYuvMatrix, 1).error()), gfx::kEInvalidArg);
  EXPECT_FALSE(a.has(mf::key::kYuvMatrix));
}

TEST(MfSamples, ContiguousBufferJoinsTheBuffersInOrder) {
  auto faults = std::make_shared<gfx::FaultPlan>();
  mf::Sample sample(faults);
  for (std::uint8_t fill : {1, 2}) {
    auto buffer = std::make_shared<mf::MediaBuffer>(4, faults);
    auto bytes = buffer->lock().value();
    std::fill(bytes.begin(), bytes.end(), fill);
    buffer->unlock();
    ASSERT_TRUE(buffer->set_current_length(fill == 1 ? 3 : 4));
    ASSERT_TRUE(sample.add_buffer(buffer));
  }
  auto joined = sample.convert_to_contiguous_buffer().value();
  ASSERT_EQ(joined->current_length(), 7u);
  auto bytes = joined->lock().value();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 7), (std::vector<std::uint8_t>{1, 1, 1, 2, 2, 2, 2}));
  joined->unlock();
  EXPECT_FALSE(joined->set_current_length(8));
}

// The video processor's conversion follows the colour spaces it is given.
TEST(VideoProcessor, ConvertsWithTheOutputColourSpace) {
  auto faults = std::make_shared<gfx::FaultPlan>();
  auto device = std::make_shared<gfx::Device>(gfx::next_device_id(), gfx::AdapterDesc{u"gpu", {1, 0}}, true, faults);
  auto video = gfx::query_video_device(device).value();
  auto context = gfx::query_video_context(device).value();
  auto source = device->create_texture_2d({.width = 4, .height = 2}).value();
  for (std::size_t i = 0; i < source->bytes().size(); i += 4) {
    source->mutable_bytes()[i + 2] = 255;  // red
    source->mutable_bytes()[i + 3] = 255;
  }
  auto target = device->create_texture_2d({.width = 4, .height = 2, .format = gfx::Format::Nv12,
                                           .bind = gfx::kBindRenderTarget}).value();
  auto enumerator = video->create_enumerator({.input_width = 4, .input_height = 2, .output_width = 4,
                                              .output_height = 2}).value();
  auto processor = video->create_processor(*enumerator, 0).value();
  auto in = video->create_input_view(source).value();
  auto out = video->create_output_view(target).value();

  struct Case {
    std::optional<gfx::ColorSpace> space;
    std::uint8_t y, cb, cr;
  };
  for (const Case& c : {Case{gfx::ColorSpace::YcbcrStudioG22LeftP709, 63, 102, 240},
                        Case{std::nullopt, 76, 85, 255}}) {  // a driver's default: BT.601, full range
    processor->output_space = c.space;
    ASSERT_TRUE(context->blt(*processor, *out, *in));
    const auto bytes = target->bytes();
    EXPECT_EQ(bytes[0], c.y);
    EXPECT_EQ(bytes[8], c.cb);
    EXPECT_EQ(bytes[9], c.cr);
  }
  // An output view needs an NV12 render target on the same device.
  EXPECT_FALSE(video->create_output_view(source));
}

}  // namespace
}  // namespace corvane::platform
