/*
 * Pins the layout of media packets with hand-written bytes, so a layout change that reader and
 * writer share still fails. Cursor packets are compared piece by piece. A video header goes
 * through to_bytes, prefix_u32_length and parse and must come back equal, and headers whose length
 * byte disagrees with the data must be refused.
 */
#include "proto/media.h"

#include <gtest/gtest.h>

namespace corvane::proto {
namespace {

using B = std::vector<std::uint8_t>;

TEST(ConsoleMediaFrame, CursorPackets) {
  // No image information, visible: 02 01 00 18 and 20 zero bytes.
  B want(24, 0);
  want[0] = 2;
  want[1] = 1;
  want[3] = 24;
  // The update names slot 9, yet byte 2 stays 0: the slot is written only along with image
  // information.
  EXPECT_EQ(build_console_media_frame(CursorUpdate{CursorVisibility::Visible, 9, std::monostate{}}), want);

  // A 2 x 2 image, visible.
  CursorUpdate::Image image{B(16, 0x7F), pack_cursor_shape(2, 2, 1, 0)};
  const auto with_image = build_console_media_frame(CursorUpdate{CursorVisibility::Visible, 4, image});
  ASSERT_EQ(with_image.size(), 24u + 16u);
  EXPECT_EQ(with_image[1], 1 + 2);
  EXPECT_EQ(with_image[2], 4);
  // The shape takes bytes 8..15, where a video header has its width, height and stream: 2, 2, 1,
  // 0, each low byte first.
  EXPECT_EQ(B(with_image.begin() + 8, with_image.begin() + 16), (B{2, 0, 2, 0, 1, 0, 0, 0}));
  EXPECT_EQ(B(with_image.begin() + 16, with_image.begin() + 24), B(8, 0));
  EXPECT_EQ(B(with_image.begin() + 24, with_image.end()), B(16, 0x7F));

  // Already sent for slot 5, drawn into the video.
  const auto sent = build_console_media_frame(CursorUpdate{CursorVisibility::InVideo, 5, CursorUpdate::AlreadySent{}});
  ASSERT_EQ(sent.size(), 24u);
  EXPECT_EQ(sent[1], 9 + 4);
  EXPECT_EQ(sent[2], 5);

  // Hidden, and an unknown visibility shown like Visible.
  EXPECT_EQ(build_console_media_frame(CursorUpdate{CursorVisibility::Hidden, 0, std::monostate{}})[1], 0);
  EXPECT_EQ(build_console_media_frame(CursorUpdate{CursorVisibility{7}, 0, std::monostate{}})[1], 1);
}

TEST(PrefixU32Length, LayoutAndSealingRoom) {
  const auto empty = prefix_u32_length({}, {});
  EXPECT_EQ(empty, (B{0, 0, 0, 0}));
  EXPECT_GE(empty.capacity(), 28u);

  MediaHeader h;
  h.kind = MediaKind::Video;
  h.flags = kVideoKeyframe;
  h.codec = 1;
  h.seq = 0x01020304;
  h.width = 1920;
  h.height = 1080;
  h.stream = 2;
  h.capture_us = 0x1122334455667788;
  const auto header = h.to_bytes();
  const B payload(300, 0xEE);
  const auto packet = prefix_u32_length(header, payload);
  ASSERT_EQ(packet.size(), 4u + 24u + 300u);
  // 24 + 300 = 324 = 0x0144; the length doesn't count its own four bytes.
  EXPECT_EQ(B(packet.begin(), packet.begin() + 4), (B{0x44, 0x01, 0, 0}));  // 324
  // Of the 28 bytes of sealing room, 4 are the length bytes already in the size, which leaves 24.
  EXPECT_GE(packet.capacity(), packet.size() + 24u);
  EXPECT_EQ(B(packet.begin() + 4, packet.begin() + 16),
            (B{1, 1, 1, 24, 0x04, 0x03, 0x02, 0x01, 0x80, 0x07, 0x38, 0x04}));
  auto parsed = MediaHeader::parse(std::span(packet).subspan(4));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, h);
}

TEST(MediaHeader, ParseRefusesShortOrInconsistentHeaders) {
  MediaHeader h;
  auto bytes = h.to_bytes();
  EXPECT_FALSE(MediaHeader::parse(std::span(bytes).first(23)));
  bytes[3] = 23;
  EXPECT_FALSE(MediaHeader::parse(bytes));
  bytes[3] = 30;  // an extension that isn't there
  EXPECT_FALSE(MediaHeader::parse(bytes));
  B longer(bytes.begin(), bytes.end());
  // Six more bytes make 30 in all, so the length byte of 30 now fits and the same header is
  // accepted.
  longer.insert(longer.end(), {1, 4, 9, 0, 0, 0});
  EXPECT_TRUE(MediaHeader::parse(longer));
}

}  // namespace
}  // namespace corvane::proto
