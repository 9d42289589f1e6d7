/*
 * Runs the lane code on an in-memory connection pair and a manually advanced clock, so timeouts
 * and expiry are checked without real waiting. Most tests start an acceptor on `here`, let `peer`
 * open streams or inject datagrams into `here`, call settle() to run the coroutines, and then look
 * at a LaneSet's inboxes or at the stop code the peer sees. The order matters: a change has no
 * visible effect until the io_context has been polled. The last test covers the waiting send of
 * the inbox on its own.
 */
#include "link/lanes.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "link/fake_lane_conn.h"
#include "link/test_run.h"

namespace corvane::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeConn;
using testing::make_fake_conn_pair;

// Also serves as the start of a datagram in these tests, since a datagram has its kind byte at the
// same offset 8 where a lane header has its code.
Bytes header_bytes(std::uint64_t id, std::uint8_t code) {
  auto h = encode_lane_header(id, code);
  return Bytes(h.begin(), h.end());
}

struct LanesTest : ::testing::Test {
  ManualClock clock;
  asio::io_context io;
  std::shared_ptr<FakeConn> here;  // the side whose acceptor runs
  std::shared_ptr<FakeConn> peer;
  std::vector<SendStreamPtr> keep;  // the peer's open streams

  LanesTest() { std::tie(here, peer) = make_fake_conn_pair(io.get_executor()); }
  ~LanesTest() override {
    // Handlers still queued after the test body run here, while the connections and the clock
    // exist. restart() is needed because poll() leaves the context stopped once it has run out of
    // work.
    keep.clear();
    io.restart();
    io.poll();
  }

  // The peer opens a stream and writes `bytes` on it; answers its index in
  // the peer's opened list.
  std::size_t peer_opens(Bytes bytes) {
    // Read before the coroutine runs, because open_uni() adds the new stream to this list.
    const std::size_t index = peer->opened().size();
    // The closure owns `bytes`, and co_spawn keeps the closure alive until the coroutine ends, so
    // the write can suspend without losing its data.
    asio::co_spawn(io, [this, bytes = std::move(bytes)]() -> asio::awaitable<void> {
      auto s = co_await peer->open_uni();
      co_await (*s)->write_all(bytes);
      // The stream must stay open after its bytes are written; the slow header case depends on a
      // lane that neither continues nor ends.
      keep.push_back(std::move(*s));
    }, asio::detached);
    io.poll();
    return index;
  }
  testing::PipeProbe probe(std::size_t index) { return peer->opened().at(index); }
  // Runs what is ready without blocking. Needed after each clock.advance() too, so that coroutines
  // whose timers came due get to act.
  void settle() {
    for (int i = 0; i < 5; ++i) io.poll();
  }
};

TEST(LaneHeader, CodesAndLayout) {
  // The id's lowest byte, 8, comes first and the code for Bulk, 1, comes last as the ninth byte.
  EXPECT_EQ(header_bytes(0x0102030405060708, *lane_code(LaneKind::bulk())),
            (Bytes{8, 7, 6, 5, 4, 3, 2, 1, 1}));
  EXPECT_EQ(*lane_code(LaneKind::video(3)), 5);
  EXPECT_EQ(*lane_code(LaneKind::file()), 6);
  EXPECT_EQ(lane_code(LaneKind::video(4)).error().message(), "no such video stream");
  EXPECT_EQ(lane_kind_from_code(4), LaneKind::video(2));
  EXPECT_FALSE(lane_kind_from_code(7));
  EXPECT_EQ(LaneKind::video(2).text(), "Video(2)");
  // This is 32 MiB (33,554,432) plus 24 bytes.
  EXPECT_EQ(lane_frame_limit(LaneKind::video(0)), 33'554'456u);
}

TEST_F(LanesTest, AcceptorRoutesKnownSessionsAndStopsBadHeaders) {
  auto [registry, acceptor] = spawn_lane_acceptor(io.get_executor(), here, clock);
  LaneSet set(io.get_executor(), registry, 42);
  peer_opens(header_bytes(42, 1));
  // Code 7 is the first one past File, so the header is complete but names no lane.
  const auto bad = peer_opens(header_bytes(42, 7));
  const auto slow = peer_opens(Bytes{42, 0, 0, 0, 0, 0, 0, 0});  // 8 bytes, then nothing
  settle();
  auto lane = set.bulk.try_receive();
  ASSERT_TRUE(lane);
  EXPECT_FALSE(lane->via_direct);
  EXPECT_EQ(probe(bad).stop_code(), 0u);
  // The incomplete header is still being waited for at this point; only the 5 s limit ends it,
  // which the advance below reaches exactly.
  EXPECT_FALSE(probe(slow).stop_code());
  clock.advance(5s);
  settle();
  EXPECT_EQ(probe(slow).stop_code(), 0u);
  EXPECT_EQ(registry->pending_count(), 0u);
}

TEST_F(LanesTest, EarlyLaneWaitsForItsSession) {
  auto [registry, acceptor] = spawn_lane_acceptor(io.get_executor(), here, clock);
  peer_opens(header_bytes(7, 0));
  settle();
  EXPECT_EQ(registry->pending_count(), 1u);
  // 9 s is within the 10 s a pending lane is kept, so constructing the set below must find the
  // lane and move it into the control inbox.
  clock.advance(9s);
  LaneSet set(io.get_executor(), registry, 7);
  EXPECT_TRUE(set.control.try_receive());
  EXPECT_EQ(registry->pending_count(), 0u);
}

TEST_F(LanesTest, ExpiredLaneIsStoppedWhenAnotherArrives) {
  auto [registry, acceptor] = spawn_lane_acceptor(io.get_executor(), here, clock);
  const auto first = peer_opens(header_bytes(7, 0));
  settle();
  clock.advance(10s);
  peer_opens(header_bytes(8, 0));  // exactly 10 s old is not expired
  settle();
  EXPECT_EQ(registry->pending_count(), 2u);
  // The first lane is now 11 s old and the second 1 s old. The arrival for session 9 is what gets
  // the first one stopped, so a set made later for session 7 finds nothing.
  clock.advance(1s);
  peer_opens(header_bytes(9, 0));
  settle();
  EXPECT_EQ(probe(first).stop_code(), 0u);
  LaneSet set(io.get_executor(), registry, 7);
  EXPECT_FALSE(set.control.try_receive());
}

TEST_F(LanesTest, AtMostSixteenPendingLanes) {
  auto [registry, acceptor] = spawn_lane_acceptor(io.get_executor(), here, clock);
  // Sessions 100 to 116 have no set, so their lanes stay pending. The 17th pushes out the oldest,
  // index 0, rather than being refused itself; settling each time fixes the arrival order.
  for (std::uint64_t i = 0; i < 17; ++i) {
    peer_opens(header_bytes(100 + i, 1));
    settle();
  }
  EXPECT_EQ(registry->pending_count(), 16u);
  EXPECT_EQ(probe(0).stop_code(), 0u);
  EXPECT_FALSE(probe(1).stop_code());
}

TEST_F(LanesTest, DatagramsByKindAndInboxDepth) {
  auto [registry, acceptor] = spawn_lane_acceptor(io.get_executor(), here, clock);
  LaneSet set(io.get_executor(), registry, 5);
  auto dg = [](std::uint64_t id, std::size_t size, std::uint8_t kind) {
    Bytes d = header_bytes(id, kind);
    d.resize(size, 0xaa);
    return d;
  };
  // Eight bytes hold the session id but no kind byte, one short of the smallest datagram accepted,
  // which the 9-byte one below checks.
  Bytes short_one = header_bytes(5, 0);
  short_one.resize(8);
  here->inject_datagram(short_one);
  here->inject_datagram(dg(5, 9, 0));
  here->inject_datagram(dg(5, 20, 2));
  here->inject_datagram(dg(6, 20, 1));  // unknown session
  here->inject_datagram(dg(5, 20, 1));
  settle();
  EXPECT_EQ(set.audio_datagrams.size(), 1u);
  EXPECT_EQ(set.control_datagrams.size(), 1u);
  // Nothing reads the audio inbox, so with the one already queued 21 datagrams compete for 16
  // places and the last five are dropped.
  for (int i = 0; i < 20; ++i) {
    here->inject_datagram(dg(5, 30, 0));
    settle();
  }
  EXPECT_EQ(set.audio_datagrams.size(), 16u);
}

TEST_F(LanesTest, ReplacedSetKeepsItsInboxesAndItsDropKeepsTheNewRoute) {
  auto [registry, acceptor] = spawn_lane_acceptor(io.get_executor(), here, clock);
  auto old_set = std::make_unique<LaneSet>(io.get_executor(), registry, 3);
  LaneSet new_set(io.get_executor(), registry, 3);
  peer_opens(header_bytes(3, 0));
  settle();
  EXPECT_TRUE(new_set.control.try_receive());
  // The old set lost its route, but its own `senders` member still holds sending ends, so its
  // consumers see an idle inbox rather than an ended one.
  EXPECT_FALSE(old_set->control.ended());
  // Dropping the replaced set must leave the entry for id 3 alone, as that entry now belongs to
  // new_set; the second lane proves it.
  old_set.reset();
  peer_opens(header_bytes(3, 0));
  settle();
  EXPECT_TRUE(new_set.control.try_receive());
}

TEST_F(LanesTest, DirectAcceptorServesOneSession) {
  asio::io_context& ctx = io;
  auto registry = std::make_shared<LaneRegistry>(clock);
  LaneSet set(ctx.get_executor(), registry, 11);
  AcceptorHandle direct(ctx.get_executor(), "direct",
                        run_direct_lane_acceptor(here, 11, set.senders, nullptr, clock));
  peer_opens(header_bytes(11, 0));
  const auto other = peer_opens(header_bytes(12, 0));
  // In a datagram, 1 at offset 8 means control, not the Bulk lane, so this one must land in
  // control_datagrams.
  Bytes mine = header_bytes(11, 1);
  mine.resize(30);
  Bytes theirs = header_bytes(12, 1);
  theirs.resize(30);
  here->inject_datagram(mine);
  here->inject_datagram(theirs);
  settle();
  auto lane = set.control.try_receive();
  ASSERT_TRUE(lane);
  EXPECT_TRUE(lane->via_direct);
  EXPECT_EQ(probe(other).stop_code(), 0u);
  auto d = set.control_datagrams.try_receive();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->via_direct);
  EXPECT_FALSE(set.control_datagrams.try_receive());
}

TEST_F(LanesTest, AcceptorEndsWithTheConnection) {
  auto [registry, acceptor] = spawn_lane_acceptor(io.get_executor(), here, clock);
  settle();
  EXPECT_EQ(acceptor->running(), 1u);
  here->close(RelayClose{std::nullopt, "gone"});
  settle();
  EXPECT_EQ(acceptor->running(), 0u);
}

TEST_F(LanesTest, OpenLaneWritesHeaderWithPriority) {
  auto r = testing::run_to_end(io, open_session_lane(*here, clock, 0x0102030405060708, LaneKind::bulk()));
  ASSERT_TRUE(r);
  auto p = here->opened().at(0);
  // Comparing the whole written content also shows that nothing follows the header.
  EXPECT_EQ(p.written(), header_bytes(0x0102030405060708, 1));
  EXPECT_EQ(p.priority(), 1);
}

TEST_F(LanesTest, OpenLaneTimesOut) {
  here->set_open_blocked(true);
  std::optional<Result<SendStreamPtr>> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    out = co_await open_session_lane(*here, clock, 1, LaneKind::control());
  }, asio::detached);
  settle();
  EXPECT_FALSE(out);
  clock.advance(5s);
  settle();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->error().message(), "timed out opening a session lane");
}

TEST_F(LanesTest, WaitForPeerLane) {
  auto registry = std::make_shared<LaneRegistry>(clock);
  LaneSet set(io.get_executor(), registry, 1);
  std::optional<Result<RecvStreamPtr>> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    out = co_await wait_for_peer_lane(set.control, clock, 10s);
  }, asio::detached);
  settle();
  clock.advance(9s);
  settle();
  EXPECT_FALSE(out);
  // Brings the wait to exactly 10 s, which already counts as timed out.
  clock.advance(1s);
  settle();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->error().message(), "the peer didn't open its lane");
}

// A waiting send into a full inbox: it goes through once the consumer takes
// an item, and ends Closed once the receiver goes; the taken item and the
// queued one keep their order.
TEST(InboxWaitingSend, WaitsForRoomAndEndsWhenTheReceiverGoes) {
  struct Case {
    const char* name;
    bool receiver_goes;
    InboxSend expected;
  };
  for (const Case& c : {Case{"room made", false, InboxSend::Sent}, Case{"receiver gone", true, InboxSend::Closed}}) {
    asio::io_context io;
    auto [sender, receiver] = make_inbox<int>(io.get_executor(), 1);
    ASSERT_EQ(sender.try_send(1), InboxSend::Sent) << c.name;
    std::optional<InboxSend> sent;
    // The state is passed as parameters, not captured: the closure is a temporary that is gone
    // while the coroutine is still suspended in send().
    asio::co_spawn(io, [](InboxSender<int> s, std::optional<InboxSend>& out) -> asio::awaitable<void> {
      out = co_await s.send(2);
    }(sender, sent), asio::detached);
    io.poll();
    EXPECT_FALSE(sent) << c.name << ": the send didn't wait for room";
    if (c.receiver_goes) {
      // Assigning an empty receiver drops the real one while the send is waiting.
      receiver = {};
    } else {
      EXPECT_EQ(receiver.try_receive(), 1) << c.name;
    }
    io.poll();
    EXPECT_EQ(sent, c.expected) << c.name;
    if (!c.receiver_goes) {
      EXPECT_EQ(receiver.try_receive(), 2) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvane::link
