#include "link/ws/link.h"

#include <algorithm>
#include <cstdint>
#include <latch>
#include <numeric>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/thread.h"
#include "link/ws/test_support.h"

namespace corvane::link::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using testing::LinkTest;

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

awaitable<std::expected<Bytes, StreamError>> read_to_end(WssRecvStream& s) {
  Bytes out;
  std::uint8_t buf[10000];
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

class WssLinkTest : public LinkTest {};
// Cases that wait on real time (labelled slow).
class WssLinkTestSlow : public LinkTest {};

TEST_F(WssLinkTest, StreamsOfEverySizeArriveWhole) {
  auto [client, server] = connect_pair();
  for (std::size_t size : {std::size_t{0}, std::size_t{65536}, std::size_t{131073}}) {
    for (int priority : {0, 1}) {
      auto send = run(client.open_uni());
      ASSERT_TRUE(send);
      send->set_priority(priority);
      const Bytes data = pattern(size);
      ASSERT_TRUE(run(send->write_all(data)));
      ASSERT_TRUE(send->finish());
      auto recv = run(server.accept_uni());
      ASSERT_TRUE(recv);
      EXPECT_EQ(recv->id(), send->id());
      auto got = run(read_to_end(*recv));
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, data) << "size " << size;
    }
  }
}

TEST_F(WssLinkTest, WritesAreCutIntoFramesOfAtMost65536Bytes) {
  auto [client, raw] = connect_raw();
  auto send = run(client.open_uni());
  ASSERT_TRUE(send);
  const std::uint32_t id = send->id();
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(read_raw(*raw), wss_open_stream_frame(id));

  // Nothing for an empty write.
  ASSERT_TRUE(run(send->write_chunk({})));
  // One frame for 65536 bytes.
  const Bytes a = pattern(65536);
  ASSERT_TRUE(run(send->write_chunk(a)));
  EXPECT_EQ(read_raw(*raw), wss_data_frame(id, a));
  // Three for 131073, in order.
  const Bytes b = pattern(131073);
  ASSERT_TRUE(run(send->write_all(b)));
  const std::span<const std::uint8_t> bs(b);
  EXPECT_EQ(read_raw(*raw), wss_data_frame(id, bs.subspan(0, 65536)));
  EXPECT_EQ(read_raw(*raw), wss_data_frame(id, bs.subspan(65536, 65536)));
  EXPECT_EQ(read_raw(*raw), wss_data_frame(id, bs.subspan(131072, 1)));
  ASSERT_TRUE(send->finish());
  EXPECT_EQ(read_raw(*raw), wss_fin_frame(id));
  // A second stream takes the next id.
  auto second = run(client.open_uni());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id(), 2u);
}

TEST_F(WssLinkTest, ResetCodeReachesTheReaderAndRepeats) {
  auto [client, server] = connect_pair();
  auto send = run(client.open_uni());
  ASSERT_TRUE(send);
  send->set_priority(1);  // data on the urgent queue, so the reset follows it
  ASSERT_TRUE(run(send->write_all(pattern(10))));
  ASSERT_TRUE(send->reset(9));
  EXPECT_TRUE(send->reset(3));  // nothing more is sent
  EXPECT_TRUE(send->finish());
  auto recv = run(server.accept_uni());
  ASSERT_TRUE(recv);
  Bytes buf(10);
  ASSERT_TRUE(run(recv->read_exact(buf)));
  EXPECT_EQ(buf, pattern(10));
  auto r = run(recv->read_exact(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StreamError::reset(9));
  EXPECT_EQ(r.error().text(), "stream reset by peer (code 9)");
  r = run(recv->read_exact(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StreamError::reset(9));
  // A write after the reset is refused locally.
  auto w = run(send->write_all(pattern(1)));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), StreamWriteError::closed_stream());
}

TEST_F(WssLinkTest, ResetFrameAndNothingAfterIt) {
  auto [client, raw] = connect_raw();
  auto send = run(client.open_uni());
  ASSERT_TRUE(send);
  EXPECT_EQ(read_raw(*raw), wss_open_stream_frame(send->id()));
  send->reset(9);
  send->reset(9);
  send->finish();
  EXPECT_EQ(read_raw(*raw), wss_reset_frame(send->id(), 9));
  // The next frame on the wire is the next stream's, not a Fin.
  { WssSendStream dropped = std::move(*send); }
  auto next = run(client.open_uni());
  ASSERT_TRUE(next);
  EXPECT_EQ(read_raw(*raw), wss_open_stream_frame(next->id()));
}

TEST_F(WssLinkTest, StopCodeReachesTheWriter) {
  auto [client, server] = connect_pair();
  auto send = run(client.open_uni());
  ASSERT_TRUE(send);
  ASSERT_TRUE(run(send->write_all(pattern(3))));
  auto recv = run(server.accept_uni());
  ASSERT_TRUE(recv);
  recv->stop(5);
  auto code = run(send->stopped());
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 5u);
  auto w = run(send->write_all(pattern(3)));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), StreamWriteError::stopped(5));
  EXPECT_EQ(w.error().text(), "stream stopped by peer (code 5)");
  // A recorded stop fails every write, and nothing further is delivered.
  w = run(send->write_all(pattern(3)));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), StreamWriteError::stopped(5));
}

TEST_F(WssLinkTest, StopWhileAWriteWaitsForRoomEndsTheStream) {
  auto [client, raw] = connect_raw();
  auto send = run(client.open_uni());
  ASSERT_TRUE(send);
  const std::uint32_t id = send->id();
  // The raw peer reads nothing, so the socket and then the bulk queue fill.
  auto pending = start([](WssSendStream& s) -> awaitable<std::expected<void, StreamWriteError>> {
    const Bytes piece(65536, 0x5a);
    for (int i = 0; i < 4096; ++i) {
      auto r = co_await s.write_all(piece);
      if (!r) co_return r;
    }
    co_return std::expected<void, StreamWriteError>{};
  }(*send));
  settle();
  ASSERT_NE(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  send_raw(*raw, wss_stop_frame(id, 5));
  auto r = wait(pending);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StreamWriteError::stopped(5));
  auto again = run(send->write_all(pattern(1)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), StreamWriteError::closed_stream());
}

TEST_F(WssLinkTest, DroppingHalvesEndsStreamsCleanly) {
  auto [client, raw] = connect_raw();
  auto pair = run(client.open_control());
  ASSERT_TRUE(pair);
  auto send = run(client.open_uni());
  ASSERT_TRUE(send);
  const std::uint32_t id = send->id();
  EXPECT_EQ(read_raw(*raw), wss_open_stream_frame(id));
  { WssSendStream dropped = std::move(*send); }
  EXPECT_EQ(read_raw(*raw), wss_fin_frame(id));
  { WssSendStream dropped = std::move(pair->first); }
  EXPECT_EQ(read_raw(*raw), wss_control_end_frame());

  // A receive half dropped before its end stops the stream with code 0, also
  // when the end is already queued.
  send_raw(*raw, wss_open_stream_frame(77));
  send_raw(*raw, wss_fin_frame(77));
  auto recv = run(client.accept_uni());
  ASSERT_TRUE(recv);
  settle();
  { WssRecvStream dropped = std::move(*recv); }
  EXPECT_EQ(read_raw(*raw), wss_stop_frame(77, 0));
}

TEST_F(WssLinkTest, ControlStreamCarriesBytesBothWaysOncePerLink) {
  auto [client, server] = connect_pair();
  auto c = run(client.open_control());
  auto s = run(server.open_control());
  ASSERT_TRUE(c && s);
  EXPECT_TRUE(c->first.is_control());
  ASSERT_TRUE(run(c->first.write_all(pattern(70000))));
  Bytes got(70000);
  ASSERT_TRUE(run(s->second.read_exact(got)));
  EXPECT_EQ(got, pattern(70000));
  ASSERT_TRUE(run(s->first.write_all(pattern(4))));
  s->first.finish();
  auto back = run(read_to_end(c->second));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pattern(4));

  auto second = start(client.open_control());
  settle();
  EXPECT_NE(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  client.close(3, "done");
  auto r = wait(second);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (RelayClose{3, "done"}));
}

TEST_F(WssLinkTest, DatagramsBothWaysWithTheSizeLimit) {
  auto [client, server] = connect_pair();
  const Bytes big = pattern(65535);
  ASSERT_TRUE(client.send_datagram(big));
  auto too_big = client.send_datagram(pattern(65536));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), DatagramSendError::too_large());
  ASSERT_TRUE(run(client.send_datagram_wait(pattern(3))));
  ASSERT_TRUE(server.send_datagram(Bytes{}));
  auto d = run(server.read_datagram());
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, big);
  d = run(server.read_datagram());
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, pattern(3));
  d = run(client.read_datagram());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->empty());
}

TEST_F(WssLinkTest, FullDatagramQueueDropsWithoutWaiting) {
  auto [client, raw] = connect_raw();
  // The raw peer reads nothing: the socket fills, then the datagram queue.
  const Bytes d(60000, 1);
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(client.send_datagram(d));
    settle();
  }
  auto waiting = start(client.send_datagram_wait(d));
  settle();
  EXPECT_NE(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  client.close(0, "");
  auto r = wait(waiting);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DatagramSendError::Kind::ConnectionLost);
}

TEST_F(WssLinkTest, CloseReasonReachesBothSidesAndFailsLaterOperations) {
  auto [client, server] = connect_pair();
  auto send = run(client.open_uni());
  ASSERT_TRUE(send);
  auto recv = run(server.accept_uni());
  ASSERT_TRUE(recv);
  client.close(42, "bye");
  client.close(7, "ignored");
  const RelayClose expected{42, "bye"};
  EXPECT_EQ(run(client.closed()), expected);
  EXPECT_EQ(run(server.closed()), expected);
  EXPECT_EQ(expected.text(), "application closed (42): bye");

  auto w = run(send->write_all(pattern(2)));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "connection lost: application closed (42): bye");
  Bytes buf(1);
  auto r = run(recv->read_exact(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connection lost: application closed (42): bye");
  auto o = run(server.open_uni());
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), expected);
  auto a = run(server.accept_uni());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), expected);
  auto dg = server.send_datagram(pattern(1));
  ASSERT_FALSE(dg);
  EXPECT_EQ(dg.error().text(), "connection lost: application closed (42): bye");
  auto rd = run(client.read_datagram());
  ASSERT_FALSE(rd);
  EXPECT_EQ(rd.error(), expected);
}

TEST_F(WssLinkTest, CloseFrameFollowsQueuedUrgentFramesAndPrecedesTheWebSocketClose) {
  auto [client, raw] = connect_raw();
  auto send = run(client.open_uni());
  ASSERT_TRUE(send);
  send->set_priority(1);
  EXPECT_EQ(read_raw(*raw), wss_open_stream_frame(send->id()));
  auto bulk = run(client.open_uni());
  ASSERT_TRUE(bulk);
  EXPECT_EQ(read_raw(*raw), wss_open_stream_frame(bulk->id()));
  // Queue urgent data and the close in one go, without running the writer.
  auto both = start([](WssSendStream& s, WssConn& c) -> awaitable<void> {
    const Bytes data = {1, 2};
    co_await s.write_all(data);
    c.close(0, "new code");
  }(*send, client));
  wait(both);
  EXPECT_EQ(read_raw(*raw), wss_data_frame(send->id(), Bytes{1, 2}));
  EXPECT_EQ(read_raw(*raw), wss_close_frame(0, "new code"));
  EXPECT_EQ(read_raw(*raw), Bytes{});  // then the WebSocket closes
  EXPECT_EQ(run(client.closed()).text(), "application closed (0): new code");
}

TEST_F(WssLinkTest, MalformedFramesAreDroppedAndTheLinkStaysUp) {
  log::Capture capture;
  auto [client, raw] = connect_raw();
  auto control = run(client.open_control());
  ASSERT_TRUE(control);
  for (std::uint8_t tag : {3, 4, 5, 6, 7}) send_raw(*raw, Bytes{tag});
  send_raw(*raw, Bytes{});
  send_raw(*raw, Bytes{0});
  send_raw(*raw, Bytes{200, 1, 2});
  send_raw(*raw, wss_data_frame(99, Bytes{1}));  // never opened
  send_raw(*raw, wss_fin_frame(99));
  send_raw(*raw, Bytes{1});  // empty control data
  send_raw(*raw, wss_control_data_frame(Bytes{'o', 'k'}));
  Bytes got(2);
  ASSERT_TRUE(run(control->second.read_exact(got)));
  EXPECT_EQ(got, (Bytes{'o', 'k'}));
  EXPECT_FALSE(client.close_reason());
  EXPECT_TRUE(capture.contains("corvane_link::relay_conn", log::Level::debug,
                               "ignoring unknown WSS relay frame tag tag=200"));
  EXPECT_TRUE(capture.contains("corvane_link::relay_conn", log::Level::debug,
                               "ignoring unknown WSS relay frame tag tag=0"));
}

TEST_F(WssLinkTest, BareCloseTagClosesWithCodeZero) {
  auto [client, raw] = connect_raw();
  send_raw(*raw, Bytes{9});
  const RelayClose r = run(client.closed());
  EXPECT_EQ(r, (RelayClose{0, ""}));
  EXPECT_EQ(r.text(), "application closed (0)");
}

TEST_F(WssLinkTest, InvalidUtf8InACloseReasonIsReplaced) {
  auto [client, raw] = connect_raw();
  send_raw(*raw, Bytes{9, 1, 0, 0, 0, 'a', 0xff, 'b'});
  EXPECT_EQ(run(client.closed()), (RelayClose{1, "a\xef\xbf\xbd" "b"}));
}

TEST_F(WssLinkTest, DuplicateOpenIsRefusedAndDataForAStoppedStreamIsAnswered) {
  auto [client, raw] = connect_raw();
  send_raw(*raw, wss_open_stream_frame(5));
  send_raw(*raw, wss_open_stream_frame(5));
  EXPECT_EQ(read_raw(*raw), wss_stop_frame(5, 1));
  auto recv = run(client.accept_uni());
  ASSERT_TRUE(recv);
  recv->stop(8);
  EXPECT_EQ(read_raw(*raw), wss_stop_frame(5, 8));
  send_raw(*raw, wss_data_frame(5, Bytes{1}));
  EXPECT_EQ(read_raw(*raw), wss_stop_frame(5, 0));
  // The id is forgotten: more data is ignored.
  send_raw(*raw, wss_data_frame(5, Bytes{1}));
  send_raw(*raw, wss_open_stream_frame(6));
  EXPECT_TRUE(run(client.accept_uni()));
}

TEST_F(WssLinkTest, IncomingStreamLimitPurgesDroppedStreams) {
  auto [client, raw] = connect_raw();
  for (std::uint32_t id = 1; id <= 256; ++id) send_raw(*raw, wss_open_stream_frame(id));
  std::vector<WssRecvStream> streams;
  for (int i = 0; i < 256; ++i) {
    auto r = run(client.accept_uni());
    ASSERT_TRUE(r);
    streams.push_back(std::move(*r));
  }
  send_raw(*raw, wss_open_stream_frame(1000));
  EXPECT_EQ(read_raw(*raw), wss_stop_frame(1000, 1));
  streams.erase(streams.begin());  // stream 1 dropped: StopSending(1, 0)
  EXPECT_EQ(read_raw(*raw), wss_stop_frame(1, 0));
  send_raw(*raw, wss_open_stream_frame(1001));
  auto r = run(client.accept_uni());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id(), 1001u);
}

TEST_F(WssLinkTest, ReceivedDataThenEndThenShortReadIsClosedStream) {
  auto [client, raw] = connect_raw();
  send_raw(*raw, wss_open_stream_frame(3));
  send_raw(*raw, wss_data_frame(3, Bytes{1, 2, 3, 4}));
  send_raw(*raw, wss_fin_frame(3));
  auto recv = run(client.accept_uni());
  ASSERT_TRUE(recv);
  Bytes nine(9);
  auto r = run(recv->read_exact(nine));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StreamError::closed_stream());
  // Dropping it after its end was read sends nothing.
  { WssRecvStream dropped = std::move(*recv); }
  send_raw(*raw, wss_open_stream_frame(4));
  send_raw(*raw, wss_reset_frame(4, 7));
  auto second = run(client.accept_uni());
  ASSERT_TRUE(second);
  r = run(second->read_exact(nine));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stream reset by peer (code 7)");
  send_raw(*raw, wss_datagram_frame(Bytes{9}));
  auto d = run(client.read_datagram());
  ASSERT_TRUE(d);  // nothing was sent between: the next frame read is ours if any
  EXPECT_EQ(*d, Bytes{9});
}

TEST_F(WssLinkTest, IdleLinkEndsAfterThirtySecondsWithoutMessages) {
  auto [client, raw] = connect_raw();
  // A datagram from the peer restarts the idle limit.
  clock.advance(std::chrono::seconds(20));
  send_raw(*raw, wss_datagram_frame(Bytes{1}));
  ASSERT_TRUE(run(client.read_datagram()));
  clock.advance(std::chrono::seconds(20));
  settle();
  EXPECT_FALSE(client.close_reason());
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(run(client.closed()), (RelayClose{std::nullopt, "websocket idle timeout"}));
}

TEST_F(WssLinkTest, ReaderBlockedOnAFullStreamStillSeesTheLinkEnd) {
  auto [client, server] = connect_pair();
  auto send = run(server.open_uni());
  ASSERT_TRUE(send);
  send->set_priority(1);  // the Close frame queues behind the data
  auto recv = run(client.accept_uni());
  ASSERT_TRUE(recv);
  // 300 one-byte frames: the stream's 256 events fill and the client's link
  // reader waits for room that never comes.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(run(send->write_all(Bytes{1})));
  settle();
  server.close(11, "going");
  settle();
  // The Close frame sits behind the blocked reader; our own close still ends
  // the link and the reader.
  client.close(12, "leaving");
  EXPECT_EQ(run(client.closed()), (RelayClose{12, "leaving"}));
  std::size_t total = 0;
  for (;;) {
    std::uint8_t b[64];
    auto n = run(recv->read_some(b));
    if (!n) {
      EXPECT_EQ(n.error().kind, StreamError::Kind::ConnectionLost);
      break;
    }
    ASSERT_GT(*n, 0u);
    total += *n;
  }
  EXPECT_LE(total, 300u);
}

TEST_F(WssLinkTest, ReaderBlockedOnAFullStreamStillTimesOut) {
  auto [client, raw] = connect_raw();
  send_raw(*raw, wss_open_stream_frame(1));
  auto recv = run(client.accept_uni());
  ASSERT_TRUE(recv);
  for (int i = 0; i < 300; ++i) send_raw(*raw, wss_data_frame(1, Bytes{1}));
  settle();
  clock.advance(std::chrono::seconds(30));
  EXPECT_EQ(run(client.closed()).text(), "websocket idle timeout");
}

// The relay's side of a link (the server role) whose reader waits for room
// on a full stream holds its peer back; the peer isn't idle, however long
// that lasts. The idle limit (30 s) starts again once the reader reads on.
TEST_F(WssLinkTest, TheRelaysReaderHeldByAFullStreamIsNotIdleUntilItReadsOn) {
  auto accepted = start(listener->accept());
  auto raw = connect_raw_client(listener->local_endpoint());
  auto relay_side = wait(accepted);
  ASSERT_TRUE(relay_side) << relay_side.error().chain();
  send_raw(*raw, wss_open_stream_frame(1));
  auto recv = run(relay_side->accept_uni());
  ASSERT_TRUE(recv);
  // 300 one-byte frames: the stream's 256 events fill and the reader waits.
  for (int i = 0; i < 300; ++i) send_raw(*raw, wss_data_frame(1, Bytes{1}));
  settle();
  for (int i = 0; i < 3; ++i) {
    clock.advance(std::chrono::seconds(30));
    settle();
  }
  EXPECT_FALSE(relay_side->close_reason());
  std::size_t total = 0;
  while (total < 300) {
    std::uint8_t b[64];
    auto n = run(recv->read_some(b));
    ASSERT_TRUE(n && *n > 0);
    total += *n;
  }
  settle();
  clock.advance(std::chrono::seconds(29));
  settle();
  EXPECT_FALSE(relay_side->close_reason());
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(run(relay_side->closed()).text(), "websocket idle timeout");
}

// A host whose link the relay holds back (the relay's reader waits for a
// stream that is full) writes until its writer waits for the relay to read.
// Its reader then answers the relay's next ping only once the writer's
// message is out, and reads nothing meanwhile; the pings that keep arriving
// still show a peer that is there. Neither side ends the link, and once the
// relay's side reads on every byte arrives.
TEST_F(WssLinkTest, ALinkTheRelayHoldsBackIsNotIdleOnEitherSide) {
  constexpr std::size_t kFlood = 48 * 1024 * 1024;
  auto [host, relay_side] = connect_pair();
  auto send = run(host.open_uni());
  ASSERT_TRUE(send);
  auto flooding = start([](WssSendStream& s) -> awaitable<bool> {
    for (std::size_t sent = 0; sent < kFlood; sent += kMaxDataPerFrame) {
      Bytes chunk(kMaxDataPerFrame, 0x5a);
      if (!co_await s.write_all(chunk)) co_return false;
    }
    co_return s.finish().has_value();
  }(*send));
  auto recv = run(relay_side.accept_uni());
  ASSERT_TRUE(recv);
  // Until every queue and socket buffer on the way is full.
  settle_until_idle(std::chrono::milliseconds(50), std::chrono::seconds(20));
  for (int i = 0; i < 7; ++i) {
    clock.advance(std::chrono::seconds(10));
    settle_until_idle();
  }
  EXPECT_FALSE(host.close_reason());
  EXPECT_FALSE(relay_side.close_reason());
  auto got = run(read_to_end(*recv));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), kFlood);
  EXPECT_TRUE(wait(flooding));
}

// What one reader of a flooded stream got.
struct LaneRead {
  std::size_t bytes = 0;
  std::size_t first_wrong = SIZE_MAX;  // offset of the first byte out of order
  std::size_t most_held = 0;           // largest unread amount it saw on its stream
  std::size_t most_held_by_link = 0;
};

// Reads a flooded stream to its end in small pieces, yielding after each,
// so the peer outruns it.
awaitable<LaneRead> read_slowly(WssRecvStream& s, WssConn& link) {
  auto ex = co_await asio::this_coro::executor;
  LaneRead r;
  std::uint8_t buf[4096];
  for (;;) {
    r.most_held = std::max(r.most_held, s.queued_bytes());
    r.most_held_by_link = std::max(r.most_held_by_link, link.queued_incoming_bytes());
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) co_return r;
    for (std::size_t i = 0; i < *n; ++i) {
      if (buf[i] != testing::flood_byte(s.id(), r.bytes + i) && r.first_wrong == SIZE_MAX) {
        r.first_wrong = r.bytes + i;
      }
    }
    r.bytes += *n;
    co_await asio::post(ex, asio::use_awaitable);
  }
}

TEST_F(WssLinkTestSlow, ReceivedBytesStayWithinTheBudgetsAndASlowReaderGetsEveryByte) {
  // One stream nobody reads is held to its own budget; many are held to the
  // link's, which is smaller than their budgets together.
  struct Case {
    std::uint32_t lanes;
    std::size_t bound;
  };
  for (const Case& k : {Case{1, kStreamRecvBudget}, Case{8, kLinkRecvBudget}}) {
    SCOPED_TRACE(k.lanes);
    auto pair = connect_raw();
    WssConn& client = pair.first;
    WsStream& raw = *pair.second;
    testing::Flood flood{.lanes = k.lanes, .limit = 96 * 1024 * 1024};
    auto flooding = start(flood.run(raw));
    // The link's reader stops once the next frame no longer fits...
    run_until([&] { return client.queued_incoming_bytes() + kMaxMessage > k.bound; });
    // ...and the socket's buffers fill behind it: the peer is held back.
    for (int i = 0; i < 4; ++i) settle();
    EXPECT_LE(client.queued_incoming_bytes(), k.bound);
    EXPECT_FALSE(flood.done);
    EXPECT_FALSE(flood.failed);
    EXPECT_LT(flood.written, flood.limit);

    // Readers that are slower than the peer still get every byte, in order.
    flood.stop = true;
    std::vector<WssRecvStream> streams;
    std::vector<std::future<LaneRead>> reads;
    for (std::uint32_t i = 0; i < k.lanes; ++i) {
      auto s = run(client.accept_uni());
      ASSERT_TRUE(s);
      streams.push_back(std::move(*s));
    }
    for (auto& s : streams) reads.push_back(start(read_slowly(s, client)));
    for (std::uint32_t i = 0; i < k.lanes; ++i) {
      const LaneRead r = wait(reads[i]);
      const std::uint32_t id = streams[i].id();
      EXPECT_EQ(r.bytes, flood.sent[id]) << "stream " << id;
      EXPECT_EQ(r.first_wrong, SIZE_MAX) << "stream " << id;
      EXPECT_LE(r.most_held, kStreamRecvBudget);
      EXPECT_LE(r.most_held_by_link, kLinkRecvBudget);
    }
    wait(flooding);
    EXPECT_TRUE(flood.done);
    EXPECT_EQ(client.queued_incoming_bytes(), 0u);
    EXPECT_FALSE(client.close_reason());
  }
}

TEST_F(WssLinkTest, AMessageLargerThanAFrameEndsTheLink) {
  for (std::size_t size : {kMaxMessage + 1, std::size_t{2 * 1024 * 1024}}) {
    SCOPED_TRACE(size);
    auto [client, raw] = connect_raw();
    send_raw(*raw, wss_open_stream_frame(1));
    // The largest frame still passes.
    const Bytes full = pattern(kMaxDataPerFrame);
    send_raw(*raw, wss_data_frame(1, full));
    auto recv = run(client.accept_uni());
    ASSERT_TRUE(recv);
    Bytes got(full.size());
    ASSERT_TRUE(run(recv->read_exact(got)));
    EXPECT_EQ(got, full);

    Bytes big = wss_data_frame(1, {});
    big.resize(size, 0x33);
    start([](std::shared_ptr<WsStream> ws, Bytes b) -> awaitable<void> {
      co_await ws->async_write(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    }(raw, std::move(big)));
    EXPECT_EQ(run(client.closed()).text(), "websocket read error: message larger than 65541 bytes");
    EXPECT_EQ(client.queued_incoming_bytes(), 0u);
    // The peer is told why, with a close frame of the client's (masked) kind.
    const auto code = run([](std::shared_ptr<WsStream> ws) -> awaitable<std::uint16_t> {
      beast::flat_buffer in;
      for (;;) {
        auto [ec, n] = co_await ws->async_read(in, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ws->reason().code;
        in.consume(n);
      }
    }(raw));
    EXPECT_EQ(code, websocket::close_code::too_big);
    auto r = run(recv->read_exact(got));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StreamError::Kind::ConnectionLost);
  }
}

TEST_F(WssLinkTest, DatagramsNobodyReadsAreDroppedBeyondTheirShare) {
  auto [client, raw] = connect_raw();
  const Bytes d(kMaxDatagram, 7);
  const std::size_t fit = kDatagramRecvBudget / (1 + kMaxDatagram);
  for (std::size_t i = 0; i < fit + 3; ++i) send_raw(*raw, wss_datagram_frame(d));
  // A marker behind them shows the reader has handled all of them.
  send_raw(*raw, wss_open_stream_frame(1));
  ASSERT_TRUE(run(client.accept_uni()));
  EXPECT_EQ(client.queued_incoming_bytes(), fit * (1 + kMaxDatagram));
  for (std::size_t i = 0; i < fit; ++i) {
    auto got = run(client.read_datagram());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, d);
  }
  EXPECT_EQ(client.queued_incoming_bytes(), 0u);
  // Taken datagrams make room again.
  send_raw(*raw, wss_datagram_frame(Bytes{1, 2}));
  auto got = run(client.read_datagram());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Bytes{1, 2}));
}

TEST_F(WssLinkTest, DroppingEveryHandleClosesTheLink) {
  auto [client, server] = connect_pair();
  auto recv_side = run(server.open_uni());
  ASSERT_TRUE(recv_side);
  {
    auto stream = run(client.accept_uni());
    ASSERT_TRUE(stream);
    client = WssConn{};
    settle();
    EXPECT_FALSE(server.close_reason());  // a stream half still holds the link
  }
  EXPECT_EQ(run(server.closed()).text(), "websocket closed by peer");
}

TEST_F(WssLinkTest, SerialsAndStreamIdsArePerLink) {
  auto [a, a_peer] = connect_pair();
  auto [b, b_peer] = connect_pair();
  EXPECT_LT(a.serial(), b.serial());
  auto s1 = run(a.open_uni());
  auto s2 = run(b.open_uni());
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->id(), 1u);
  EXPECT_EQ(s2->id(), 1u);
}

// A host session's thread that is left to end on its own may still read the
// fixture's clock after the test's body is over: the fixture's end waits for
// it, however late it ends.
class FixtureWithADetachedThread : public LinkTest {
 protected:
  void TearDown() override {
    body_over.count_down();
    LinkTest::TearDown();
  }
  std::latch body_over{1};
};

TEST_F(FixtureWithADetachedThread, TheClockOutlivesTheThread) {
  start_detached_thread("corvane-late", [this] {
    body_over.wait();
    // Ends a moment later, as an encoder that takes long to close does.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)clock.now();
  });
}

}  // namespace
}  // namespace corvane::link::ws
