/*
 * Checks that RelayConn behaves the same over both transports, mostly on a connected WebSocket
 * pair and once on a fake QUIC transport. The fixture wraps the two ends as client and server anew
 * for each test. A test drives one end and looks at the other, running coroutines to completion
 * with run(), or starting them with start() and collecting them with wait() when they must be
 * pending while something else happens.
 */
#include "link/relay/conn.h"

#include <gtest/gtest.h>

#include "link/fake_lane_conn.h"
#include "link/relay/fake_quic_transport.h"
#include "link/lane_test_support.h"
#include "link/ws/test_support.h"

namespace corvane::link::relay {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

Bytes pattern(std::size_t n) {
  Bytes b(n);
  // i * 13 alone repeats every 256 bytes, so the quotient is added to tell blocks apart. Byte 0 is
  // 0 but byte 65536 is 15 (271 modulo 256), so losing or swapping a whole 65,536-byte frame shows
  // up in the comparison.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + i / 241);
  return b;
}

using corvane::link::testing::read_to_end;

class RelayConnWssTest : public ws::testing::LinkTest {
 protected:
  void SetUp() override {
    // This override replaces the base set-up, so it has to be called by hand, before the pair is
    // made.
    LinkTest::SetUp();
    auto [c, s] = connect_pair();
    client = std::make_shared<RelayConn>(std::move(c));
    server = std::make_shared<RelayConn>(std::move(s));
  }
  RelayConnPtr client;
  RelayConnPtr server;
};

TEST_F(RelayConnWssTest, StreamsOfEverySizeBothWays) {
  EXPECT_TRUE(client->via_wss());
  for (auto [from, to] : {std::pair{client, server}, std::pair{server, client}}) {
    // An empty stream, exactly one full frame, and two full frames plus one byte, which needs a
    // third.
    for (std::size_t size : {std::size_t{0}, std::size_t{65536}, std::size_t{131073}}) {
      auto send = run(from->open_uni());
      ASSERT_TRUE(send) << send.error().chain();
      ASSERT_TRUE((*send)->set_priority(size == 0 ? 10 : 0));
      const Bytes data = pattern(size);
      ASSERT_TRUE(run((*send)->write_chunk(data)));
      // The stream is written and finished before the other side accepts it, so the writes have to
      // complete without a reader.
      ASSERT_TRUE((*send)->finish());
      auto recv = run(to->accept_uni());
      ASSERT_TRUE(recv);
      auto got = run(read_to_end(**recv));
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, data) << size;
    }
  }
}

TEST_F(RelayConnWssTest, ResetAndStopCodesCrossTheLink) {
  auto send = run(client->open_uni());
  ASSERT_TRUE(send);
  ASSERT_TRUE(run((*send)->write_all(pattern(3))));
  ASSERT_TRUE((*send)->reset(7));
  auto recv = run(server->accept_uni());
  ASSERT_TRUE(recv);
  // Longer than the 3 bytes sent, so read_exact can't be satisfied and has to end with an error.
  Bytes buf(9);
  auto r = run((*recv)->read_exact(buf));
  ASSERT_FALSE(r);
  // Bytes before the reset may or may not be read first; the reset repeats.
  r = run((*recv)->read_exact(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StreamError::reset(7));
  EXPECT_EQ(r.error().text(), "stream reset by peer (code 7)");

  // The opposite case, in the other direction: the reader stops the stream and the writer has to
  // learn the code.
  auto send2 = run(server->open_uni());
  ASSERT_TRUE(send2);
  ASSERT_TRUE(run((*send2)->write_all(pattern(1))));
  auto recv2 = run(client->accept_uni());
  ASSERT_TRUE(recv2);
  (*recv2)->stop(5);
  std::expected<void, StreamWriteError> w;
  // The stop takes time to cross the link and writes may still succeed until then, so writing
  // repeats until one fails.
  run_until([&] {
    w = run((*send2)->write_all(pattern(1)));
    return !w;
  });
  EXPECT_EQ(w.error(), StreamWriteError::stopped(5));
}

TEST_F(RelayConnWssTest, ControlStreamOncePerLinkAndHelloBytes) {
  auto c = run(client->open_control());
  ASSERT_TRUE(c) << c.error().chain();
  auto s = run(server->open_control());
  ASSERT_TRUE(s);
  const Bytes hello = {0x0b, 0, 0, 0, 0x87, 0x0a, 0x00, 0x62, 0x50, 0x43, 0x61, 0x57, 0x0a, 0x0a, 0x01};
  ASSERT_TRUE(run(c->send->write_all(hello)));
  Bytes got(hello.size());
  ASSERT_TRUE(run(s->recv->read_exact(got)));
  EXPECT_EQ(got, hello);
  // A second take waits for the end of the link and fails with its reason.
  auto second = start(client->open_control());
  // Lets the second call reach its wait before the close. Otherwise the test could end up opening
  // on a link that had already ended.
  settle();
  client->close(0, "new code");
  auto r = wait(second);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "application closed (0): new code");
}

TEST_F(RelayConnWssTest, DatagramsRoomAndLimit) {
  EXPECT_EQ(client->datagram_room(), ws::kDatagramDepth * kWssDatagramSlotBytes);
  const Bytes d = pattern(1200);
  ASSERT_TRUE(client->send_datagram(d));
  auto got = run(server->read_datagram());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, d);
  // 65535 bytes is the largest size tried that passes, and one byte more is refused below. The
  // 1200 bytes per slot are thus a unit for counting room, not a limit on size.
  ASSERT_TRUE(run(server->send_datagram_wait(pattern(65535))));
  got = run(client->read_datagram());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 65535u);
  auto big = client->send_datagram(pattern(65536));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "datagram too large");
}

TEST_F(RelayConnWssTest, CloseReasonEndsEverything) {
  auto send = run(client->open_uni());
  ASSERT_TRUE(send);
  // Both calls are left pending across the close, while the open and the sends further down come
  // after it; all of them have to report the same reason.
  auto accepting = start(client->accept_uni());
  auto reading = start(client->read_datagram());
  settle();
  client->close(0, "new code");
  // A second close with another code, which must not replace the first reason on either end.
  client->close(3, "ignored");
  const RelayClose why{0, "new code"};
  EXPECT_EQ(run(client->closed()), why);
  EXPECT_EQ(run(server->closed()), why);
  EXPECT_EQ(run(server->closed()).text(), "application closed (0): new code");
  auto a = wait(accepting);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), why);
  auto d = wait(reading);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), why);
  auto w = run((*send)->write_all(pattern(4)));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "connection lost: application closed (0): new code");
  auto o = run(client->open_uni());
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().chain(), "application closed (0): new code");
  auto dg = client->send_datagram(pattern(4));
  ASSERT_FALSE(dg);
  EXPECT_EQ(dg.error().text(), "connection lost: application closed (0): new code");
  EXPECT_EQ(client->datagram_room(), 0u);
  run(client->datagram_room_freed());  // completes at once on an ended link
}

using testing::FakeQuic;

// Only the io context of the fixture is used here; the connection under test is built on the fake
// transport.
TEST_F(RelayConnWssTest, QuicFormGoesThroughItsTransport) {
  auto [a, b] = testing::make_fake_conn_pair(io.get_executor());
  auto quic = std::make_shared<FakeQuic>(a, io.get_executor());
  RelayConn conn(quic);
  EXPECT_FALSE(conn.via_wss());
  auto control = run(conn.open_control());
  ASSERT_TRUE(control);
  ASSERT_TRUE(run(control->send->write_all(pattern(5))));
  ASSERT_TRUE(quic->relay.recv);
  Bytes written(5);
  ASSERT_TRUE(run(quic->relay.recv->read_exact(written)));
  EXPECT_EQ(written, pattern(5));

  auto send = run(conn.open_uni());
  ASSERT_TRUE(send);
  ASSERT_TRUE(run((*send)->write_chunk(pattern(70000))));
  ASSERT_TRUE((*send)->finish());
  auto recv = run(b->accept_uni());
  ASSERT_TRUE(recv);
  auto got = run(read_to_end(**recv));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, pattern(70000));

  // Not a multiple of 1200, so this answer can't have come from the WebSocket slot arithmetic.
  a->set_datagram_room(4321);
  EXPECT_EQ(conn.datagram_room(), 4321u);
  ASSERT_TRUE(conn.send_datagram(pattern(3)));
  EXPECT_EQ(a->sent_datagrams().size(), 1u);

  conn.close(0, "new code");
  EXPECT_EQ(run(conn.closed()).text(), "application closed (0): new code");
}

}  // namespace
}  // namespace corvane::link::relay
