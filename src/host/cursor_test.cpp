// Cursor forwarding: the picture hash's message
// implementation), the session's picture slots (reuse, least recently used
// replacement, a freed slot after a full queue), and ownership between two
// streams, through a recording sink that can answer full, closed or too large.
#include "src/host/cursor.h"

#include <deque>
#include <string>

#include <gtest/gtest.h>

namespace corvane::host {
namespace {

using link::SendQueueError;

TEST(SipHash13, APictureHashCoversItsHeaderAndPixels) {
  capture::CursorShape shape{{1, 2, 3, 4, 5, 6, 7, 8}, 2, 1, 0, 0};
  std::vector<std::uint8_t> message = {2, 0, 1, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0};
  message.insert(message.end(), shape.rgba.begin(), shape.rgba.end());
  EXPECT_EQ(cursor_picture_hash(shape), siphash13(0, 0, message));
  auto moved = shape;
  moved.hot_x = 1;
  EXPECT_NE(cursor_picture_hash(moved), cursor_picture_hash(shape));
}

// Records what the pipeline queues; answers each push from a script (queued
// when the script is empty).
struct RecordingSink {
  std::vector<proto::HostMsg> sent;
  std::deque<std::expected<void, SendQueueError>> answers;

  HostMsgSink sink() {
    return [this](const proto::HostMsg& msg) -> std::expected<void, SendQueueError> {
      std::expected<void, SendQueueError> answer;
      if (!answers.empty()) {
        answer = answers.front();
        answers.pop_front();
      }
      if (answer) sent.push_back(msg);
      return answer;
    };
  }
  std::vector<proto::HostMsg> take() { return std::exchange(sent, {}); }
};

std::shared_ptr<const capture::CursorShape> picture(std::uint8_t n) {
  return std::make_shared<const capture::CursorShape>(
      capture::CursorShape{std::vector<std::uint8_t>(16, n), 2, 2, 1, 1});
}

proto::HostMsg image_msg(std::uint8_t slot, std::uint64_t generation, std::uint8_t n) {
  return proto::host_msg::CursorImage{{slot, generation}, {2, 2, 1, 1, std::vector<std::uint8_t>(16, n)}};
}
proto::HostMsg cursor_msg(std::int32_t visibility, std::optional<proto::CursorRef> ref) {
  return proto::host_msg::Cursor{static_cast<proto::CursorVisibility>(visibility), ref};
}

// One stream's pipeline and its capture's cursor state.
struct StreamCursor {
  explicit StreamCursor(std::uint8_t index) : index(index) { news.visibility = 1; }
  std::uint8_t index;
  CursorStep step;
  CursorNews news;

  void show(std::shared_ptr<const capture::CursorShape> shape) {
    news.shape = std::move(shape);
    ++news.shape_counter;
    ++news.state_counter;
  }
  void set_here(bool here) {
    news.pointer_here = here;
    ++news.state_counter;
  }
  CursorStep::Outcome run(CursorOwner& owner, RecordingSink& sink) {
    EXPECT_TRUE(step.due(news.state_counter));
    return step.run(news, owner, sink.sink(), index);
  }
};

class CursorTest : public ::testing::Test {
 protected:
  CursorTest() { owner.set_stream_count(1); }
  CursorOwner owner;
  RecordingSink sink;
  StreamCursor s0{0};
};

TEST_F(CursorTest, ANewPictureIsSentOnceAndAReturningOneIsOnlyNamed) {
  s0.show(picture(1));
  ASSERT_EQ(s0.run(owner, sink), CursorStep::Outcome::Continue);
  EXPECT_EQ(sink.take(), (std::vector{image_msg(0, 1, 1), cursor_msg(1, proto::CursorRef{0, 1})}));

  s0.show(picture(2));
  s0.run(owner, sink);
  EXPECT_EQ(sink.take(), (std::vector{image_msg(1, 2, 2), cursor_msg(1, proto::CursorRef{1, 2})}));

  // The first picture again: its old slot and generation, no image.
  s0.show(picture(1));
  s0.run(owner, sink);
  EXPECT_EQ(sink.take(), (std::vector{cursor_msg(1, proto::CursorRef{0, 1})}));
  EXPECT_EQ(owner.snapshot().slots[0].last_used, 3u);

  // A visibility change alone costs one Cursor message.
  s0.news.visibility = 0;
  ++s0.news.state_counter;
  s0.run(owner, sink);
  EXPECT_EQ(sink.take(), (std::vector{cursor_msg(0, proto::CursorRef{0, 1})}));
  EXPECT_FALSE(s0.step.due(s0.news.state_counter));
}

TEST_F(CursorTest, The33rdPictureTakesTheLeastRecentlyUsedSlot) {
  for (std::uint8_t n = 0; n < 32; ++n) {
    s0.show(picture(n));
    s0.run(owner, sink);
  }
  // Picture 0 (slot 0) is used again, so slot 1 is now the oldest.
  s0.show(picture(0));
  s0.run(owner, sink);
  sink.take();
  s0.show(picture(200));
  s0.run(owner, sink);
  const auto stamp = owner.snapshot().stamp;
  EXPECT_EQ(stamp, 34u);
  EXPECT_EQ(sink.take(), (std::vector{image_msg(1, 34, 200), cursor_msg(1, proto::CursorRef{1, 34})}));
  // Picture 1 is gone from the slots: it is sent again, into slot 2 (the next oldest).
  s0.show(picture(1));
  s0.run(owner, sink);
  EXPECT_EQ(sink.take(), (std::vector{image_msg(2, 35, 1), cursor_msg(1, proto::CursorRef{2, 35})}));
}

TEST_F(CursorTest, AFullQueueFreesThePicturesSlotAndTheNextRoundSendsItAgain) {
  s0.show(picture(1));
  s0.run(owner, sink);
  sink.take();
  s0.show(picture(2));
  sink.answers = {std::unexpected(SendQueueError::Full)};  // the picture can't be queued
  ASSERT_EQ(s0.run(owner, sink), CursorStep::Outcome::Continue);
  // The pointer keeps naming the old picture; the slot is free again.
  EXPECT_EQ(sink.take(), (std::vector{cursor_msg(1, proto::CursorRef{0, 1})}));
  EXPECT_FALSE(owner.snapshot().slots[1].occupied);
  EXPECT_TRUE(s0.step.resend());
  EXPECT_TRUE(s0.step.due(s0.news.state_counter));

  s0.run(owner, sink);  // the next round, nothing new from the capture
  EXPECT_EQ(sink.take(), (std::vector{image_msg(1, 3, 2), cursor_msg(1, proto::CursorRef{1, 3})}));
  EXPECT_FALSE(s0.step.resend());
}

TEST_F(CursorTest, AFullQueueForTheCursorMessageRetriesNextRound) {
  s0.show(picture(1));
  sink.answers = {{}, std::unexpected(SendQueueError::Full)};
  s0.run(owner, sink);
  EXPECT_TRUE(s0.step.resend());
  EXPECT_EQ(s0.step.seen_shape(), 0u);  // looked up again: found in its slot
  sink.take();
  s0.run(owner, sink);
  EXPECT_EQ(sink.take(), (std::vector{cursor_msg(1, proto::CursorRef{0, 1})}));
}

TEST_F(CursorTest, AClosedQueueOrAPictureTooLargeGivesUp) {
  for (auto error : {SendQueueError::Closed, SendQueueError::TooLarge}) {
    CursorOwner fresh;
    StreamCursor s(0);
    s.show(picture(1));
    sink.answers = {std::unexpected(error)};
    EXPECT_EQ(s.run(fresh, sink), CursorStep::Outcome::GiveUp) << int(error);
  }
}

TEST_F(CursorTest, TheStreamWhoseDisplayHoldsThePointerSpeaksForIt) {
  owner.set_stream_count(2);
  StreamCursor s1(1);
  s1.news.pointer_here = false;
  s0.show(picture(1));
  s1.show(picture(1));

  s0.run(owner, sink);
  EXPECT_EQ(owner.snapshot().owner, 0);
  EXPECT_EQ(sink.take().size(), 2u);
  s1.run(owner, sink);  // stream 0 owns the pointer: stream 1 says nothing
  EXPECT_TRUE(sink.take().empty());
  EXPECT_EQ(s1.step.seen_shape(), 0u);

  // The pointer moves to stream 1's display.
  s0.set_here(false);
  s0.run(owner, sink);  // one last message, and ownership goes
  EXPECT_EQ(sink.take(), (std::vector{cursor_msg(1, proto::CursorRef{0, 1})}));
  EXPECT_EQ(owner.snapshot().owner, std::nullopt);
  s1.set_here(true);
  s1.run(owner, sink);  // the picture is already in a slot
  EXPECT_EQ(sink.take(), (std::vector{cursor_msg(1, proto::CursorRef{0, 1})}));
  EXPECT_EQ(owner.snapshot().owner, 1);

  s0.show(picture(2));
  s0.run(owner, sink);
  EXPECT_TRUE(sink.take().empty());
  EXPECT_FALSE(s0.step.due(s0.news.state_counter));

  // Stream 1 is no longer shown: the session forgets its ownership.
  owner.set_stream_count(1);
  EXPECT_EQ(owner.snapshot().owner, std::nullopt);
  ++s0.news.state_counter;
  s0.run(owner, sink);  // a single stream always speaks; its picture is looked at again
  EXPECT_EQ(sink.take(), (std::vector{image_msg(1, 3, 2), cursor_msg(1, proto::CursorRef{1, 3})}));
}

}  // namespace
}  // namespace corvane::host
