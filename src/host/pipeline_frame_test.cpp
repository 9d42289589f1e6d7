// The pipeline's work on one picture: the encoded size as a table, what the
// encoder is handed (the picture's own buffer, cropped rows, scaled bands,
// a refusal of a short buffer) through a recording encoder, and the video
// packet's bytes, read back by the media header's own parser.
#include "src/host/pipeline_frame.h"

#include <gtest/gtest.h>

#include "proto/media.h"
#include "src/host/capture/test_support.h"
#include "src/host/pipeline_test_support.h"

namespace corvane::host {
namespace {

using testing::FakeEncoder;
using testing::FakeEncoderLog;
using testing::numbered_picture;

TEST(EncodedSize, LimitsFitsEvensAndRaises) {
  struct Case {
    std::uint32_t w, h;
    std::uint16_t max_short;
    EncodedSize size;
  };
  const Case cases[] = {
      {5120, 2880, 0, {3840, 2160}},   // fitted into 4K
      {1080, 1920, 0, {1080, 1920}},   // portrait within 2160 x 3840
      {2160, 3840, 0, {2160, 3840}},
      {2880, 5120, 0, {2160, 3840}},
      {2000, 1000, 720, {1440, 720}},  // short side limited
      {1000, 2000, 720, {720, 1440}},
      {1920, 1080, 1080, {1920, 1080}},  // at the limit: unchanged
      {100, 50, 0, {100, 64}},         // at least 64
      {1921, 1081, 0, {1920, 1080}},   // evened
      {3, 3, 0, {64, 64}},
      {4096, 2160, 0, {3840, 2024}},   // 2025 rounded, evened
      {7680, 1080, 0, {3840, 540}},    // a wide strip: the long side decides
      {2000, 2000, 0, {2000, 2000}},   // square counts as landscape
      {3000, 3000, 0, {2160, 2160}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoded_size(c.w, c.h, c.max_short), c.size) << c.w << "x" << c.h << " max_short " << c.max_short;
  }
}

class EncodeCapturedFrame : public ::testing::Test {
 protected:
  std::shared_ptr<FakeEncoderLog> log = std::make_shared<FakeEncoderLog>();
  FrameScratch scratch{2};

  FakeEncoder encoder(std::uint32_t w, std::uint32_t h) {
    return FakeEncoder(encoder::EncoderInfo{proto::Codec::H264, "fake", false, w, h, 0}, log);
  }
};

TEST_F(EncodeCapturedFrame, APictureOfTheEncodersSizeGoesAsItIs) {
  auto picture = numbered_picture(192, 108);
  auto enc = encoder(192, 108);
  auto out = encode_captured_frame(enc, scratch, *picture, true);
  ASSERT_TRUE(out && *out);
  ASSERT_EQ(log->inputs.size(), 1u);
  EXPECT_EQ(log->inputs[0].data, picture->pixels().data());
  EXPECT_EQ(log->inputs[0].bytes.size(), 192u * 108 * 4);
  EXPECT_TRUE(log->inputs[0].keyframe);
  EXPECT_TRUE(scratch.buffer.empty());
}

TEST_F(EncodeCapturedFrame, OnePixelMoreIsCroppedNotScaled) {
  struct Case {
    std::uint32_t pw, ph, ew, eh;
  };
  for (const Case c : {Case{193, 109, 192, 108}, Case{191, 108, 190, 108}, Case{192, 109, 192, 108}}) {
    log->inputs.clear();
    auto picture = numbered_picture(c.pw, c.ph);
    auto enc = encoder(c.ew, c.eh);
    ASSERT_TRUE(encode_captured_frame(enc, scratch, *picture, false));
    ASSERT_EQ(log->inputs.size(), 1u);
    const auto ids = capture::testing::pixel_ids(log->inputs[0].bytes);
    ASSERT_EQ(ids.size(), std::size_t{c.ew} * c.eh);
    for (std::uint32_t y = 0; y < c.eh; y += 7) {
      for (std::uint32_t x = 0; x < c.ew; x += 5) {
        ASSERT_EQ(ids[std::size_t{y} * c.ew + x], y * c.pw + x) << c.pw << "x" << c.ph << " at " << x << "," << y;
      }
    }
  }
}

TEST_F(EncodeCapturedFrame, OtherSizesAreScaledInBandsIntoTheReusedBuffer) {
  // Two rows too many: scaled, the same bytes as one scaling of the whole picture.
  auto picture = numbered_picture(192, 260);
  auto enc = encoder(192, 258);
  ASSERT_TRUE(encode_captured_frame(enc, scratch, *picture, false));
  std::vector<encoder::FrameScaler> one(1);
  std::vector<std::uint8_t> expected(std::size_t{192} * 258 * 4);
  ASSERT_TRUE(encoder::scale_in_bands({picture->pixels(), 192, 260}, 192, 258, one, expected));
  EXPECT_EQ(log->inputs.at(0).bytes, expected);
  EXPECT_EQ(log->inputs[0].data, scratch.buffer.data());

  // A smaller picture afterwards: the buffer keeps its size.
  const auto kept = scratch.buffer.size();
  auto small = numbered_picture(640, 360);
  auto small_enc = encoder(96, 64);
  ASSERT_TRUE(encode_captured_frame(small_enc, scratch, *small, false));
  EXPECT_EQ(scratch.buffer.size(), kept);
  EXPECT_EQ(log->inputs.at(1).bytes.size(), 96u * 64 * 4);
}

TEST_F(EncodeCapturedFrame, ABufferShorterThanThePictureIsRefused) {
  auto picture = numbered_picture(64, 64);
  picture->width = 128;  // says more than its pixels hold
  auto enc = encoder(64, 64);
  auto out = encode_captured_frame(enc, scratch, *picture, false);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().chain().starts_with("invalid source image: ")) << out.error().chain();
  EXPECT_TRUE(log->inputs.empty());
}

TEST_F(EncodeCapturedFrame, AnEncoderThatTakesTexturesGetsNoPixelsOfAMemoryPicture) {
  auto picture = numbered_picture(64, 64);
  FakeEncoder enc(encoder::EncoderInfo{proto::Codec::H264, "gpu", true, 64, 64, 0}, log, true);
  ASSERT_TRUE(encode_captured_frame(enc, scratch, *picture, false));
  // A memory picture has no texture: it goes through memory even so.
  EXPECT_FALSE(log->inputs.at(0).texture);
}

TEST(VideoPacket, HeaderOf24Or30BytesThenTheFrame) {
  const std::vector<std::uint8_t> frame = {9, 8, 7};
  VideoPacketFields f{.keyframe = true,
                      .codec = static_cast<proto::Codec>(7),
                      .seq = 0x01020304,
                      .width = 0x10780,  // only the low 16 bits travel
                      .height = 1080,
                      .stream = 2,
                      .capture_us = 0x1122334455667788,
                      .reference = 55};
  // A keyframe never carries the reference extension.
  auto packet = build_video_packet(f, frame);
  ASSERT_EQ(packet.size(), 4u + 24 + 3);
  EXPECT_GE(packet.capacity(), 24 + frame.size() + proto::kSealRoom);  // sealed in place
  EXPECT_EQ(packet[0] | packet[1] << 8 | packet[2] << 16 | packet[3] << 24, 27);
  auto header = proto::MediaHeader::parse(std::span(packet).subspan(4));
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, (proto::MediaHeader{proto::MediaKind::Video, 1, 7, 24, 0x01020304, 0x0780, 1080, 2,
                                         0x1122334455667788}));
  EXPECT_EQ(std::vector(packet.end() - 3, packet.end()), frame);
  EXPECT_EQ(std::vector(packet.begin() + 17, packet.begin() + 20), (std::vector<std::uint8_t>{0, 0, 0}));

  f.keyframe = false;
  packet = build_video_packet(f, frame);
  ASSERT_EQ(packet.size(), 4u + 30 + 3);
  EXPECT_EQ(packet[4 + 1], 0);   // flags
  EXPECT_EQ(packet[4 + 3], 30);  // header length
  EXPECT_EQ(std::vector(packet.begin() + 28, packet.begin() + 34), (std::vector<std::uint8_t>{1, 4, 55, 0, 0, 0}));
  EXPECT_EQ(std::vector(packet.end() - 3, packet.end()), frame);

  f.reference.reset();
  EXPECT_EQ(build_video_packet(f, frame).size(), 4u + 24 + 3);
}

}  // namespace
}  // namespace corvane::host
