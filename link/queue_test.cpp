/*
 * Exercises the send queue through its public handles, using a tag byte in each frame to show the
 * order in which the writer receives them. Most cases push first and then drain a lane to its end
 * on a local io_context, which works only once the last handle is gone, the lane is closed or a
 * frame limit is given. The last case instead runs a writer alongside the pushes and steps it with
 * poll.
 */
#include "link/queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "link/test_run.h"

namespace corvane::link {
namespace {

namespace asio = boost::asio;
using testing::run_to_end;

// Every byte holds the tag, so the first one identifies the frame; a frame of size 0 has none.
SharedFrame frame(std::size_t size, std::uint8_t tag = 0) {
  auto v = std::make_shared<std::vector<std::uint8_t>>(size, tag);
  return v;
}

FramePush queued(unsigned lane, std::size_t size, std::uint8_t tag = 0) {
  return {PushKind::Queued, 0, lane, frame(size, tag)};
}
// The size of 8 bytes stays far below the budget, so only slot behaviour is tested.
FramePush latest(unsigned slot, std::uint8_t tag) { return {PushKind::Latest, slot, 0, frame(8, tag)}; }
FramePush supersede(unsigned slot, std::uint8_t tag) {
  return {PushKind::Supersede, slot, 0, frame(8, tag)};
}

// Drains a lane until the writer would stop or `limit` frames, reading the
// tag byte of each frame.
std::vector<int> drain(asio::io_context& io, const SendQueueDrain& d, unsigned lane,
                       std::size_t limit = 1000) {
  return run_to_end(io, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> tags;
    // With a handle still alive, an empty open lane makes next_frame wait instead of ending the
    // loop, so such callers need a limit.
    while (tags.size() < limit) {
      auto f = co_await d.next_frame(lane);
      if (!f) break;
      tags.push_back((*f)->empty() ? -1 : (**f)[0]);
    }
    co_return tags;
  }());
}

TEST(SendQueue, FrameBudgetsPerLane) {
  asio::io_context io;
  auto [q, d] = SessionSendQueue::create(io.get_executor());
  // The sealed size is what counts: 65,516 + 20 is exactly lane 0's 65,536, and one byte more is
  // refused.
  EXPECT_TRUE(q.push(queued(0, 65'516)));
  EXPECT_EQ(q.push(queued(0, 65'517)).error(), SendQueueError::TooLarge);
  // The same edge for lane 1: 2,097,132 + 20 = 2,097,152.
  EXPECT_TRUE(q.push(queued(1, 2'097'132)));
  d.close_lane(1);  // empty it again for the next check
  auto [q2, d2] = SessionSendQueue::create(io.get_executor());
  EXPECT_EQ(q2.push(queued(1, 2'097'133)).error(), SendQueueError::TooLarge);
  // A Latest value is held to lane 0's budget whatever lane it names.
  EXPECT_EQ(q2.push({PushKind::Latest, 1, 1, frame(70'000)}).error(), SendQueueError::TooLarge);
  // The size refused just above passes here, because a Queued frame on lane 1 has that lane's
  // larger budget.
  EXPECT_TRUE(q2.push(queued(1, 70'000)));
  EXPECT_EQ(message(SendQueueError::TooLarge), "message exceeds its lane's frame budget");
}

TEST(SendQueue, FullAtThirtyTwoFramesButSlotsStillTakeValues) {
  asio::io_context io;
  auto [q, d] = SessionSendQueue::create(io.get_executor());
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(q.push(queued(0, 10)));
  EXPECT_EQ(q.push(queued(0, 10)).error(), SendQueueError::Full);
  // A Latest value never enters the queue, so the limit of 32 frames doesn't apply to it.
  EXPECT_TRUE(q.push(latest(kSlotCursor, 1)));
  EXPECT_EQ(message(SendQueueError::Full), "the session's send queue is full");
}

TEST(SendQueue, BulkByteLimitButEmptyQueueAlwaysAccepts) {
  asio::io_context io;
  auto [q, d] = SessionSendQueue::create(io.get_executor());
  ASSERT_TRUE(q.push(queued(1, 1'500'000)));
  ASSERT_TRUE(q.push(queued(1, 1'500'000)));
  EXPECT_EQ(d.queued_bytes(1), 3'000'000u);
  // A third frame would bring the lane to 4,500,000 bytes, over its 4,194,304, although only two
  // of 32 places are taken.
  EXPECT_EQ(q.push(queued(1, 1'500'000)).error(), SendQueueError::Full);
  // The limit of 2 is needed because q is still alive and a third read would wait.
  EXPECT_EQ(drain(io, d, 1, 2).size(), 2u);
  EXPECT_TRUE(q.push(queued(1, 2'000'000)));
}

TEST(SendQueue, TenCursorUpdatesWriteOnlyTheLast) {
  asio::io_context io;
  auto [q, d] = SessionSendQueue::create(io.get_executor());
  for (std::uint8_t i = 1; i <= 10; ++i) ASSERT_TRUE(q.push(latest(kSlotCursor, i)));
  { auto gone = std::move(q); }
  // Each push replaced the value before it, so nine frames were let go unread.
  EXPECT_EQ(drain(io, d, 0), (std::vector<int>{10}));
}

TEST(SendQueue, SlotsGoBeforeQueuedFramesInIndexOrder) {
  asio::io_context io;
  auto [q, d] = SessionSendQueue::create(io.get_executor());
  ASSERT_TRUE(q.push(queued(0, 4, 1)));
  ASSERT_TRUE(q.push(latest(5, 2)));  // rumble pad 2
  ASSERT_TRUE(q.push(latest(0, 3)));  // media path
  ASSERT_TRUE(q.push(queued(0, 4, 4)));
  { auto gone = std::move(q); }
  // Slot 0 goes before slot 5 although it was pushed later, and the queued frames 1 and 4 follow
  // in push order.
  EXPECT_EQ(drain(io, d, 0), (std::vector<int>{3, 2, 1, 4}));
}

TEST(SendQueue, SupersedeDropsWaitingValueAndHoldsLaterOnesBack) {
  asio::io_context io;
  auto [q, d] = SessionSendQueue::create(io.get_executor());
  ASSERT_TRUE(q.push(queued(0, 4, 1)));
  ASSERT_TRUE(q.push(latest(kSlotDisplays, 2)));   // waiting displays: dropped by the hello
  ASSERT_TRUE(q.push(supersede(kSlotDisplays, 3)));  // hello
  ASSERT_TRUE(q.push(latest(kSlotDisplays, 4)));   // held back until the hello is taken
  ASSERT_TRUE(q.push(latest(kSlotCursor, 5)));     // another slot is not held
  ASSERT_TRUE(q.push(queued(0, 4, 6)));
  { auto gone = std::move(q); }
  // Slot 1 is held while frame 3 is queued, so cursor value 5 goes first, then 1 and 3 from the
  // queue. Taking 3 frees the slot, and value 4 overtakes the queued 6. Value 2 was dropped when 3
  // was pushed.
  EXPECT_EQ(drain(io, d, 0), (std::vector<int>{5, 1, 3, 4, 6}));
}

TEST(SendQueue, ClosedLaneRefusesEveryPushAndReleasesFrames) {
  asio::io_context io;
  auto [q, d] = SessionSendQueue::create(io.get_executor());
  auto kept = frame(10);
  std::weak_ptr<const std::vector<std::uint8_t>> watch = kept;
  // Moving the pointer in leaves the queue as the only owner, so the weak pointer shows when the
  // frame is freed.
  ASSERT_TRUE(q.push({PushKind::Queued, 0, 0, std::move(kept)}));
  ASSERT_TRUE(q.push(latest(1, 1)));
  EXPECT_FALSE(q.lane_closed(0));
  d.close_lane(0);
  EXPECT_TRUE(q.lane_closed(0));
  EXPECT_FALSE(q.lane_closed(1));
  // The drain and the handle both still exist, so it is close_lane itself that let the frame go.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(q.push(queued(0, 4)).error(), SendQueueError::Closed);
  EXPECT_EQ(q.push(latest(1, 1)).error(), SendQueueError::Closed);
  EXPECT_TRUE(q.push(queued(1, 4)));  // lanes close independently
  // q is alive, yet the drain ends at once, because a closed lane is checked before any waiting.
  EXPECT_EQ(drain(io, d, 0), std::vector<int>{});
}

TEST(SendQueue, WriterWaitsForPushesAndStopsAfterLastHandle) {
  asio::io_context io;
  auto [q, d] = SessionSendQueue::create(io.get_executor());
  std::vector<int> written;
  bool stopped = false;
  // The coroutine gets its own copy of the drain, while written and stopped are shared by
  // reference so the test can watch them.
  asio::co_spawn(io, [&, d = d]() -> asio::awaitable<void> {
    while (auto f = co_await d.next_frame(1)) written.push_back((**f)[0]);
    stopped = true;
  }, asio::detached);
  // poll runs what is ready and returns without blocking, leaving the writer suspended on the
  // empty lane.
  io.poll();
  EXPECT_TRUE(written.empty());
  // Copies share one record, so the lane counts as having senders until both q and copy are gone.
  auto copy = q;
  ASSERT_TRUE(q.push(queued(1, 4, 7)));
  io.poll();
  EXPECT_EQ(written, std::vector<int>{7});
  ASSERT_TRUE(copy.push(queued(1, 4, 8)));
  ASSERT_TRUE(copy.push(queued(1, 4, 9)));
  { auto gone = std::move(q); }
  io.poll();
  EXPECT_FALSE(stopped);  // a copy still lives
  { auto gone = std::move(copy); }
  io.poll();
  EXPECT_EQ(written, (std::vector<int>{7, 8, 9}));
  // Destroying the last handle wakes the waiting writer, which finds nothing left and ends its
  // loop.
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace corvane::link
