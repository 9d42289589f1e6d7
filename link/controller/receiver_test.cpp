// The arrival queues and the acknowledgement state on the manual clock: what
// an acknowledgement takes out, which acknowledgements are sent, and the
// three re-sends 30 ms apart that a newer frame starts over.
#include "link/controller/receiver.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace corvane::link::controller {
namespace {

using namespace std::chrono_literals;
namespace cd = proto::controller_datagram;

TEST(ArrivalQueues, AnAcknowledgementTakesItsFrameAndEverythingNotNewer) {
  ArrivalQueues q;
  // Sequence numbers wrap: 0xFFFFFFFF comes before 0 and 1.
  for (std::uint32_t seq : {0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u, 2u}) q.append(1, seq, seq + 1000ull);
  EXPECT_EQ(q.newest(1), 2u);
  EXPECT_FALSE(q.take_acked(1, 7));
  EXPECT_FALSE(q.take_acked(0, 1));
  EXPECT_FALSE(q.take_acked(9, 1));
  EXPECT_EQ(q.take_acked(1, 0), 1000u);
  EXPECT_EQ(q.size(1), 2u);  // 1 and 2 are newer
  EXPECT_FALSE(q.take_acked(1, 0xFFFFFFFFu));
  EXPECT_EQ(q.take_acked(1, 2), 1002u);
  EXPECT_EQ(q.size(1), 0u);

  for (std::uint32_t seq = 0; seq < 130; ++seq) q.append(0, seq, seq);
  EXPECT_EQ(q.size(0), kArrivalDepth);
  EXPECT_FALSE(q.take_acked(0, 1));  // dropped as the oldest
  EXPECT_EQ(q.take_acked(0, 2), 2u);
}

class AckStateTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  ManualClock clock;
  std::vector<cd::Ack> sent;
  VideoAckState acks{io.get_executor(), clock, [this](const proto::ControllerDatagram& d) {
                       sent.push_back(std::get<cd::Ack>(d));
                     }};
  void run_for(std::chrono::milliseconds d) {
    for (auto left = d; left > 0ms; left -= 1ms) {
      clock.advance(1ms);
      io.poll();
    }
  }
};

TEST_F(AckStateTest, OnlyANewerFrameIsRecordedAndSentAtOnce) {
  acks.record_frame(2, 10, 500);
  acks.record_frame(2, 10, 500);  // repeated
  acks.record_frame(2, 9, 400);   // older
  acks.record_frame(4, 11, 600);  // no such stream
  acks.record_frame(2, 11, 600);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (cd::Ack{10, 500, 2}));
  EXPECT_EQ(sent[1], (cd::Ack{11, 600, 2}));
  EXPECT_EQ(acks.newest(), (std::vector<cd::Ack>{{11, 600, 2}}));
}

TEST_F(AckStateTest, TheNewestIsRepeatedThreeTimesThirtyMillisecondsApart) {
  boost::asio::co_spawn(io, acks.run_resends(), boost::asio::detached);
  io.poll();
  acks.record_frame(0, 1, 100);
  run_for(29ms);
  EXPECT_EQ(sent.size(), 1u);
  run_for(200ms);
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_FALSE(acks.resend_pending());
  // A newer frame starts its count again.
  acks.record_frame(0, 2, 200);
  run_for(200ms);
  ASSERT_EQ(sent.size(), 8u);
  for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ(sent[i], (cd::Ack{2, 200, 0}));
  io.stop();
}

TEST_F(AckStateTest, ResendsAreDueOnlyThirtyMillisecondsAfterTheLastSend) {
  acks.record_frame(3, 5, 50);
  const auto t0 = clock.now();
  EXPECT_TRUE(acks.take_due_resends(t0 + 29ms).empty());
  EXPECT_EQ(acks.take_due_resends(t0 + 30ms).size(), 1u);
  EXPECT_TRUE(acks.take_due_resends(t0 + 59ms).empty());
  EXPECT_TRUE(acks.take_due_resends(t0 - 1ms).empty());  // stamped later than now
}

}  // namespace
}  // namespace corvane::link::controller
