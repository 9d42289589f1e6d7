#include "proto/host_lanes.h"

#include <gtest/gtest.h>

#include "proto/msg_test_helpers.h"
#include "proto/testing/cbor2_peer.h"

namespace corvane::proto {
namespace {

namespace hm = host_msg;
using test::B;
using test::hex;

TEST(HostLanes, EveryKindHasItsLaneModeAndSlot) {
  struct Case {
    HostMsg msg;
    Lane lane;
    QueueMode mode;
    unsigned slot;  // meaningful for the slotted modes only
  };
  const FileEntry entry{{"a"}, FileKind::File, 1, std::nullopt, std::nullopt};
  const std::vector<Case> cases{
      {hm::Hello{}, Lane::Control, QueueMode::QueuedClearingSlot, kDisplaysSlot},
      {hm::Displays{}, Lane::Control, QueueMode::LatestValue, kDisplaysSlot},
      {hm::NoticeMsg{}, Lane::Control, QueueMode::Queued, 0},
      {hm::Encoder{}, Lane::Control, QueueMode::Queued, 0},
      {hm::Cursor{}, Lane::Control, QueueMode::LatestValue, kCursorSlot},
      {hm::Clipboard{"x"}, Lane::Bulk, QueueMode::Queued, 0},
      {hm::Bye{}, Lane::Control, QueueMode::Queued, 0},
      {hm::CursorImage{}, Lane::Bulk, QueueMode::Queued, 0},
      {hm::Direct{}, Lane::Control, QueueMode::Queued, 0},
      {hm::Mic{}, Lane::Control, QueueMode::Queued, 0},
      {hm::File{FileMsg{file_msg::Offer{1, {entry}, false}}}, Lane::Bulk, QueueMode::Queued, 0},
      {hm::File{FileMsg{file_msg::Listing{1, {entry}, std::nullopt, std::nullopt}}}, Lane::Bulk, QueueMode::Queued, 0},
      {hm::File{FileMsg{file_msg::Ready{1}}}, Lane::Control, QueueMode::Queued, 0},
      {hm::File{FileMsg{file_msg::Fetch{}}}, Lane::Control, QueueMode::Queued, 0},
      {hm::File{FileMsg{file_msg::Credit{1, 2}}}, Lane::Control, QueueMode::Queued, 0},
      {hm::File{FileMsg{file_msg::Failed{1, FileError::Denied}}}, Lane::Control, QueueMode::Queued, 0},
      {hm::File{}, Lane::Control, QueueMode::Queued, 0},
      {hm::Privacy{}, Lane::Control, QueueMode::Queued, 0},
      {hm::Gamepad{}, Lane::Control, QueueMode::Queued, 0},
      {hm::Rumble{0, 1, 2}, Lane::Control, QueueMode::LatestValue, 3},
      {hm::Rumble{1, 1, 2}, Lane::Control, QueueMode::LatestValue, 4},
      {hm::Rumble{3, 1, 2}, Lane::Control, QueueMode::LatestValue, 6},
      {hm::Rumble{4, 1, 2}, Lane::Control, QueueMode::Queued, 0},
      {hm::Rumble{255, 1, 2}, Lane::Control, QueueMode::Queued, 0},
      {hm::Terminal{}, Lane::Control, QueueMode::Queued, 0},
      {hm::Extension{}, Lane::Control, QueueMode::Queued, 0},
      {hm::Applications{}, Lane::Control, QueueMode::Queued, 0},
      {hm::MediaPath{true}, Lane::Control, QueueMode::LatestValue, kMediaPathSlot},
      {hm::Chat{}, Lane::Control, QueueMode::Queued, 0},
      {hm::Fs{}, Lane::Bulk, QueueMode::Queued, 0},
      {hm::Fs{FsResponse{fs_response::Ok{1}}}, Lane::Bulk, QueueMode::Queued, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(host_msg_name(c.msg)));
    const auto q = encode_host_msg_frame(c.msg);
    EXPECT_EQ(host_msg_lane(c.msg), c.lane);
    EXPECT_EQ(q.lane, c.lane);
    EXPECT_EQ(q.mode, c.mode);
    if (c.mode != QueueMode::Queued) {
      EXPECT_EQ(q.slot, c.slot);
      EXPECT_LT(q.slot, kSlotCount);
    }
    if (c.mode == QueueMode::LatestValue) {
      EXPECT_EQ(q.lane, Lane::Control);
    }
    // The frame is the message's CBOR behind its length.
    ASSERT_TRUE(q.frame);
    B body;
    encode_host_msg(body, c.msg);
    B framed{static_cast<std::uint8_t>(body.size()), static_cast<std::uint8_t>(body.size() >> 8), 0, 0};
    framed.insert(framed.end(), body.begin(), body.end());
    EXPECT_EQ(*q.frame, framed);
  }
}

TEST(HostLanes, ByeFrameAndBufferRoom) {
  const auto q = encode_host_msg_frame(hm::Bye{ByeReason::Kicked});
  EXPECT_EQ(*q.frame, hex("04 00 00 00 82 09 81 00"));
  EXPECT_GE(q.frame->capacity(), 88u);
  EXPECT_EQ(q.mode, QueueMode::Queued);
  EXPECT_EQ(q.lane, Lane::Control);
}

TEST(HostLanes, LargePayloadGrowsTheOneBuffer) {
  hm::CursorImage image{CursorRef{1, 9}, CursorShape{64, 64, 0, 0, B(64 * 64 * 4, 0x7f)}};
  const auto q = encode_host_msg_frame(image);
  const auto& f = *q.frame;
  const std::uint32_t len = f[0] | f[1] << 8 | f[2] << 16 | static_cast<std::uint32_t>(f[3]) << 24;
  EXPECT_EQ(len + 4u, f.size());
  EXPECT_EQ(q.lane, Lane::Bulk);
  auto back = decode_host_msg(std::span(f).subspan(4));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, HostMsg(image));
}

// A queued frame counts by its size; its buffer holds little more, even
// with a small item after the payload (a chunk's end flag).
TEST(HostLanes, AFileChunksFrameHoldsLittleMoreThanItsBytes) {
  const hm::Fs chunk{FsResponse(fs_response::DownloadChunk{1, 0, B(256 * 1024, 0x5a), true})};
  const auto q = encode_host_msg_frame(chunk);
  EXPECT_GT(q.frame->size(), 256u * 1024);
  EXPECT_LE(q.frame->capacity(), q.frame->size() + 1024);
  EXPECT_EQ(q.lane, Lane::Bulk);
  auto back = decode_host_msg(std::span(*q.frame).subspan(4));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, HostMsg(chunk));
}

// Frames written back to back, as a lane writer sends them, read by an
// independent CBOR implementation.
TEST(HostLanes, FramesReadBackByCbor2) {
  B lane;
  for (const HostMsg& msg : {HostMsg(hm::Bye{ByeReason::Kicked}), HostMsg(hm::MediaPath{true}),
                             HostMsg(hm::Chat{"a", "b"}), HostMsg(hm::Rumble{4, 255, 0})}) {
    const auto q = encode_host_msg_frame(msg);
    lane.insert(lane.end(), q.frame->begin(), q.frame->end());
  }
  const auto frames = testing::Cbor2Peer::shared().frames(lane);
  ASSERT_TRUE(frames) << frames.error().chain();
  EXPECT_EQ(*frames, "[9, [0]]; [20, [true]]; [21, [\"a\", \"b\"]]; [16, [4, 255, 0]]");
}

}  // namespace
}  // namespace corvane::proto
