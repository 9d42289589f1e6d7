#include "link/quic/conn.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <numeric>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/notifier.h"
#include "link/quic/udp.h"
#include "link/trust.h"
#include "link/ws/tls.h"

namespace corvane::link::quic {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;

const ws::SelfSignedCert& test_cert() {
  static const ws::SelfSignedCert cert = [] {
    auto c = ws::make_self_signed_cert({"localhost", "127.0.0.1"});
    if (!c) throw std::runtime_error(c.error().chain());
    return *c;
  }();
  return cert;
}

// Keeps a coroutine lambda (and so its captures) alive while it runs.
template <class F>
awaitable<void> task(F f) {
  co_await f();
}

Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return b;
}

class QuicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Endpoint::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                            Clock::system());
    ASSERT_TRUE(s) << s.error().chain();
    server = std::move(*s);
    ServerConfig sc;
    sc.cert_pem = test_cert().cert_pem;
    sc.key_pem = test_cert().key_pem;
    configure(sc);
    auto l = server.listen(sc);
    ASSERT_TRUE(l) << l.error().chain();
    auto c = Endpoint::for_target(io.get_executor(), server_addr(), Clock::system());
    ASSERT_TRUE(c) << c.error().chain();
    client = std::move(*c);
  }

  virtual void configure(ServerConfig&) {}

  udp::endpoint server_addr() const {
    return {asio::ip::make_address("127.0.0.1"), server.local_endpoint().port()};
  }

  // Runs the tasks together until all have ended; a hang fails the test
  // after 30 s of real time instead of blocking the suite.
  void run(std::vector<awaitable<void>> tasks) {
    std::size_t left = tasks.size();
    std::exception_ptr failure;
    for (auto& t : tasks) {
      asio::co_spawn(io, std::move(t), [&](std::exception_ptr e) {
        if (e && !failure) failure = e;
        --left;
      });
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (left > 0) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(50));
      if (std::chrono::steady_clock::now() > give_up) {
        FAIL() << "tasks did not complete";
      }
    }
    if (failure) std::rethrow_exception(failure);
  }
  void run(awaitable<void> task) {
    std::vector<awaitable<void>> v;
    v.push_back(std::move(task));
    run(std::move(v));
  }

  // A connected pair.
  std::pair<QuicConn, QuicConn> connect_pair(std::optional<RelayCertVerifier> check = {}) {
    QuicConn c, s;
    std::vector<awaitable<void>> tasks;
    tasks.push_back(task([&]() -> awaitable<void> {
      auto r = co_await client.connect(server_addr(), relay_client_config("localhost", check));
      if (!r) throw std::runtime_error(r.error().chain());
      c = std::move(*r);
    }));
    tasks.push_back(task([&]() -> awaitable<void> {
      auto r = co_await server.accept();
      if (!r) throw std::runtime_error(r.error().chain());
      s = std::move(*r);
    }));
    run(std::move(tasks));
    return {std::move(c), std::move(s)};
  }

  asio::io_context io;
  Endpoint server;
  Endpoint client;
};

TEST_F(QuicTest, HandshakeAgreesOnTheProtocolAndReportsTheCertificate) {
  auto [c, s] = connect_pair();
  ASSERT_TRUE(c);
  ASSERT_TRUE(s);
  EXPECT_EQ(c.alpn(), "corvane/1");
  EXPECT_EQ(s.alpn(), "corvane/1");
  ASSERT_TRUE(c.peer_fingerprint());
  EXPECT_EQ(*c.peer_fingerprint(), test_cert().fingerprint);
  EXPECT_FALSE(c.close_reason());
  EXPECT_GE(c.path_mtu(), 1200u);
}

TEST_F(QuicTest, PinnedFingerprintThatMatchesConnects) {
  auto slot = std::make_shared<ServerCertSlot>();
  auto [c, s] = connect_pair(RelayCertVerifier(RelayTrust::pinned(test_cert().fingerprint), slot));
  EXPECT_TRUE(c);
  EXPECT_EQ(slot->fingerprint(), std::optional<Fingerprint>(test_cert().fingerprint));
  EXPECT_FALSE(slot->mismatch);
}

TEST_F(QuicTest, RememberModeAcceptsAnyCertificateAndRecordsIt) {
  auto slot = std::make_shared<ServerCertSlot>();
  auto [c, s] = connect_pair(RelayCertVerifier(RelayTrust::remember(), slot));
  EXPECT_TRUE(c);
  EXPECT_EQ(slot->fingerprint(), std::optional<Fingerprint>(test_cert().fingerprint));
  EXPECT_EQ(c.peer_fingerprint(), std::optional<Fingerprint>(test_cert().fingerprint));
}

TEST_F(QuicTest, FingerprintMismatchFailsTheConnectAndSaysSo) {
  auto slot = std::make_shared<ServerCertSlot>();
  Fingerprint other{};
  other[0] = 1;
  run(task([&]() -> awaitable<void> {
    auto r = co_await client.connect(
        server_addr(), relay_client_config("localhost", RelayCertVerifier(RelayTrust::pinned(other), slot)));
    EXPECT_FALSE(r);
    if (r) co_return;
    EXPECT_EQ(r.error().chain(),
              fmt::format("can't connect to 127.0.0.1:{}: server certificate fingerprint mismatch",
                          server_addr().port()));
    const auto* m = r.error().find_detail<CertMismatch>();
    EXPECT_NE(m, nullptr);
    if (m != nullptr) {
      EXPECT_EQ(m->seen, test_cert().fingerprint);
    }
  }));
  EXPECT_TRUE(slot->mismatch);
  EXPECT_EQ(slot->fingerprint(), std::optional<Fingerprint>(test_cert().fingerprint));
}

TEST_F(QuicTest, WebPkiRefusesACertificateOutsideTheRoots) {
  auto slot = std::make_shared<ServerCertSlot>();
  run(task([&]() -> awaitable<void> {
    auto r = co_await client.connect(
        server_addr(), relay_client_config("localhost", RelayCertVerifier(RelayTrust::web_pki(), slot)));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().find_detail<CertMismatch>(), nullptr);
    }
  }));
  EXPECT_FALSE(slot->mismatch);
}

TEST_F(QuicTest, WebPkiAcceptsAChainToItsRoots) {
  auto slot = std::make_shared<ServerCertSlot>();
  RelayCertVerifier v(RelayTrust::web_pki(), slot);
  v.set_web_pki_anchors({test_cert().der});
  auto [c, s] = connect_pair(v);
  EXPECT_TRUE(c);
}

TEST_F(QuicTest, WrongProtocolIdentifierIsRefused) {
  run(task([&]() -> awaitable<void> {
    auto cfg = relay_client_config("localhost", std::nullopt);
    cfg.alpn = "other/1";
    auto r = co_await client.connect(server_addr(), cfg);
    EXPECT_FALSE(r);
  }));
}

class StreamSizes : public QuicTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(StreamSizes, UniStreamDeliversEveryByteAndTheEnd) {
  auto [c, s] = connect_pair();
  const Bytes data = pattern(GetParam());
  std::vector<awaitable<void>> tasks;
  tasks.push_back(task([&]() -> awaitable<void> {
    auto st = co_await c.open_uni();
    EXPECT_TRUE(st);
    if (!st) co_return;
    EXPECT_TRUE(co_await st->write_all(data));
    EXPECT_TRUE(st->finish());
    EXPECT_FALSE(st->finish());  // a second finish is refused
  }));
  tasks.push_back(task([&]() -> awaitable<void> {
    auto r = co_await s.accept_uni();
    EXPECT_TRUE(r);
    if (!r) co_return;
    auto got = co_await r->read_to_end(1 << 23);
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(*got, data);
    }
  }));
  run(std::move(tasks));
}

INSTANTIATE_TEST_SUITE_P(Sizes, StreamSizes, ::testing::Values(0u, 1u, 65536u, 131073u, 3000000u));

// Reading in chunks hands received blocks over whole where it can and
// copies the rest: either way every byte arrives once, in order, in pieces
// no larger than asked for, and the end is an empty chunk.
class ChunkSizes : public QuicTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ChunkSizes, ReadChunkDeliversEveryByteInPiecesOfAtMostTheLimit) {
  auto [c, s] = connect_pair();
  const std::size_t max = GetParam();
  const Bytes data = pattern(1000000);
  std::vector<awaitable<void>> tasks;
  tasks.push_back(task([&]() -> awaitable<void> {
    auto st = co_await c.open_uni();
    EXPECT_TRUE(st);
    if (!st) co_return;
    EXPECT_TRUE(co_await st->write_all(data));
    EXPECT_TRUE(st->finish());
  }));
  tasks.push_back(task([&]() -> awaitable<void> {
    auto r = co_await s.accept_uni();
    EXPECT_TRUE(r);
    if (!r) co_return;
    Bytes got;
    for (;;) {
      auto piece = co_await r->read_chunk(max);
      if (!piece) {
        ADD_FAILURE() << piece.error().text();
        co_return;
      }
      if (piece->empty()) break;
      EXPECT_LE(piece->size(), max);
      got.insert(got.end(), piece->begin(), piece->end());
    }
    EXPECT_EQ(got, data);
    auto after = co_await r->read_chunk(max);
    EXPECT_TRUE(after && after->empty());
  }));
  run(std::move(tasks));
}

INSTANTIATE_TEST_SUITE_P(Limits, ChunkSizes, ::testing::Values(7u, 1000u, 8192u, 65536u));

TEST_F(QuicTest, BidiStreamEchoesBothWays) {
  auto [c, s] = connect_pair();
  const Bytes ask = pattern(70000, 3);
  std::vector<awaitable<void>> tasks;
  tasks.push_back(task([&]() -> awaitable<void> {
    auto pair = co_await c.open_bidi();
    EXPECT_TRUE(pair);
    if (!pair) co_return;
    auto& [send, recv] = *pair;
    EXPECT_TRUE(co_await send.write_chunk(ask));
    EXPECT_TRUE(send.finish());
    auto back = co_await recv.read_to_end(1 << 20);
    EXPECT_TRUE(back);
    if (back) {
      EXPECT_EQ(*back, ask);
    }
  }));
  tasks.push_back(task([&]() -> awaitable<void> {
    auto pair = co_await s.accept_bidi();
    EXPECT_TRUE(pair);
    if (!pair) co_return;
    auto& [send, recv] = *pair;
    auto got = co_await recv.read_to_end(1 << 20);
    EXPECT_TRUE(got);
    if (!got) co_return;
    EXPECT_TRUE(co_await send.write_chunk(*got));
    EXPECT_TRUE(send.finish());
  }));
  run(std::move(tasks));
}

TEST_F(QuicTest, ThousandsOfSequentialUniStreamsOutliveTheStreamLimit) {
  auto [c, s] = connect_pair();
  const int kStreams = std::getenv("QUIC_STREAMS") ? std::atoi(std::getenv("QUIC_STREAMS")) : 3000;
  int received = 0;
  std::vector<awaitable<void>> tasks;
  tasks.push_back(task([&]() -> awaitable<void> {
    for (int i = 0; i < kStreams; ++i) {
      auto st = co_await c.open_uni();
      if (!st) {
        ADD_FAILURE() << st.error().chain();
        co_return;
      }
      Bytes b(4);
      for (int k = 0; k < 4; ++k) b[k] = static_cast<std::uint8_t>(i >> (8 * k));
      if (!co_await st->write_chunk(std::move(b))) ADD_FAILURE();
      // Dropping the half finishes it.
    }
  }));
  tasks.push_back(task([&]() -> awaitable<void> {
    for (int i = 0; i < kStreams; ++i) {
      auto r = co_await s.accept_uni();
      if (!r) {
        ADD_FAILURE() << r.error().text();
        co_return;
      }
      auto got = co_await r->read_to_end(16);
      if (!got || got->size() != 4) {
        ADD_FAILURE() << "stream " << i;
        co_return;
      }
      const int n = (*got)[0] | ((*got)[1] << 8) | ((*got)[2] << 16) | ((*got)[3] << 24);
      EXPECT_EQ(n, i);
      ++received;
    }
  }));
  run(std::move(tasks));
  EXPECT_EQ(received, kStreams);
}

TEST_F(QuicTest, ResetCodeReachesTheReaderAfterTheBytesBeforeIt) {
  auto [c, s] = connect_pair();
  std::vector<awaitable<void>> tasks;
  tasks.push_back(task([&]() -> awaitable<void> {
    auto st = co_await c.open_uni();
    EXPECT_TRUE(st);
    if (!st) co_return;
    EXPECT_TRUE(co_await st->write_all(pattern(10)));
    // Let the bytes go out before the reset.
    co_await Clock::system().sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(st->reset(7));
    auto again = st->reset(7);
    EXPECT_FALSE(again);
    if (!again) {
      EXPECT_EQ(again.error(), StreamWriteError::closed_stream());
    }
    auto w = co_await st->write_all(pattern(3));
    EXPECT_FALSE(w);
  }));
  tasks.push_back(task([&]() -> awaitable<void> {
    auto r = co_await s.accept_uni();
    EXPECT_TRUE(r);
    if (!r) co_return;
    std::array<std::uint8_t, 64> buf;
    std::size_t total = 0;
    for (;;) {
      auto n = co_await r->read_some(buf);
      if (!n) {
        EXPECT_EQ(n.error(), StreamError::reset(7));
        EXPECT_EQ(n.error().text(), "stream reset by peer (code 7)");
        break;
      }
      if (*n == 0) {
        ADD_FAILURE() << "the stream ended instead of being reset";
        break;
      }
      total += *n;
    }
    EXPECT_LE(total, 10u);
    auto again = co_await r->read_some(buf);
    EXPECT_FALSE(again);
    if (!again) {
      EXPECT_EQ(again.error(), StreamError::reset(7));
    }
  }));
  run(std::move(tasks));
}

TEST_F(QuicTest, StopSendingCodeReachesTheWriter) {
  auto [c, s] = connect_pair();
  std::vector<awaitable<void>> tasks;
  tasks.push_back(task([&]() -> awaitable<void> {
    auto st = co_await c.open_uni();
    EXPECT_TRUE(st);
    if (!st) co_return;
    EXPECT_TRUE(co_await st->write_all(pattern(5)));
    auto code = co_await st->stopped();
    EXPECT_EQ(code, std::optional<std::uint64_t>(5));
    auto w = co_await st->write_all(pattern(5));
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_EQ(w.error(), StreamWriteError::stopped(5));
      EXPECT_EQ(w.error().text(), "stream stopped by peer (code 5)");
    }
  }));
  tasks.push_back(task([&]() -> awaitable<void> {
    auto r = co_await s.accept_uni();
    EXPECT_TRUE(r);
    if (!r) co_return;
    std::array<std::uint8_t, 5> buf;
    EXPECT_TRUE(co_await r->read_exact(buf));
    r->stop(5);
  }));
  run(std::move(tasks));
}

TEST_F(QuicTest, CodesAbove32BitsSaturate) {
  auto [c, s] = connect_pair();
  // A stream reset before any of its bytes arrived never reaches the peer's
  // accept, so the reset waits until the reader has its first byte.
  Notifier first_byte_read(io.get_executor());
  std::vector<awaitable<void>> tasks;
  tasks.push_back(task([&]() -> awaitable<void> {
    auto a = co_await c.open_uni();
    EXPECT_TRUE(a);
    if (!a) co_return;
    EXPECT_TRUE(co_await a->write_all(pattern(1)));
    co_await first_byte_read.wait();
    EXPECT_TRUE(a->reset(std::uint64_t{1} << 40));
    auto b = co_await c.open_uni();
    EXPECT_TRUE(b);
    if (!b) co_return;
    EXPECT_TRUE(co_await b->write_all(pattern(1)));
    auto code = co_await b->stopped();
    EXPECT_EQ(code, std::optional<std::uint64_t>(std::uint64_t{1} << 40));
    auto w = co_await b->write_all(pattern(1));
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_EQ(w.error(), StreamWriteError::stopped(4294967295u));
    }
  }));
  tasks.push_back(task([&]() -> awaitable<void> {
    auto a = co_await s.accept_uni();
    EXPECT_TRUE(a);
    if (!a) co_return;
    std::array<std::uint8_t, 1> one;
    EXPECT_TRUE(co_await a->read_exact(one));
    first_byte_read.notify();
    auto rest = co_await a->read_to_end(16);
    EXPECT_FALSE(rest);
    if (!rest) {
      EXPECT_EQ(rest.error(), StreamError::reset(4294967295u));
    }
    auto b = co_await s.accept_uni();
    EXPECT_TRUE(b);
    if (!b) co_return;
    EXPECT_TRUE(co_await b->read_exact(one));
    b->stop(std::uint64_t{1} << 40);
  }));
  run(std::move(tasks));
}

TEST_F(QuicTest, ReadExactBeyondTheEndIsClosedStream) {
  auto [c, s] = connect_pair();
  std::vector<awaitable<void>> tasks;
  tasks.push_back(task([&]() -> awaitable<void> {
    auto st = co_await c.open_uni();
    EXPECT_TRUE(st);
    if (!st) co_return;
    EXPECT_TRUE(co_await st->write_all(pattern(4)));
    EXPECT_TRUE(st->finish());
  }));
  tasks.push_back(task([&]() -> awaitable<void> {
    auto r = co_await s.accept_uni();
    EXPECT_TRUE(r);
    if (!r) co_return;
    std::array<std::uint8_t, 9> buf;
    auto e = co_await r->read_exact(buf);
    EXPECT_FALSE(e);
    if (!e) {
      EXPECT_EQ(e.error(), StreamError::closed_stream());
    }
  }));
  run(std::move(tasks));
}

TEST_F(QuicTest, HigherPriorityStreamIsSentFirst) {
  auto [c, s] = connect_pair();
  std::vector<int> order;
  std::vector<awaitable<void>> tasks;
  tasks.push_back(task([&]() -> awaitable<void> {
    // Both are buffered before the connection gets to send either.
    auto low = co_await c.open_uni();
    auto high = co_await c.open_uni();
    EXPECT_TRUE(low && high);
    if (!low || !high) co_return;
    EXPECT_TRUE(low->set_priority(0));
    EXPECT_TRUE(high->set_priority(10));
    Bytes lb = pattern(400000, 1);
    lb[0] = 0;
    Bytes hb = pattern(400000, 2);
    hb[0] = 1;
    EXPECT_TRUE(co_await low->write_chunk(std::move(lb)));
    EXPECT_TRUE(co_await high->write_chunk(std::move(hb)));
    EXPECT_TRUE(low->finish());
    EXPECT_TRUE(high->finish());
  }));
  tasks.push_back(task([&]() -> awaitable<void> {
    auto a = co_await s.accept_uni();
    auto b = co_await s.accept_uni();
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    // Whichever stream completes first was sent first.
    auto read = [&](QuicRecvStream& r) -> awaitable<void> {
      auto got = co_await r.read_to_end(1 << 20);
      EXPECT_TRUE(got);
      if (got) order.push_back((*got)[0]);
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (read(*a) && read(*b));
  }));
  run(std::move(tasks));
  EXPECT_EQ(order, (std::vector<int>{1, 0}));
}

// Streams of one priority take turns of a quarter mebibyte: a frame-sized
// stream leaves whole before the next one starts, and a long stream yields
// after its turn.
TEST_F(QuicTest, StreamsOfOnePriorityTakeTurnsOfAQuarterMebibyte) {
  auto [c, s] = connect_pair();
  std::vector<int> completed;
  std::size_t second_had_when_first_ended = 0;
  std::size_t second_got = 0;
  std::vector<awaitable<void>> tasks;
  tasks.push_back(task([&]() -> awaitable<void> {
    // All four are buffered before the connection gets to send any: two
    // frames, then a long stream, then one more frame.
    const std::array<std::size_t, 4> sizes{128 * 1024, 128 * 1024, 2 * 1024 * 1024, 64 * 1024};
    std::vector<QuicSendStream> out;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto o = co_await c.open_uni();
      EXPECT_TRUE(o);
      if (!o) co_return;
      Bytes b = pattern(sizes[i], static_cast<std::uint8_t>(i));
      b[0] = static_cast<std::uint8_t>(i);
      EXPECT_TRUE(co_await o->write_chunk(std::move(b)));
      EXPECT_TRUE(o->finish());
      out.push_back(std::move(*o));
    }
  }));
  tasks.push_back(task([&]() -> awaitable<void> {
    std::vector<QuicRecvStream> in;
    for (int i = 0; i < 4; ++i) {
      auto r = co_await s.accept_uni();
      EXPECT_TRUE(r);
      if (!r) co_return;
      in.push_back(std::move(*r));
    }
    auto whole = [&](QuicRecvStream& r) -> awaitable<void> {
      auto got = co_await r.read_to_end(4 << 20);
      EXPECT_TRUE(got);
      if (!got) co_return;
      if ((*got)[0] == 0) second_had_when_first_ended = second_got;
      completed.push_back((*got)[0]);
    };
    auto counted = [&](QuicRecvStream& r) -> awaitable<void> {
      Bytes buf(4096);
      for (;;) {
        auto n = co_await r.read_some(buf);
        if (!n || *n == 0) break;
        second_got += *n;
      }
      completed.push_back(1);
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (whole(in[0]) && counted(in[1]) && whole(in[2]) && whole(in[3]));
  }));
  run(std::move(tasks));
  EXPECT_EQ(completed, (std::vector<int>{0, 1, 3, 2}));
  // At most what one packet carries beside the first frame's end.
  EXPECT_LT(second_had_when_first_ended, 2000u);
}

TEST_F(QuicTest, DatagramsTravelAndReportRoomAndSize) {
  auto [c, s] = connect_pair();
  EXPECT_EQ(c.datagram_room(), 16384u - 32u);
  const std::size_t max = c.max_datagram_size();
  EXPECT_GE(max, 1100u);
  auto big = c.send_datagram(Bytes(max + 1));
  EXPECT_FALSE(big);
  if (!big) {
    EXPECT_EQ(big.error(), DatagramSendError::too_large());
    EXPECT_EQ(big.error().text(), "datagram too large");
  }
  std::vector<awaitable<void>> tasks;
  tasks.push_back(task([&]() -> awaitable<void> {
    EXPECT_TRUE(c.send_datagram(pattern(5)));
    EXPECT_TRUE(co_await c.send_datagram_wait(pattern(max)));
    co_return;
  }));
  tasks.push_back(task([&]() -> awaitable<void> {
    auto a = co_await s.read_datagram();
    auto b = co_await s.read_datagram();
    EXPECT_TRUE(a && b);
    if (a && b) {
      // Datagrams may be reordered; both arrive on loopback.
      std::vector<std::size_t> sizes{a->size(), b->size()};
      std::sort(sizes.begin(), sizes.end());
      EXPECT_EQ(sizes, (std::vector<std::size_t>{5, max}));
    }
  }));
  run(std::move(tasks));
}

TEST_F(QuicTest, FullDatagramBufferDropsWithoutWaitingAndWaitingSendWaits) {
  auto [c, s] = connect_pair();
  // Filled before the connection gets to send: 16 of 1000 bytes fit.
  int accepted = 0;
  for (int i = 0; i < 40; ++i) {
    if (c.send_datagram(pattern(1000))) ++accepted;
  }
  EXPECT_EQ(accepted, 40);  // drops still succeed
  EXPECT_LT(c.datagram_room(), 1000u);
  int got = 0;
  std::vector<awaitable<void>> tasks;
  tasks.push_back(task([&]() -> awaitable<void> {
    while (c.datagram_room() < 1000) co_await c.datagram_room_freed();
    EXPECT_GE(c.datagram_room(), 1000u);
    EXPECT_TRUE(co_await c.send_datagram_wait(pattern(7)));
  }));
  tasks.push_back(task([&]() -> awaitable<void> {
    for (;;) {
      auto d = co_await s.read_datagram();
      if (!d) co_return;
      ++got;
      if (d->size() == 7) break;
    }
  }));
  run(std::move(tasks));
  EXPECT_EQ(got, 17);  // 16 kept, 24 dropped, then the waited one
  EXPECT_EQ(c.datagram_counts().dropped_unsent, 24u);
  EXPECT_EQ(s.datagram_counts().received, 17u);
  EXPECT_EQ(s.datagram_counts().dropped_unread, 0u);
}

// A peer that stops reading one stream holds that stream's bytes in the
// sender's window; the writer of another stream must not wait behind them.
TEST_F(QuicTest, AStreamThePeerDoesNotReadLeavesRoomForTheOthers) {
  auto [c, s] = connect_pair();
  bool other_arrived = false;
  std::vector<awaitable<void>> tasks;
  tasks.push_back(task([&]() -> awaitable<void> {
    auto stuck = co_await c.open_uni();
    EXPECT_TRUE(stuck);
    if (!stuck) co_return;
    // Writes until it has to wait, and again whenever room frees, as a bulk
    // sender does; the connection ends it.
    for (;;) {
      if (!co_await stuck->write_chunk(Bytes(1 << 20))) co_return;
    }
  }));
  tasks.push_back(task([&]() -> awaitable<void> {
    auto other = co_await c.open_uni();
    EXPECT_TRUE(other);
    if (!other) co_return;
    EXPECT_TRUE(co_await other->write_all(pattern(100)));
    EXPECT_TRUE(other->finish());
  }));
  tasks.push_back(task([&]() -> awaitable<void> {
    // The stuck stream (opened first, so the lower id) is never read.
    auto a = co_await s.accept_uni();
    auto b = co_await s.accept_uni();
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    auto& r = a->id() > b->id() ? *a : *b;
    auto got = co_await r.read_to_end(1000);
    EXPECT_TRUE(got && *got == pattern(100));
    other_arrived = true;
    c.close(0, "");
  }));
  run(std::move(tasks));
  EXPECT_TRUE(other_arrived);
}

// A server that forwards what it reads (the relay), with small windows so
// that a test fills them quickly: 8 MiB for the connection, 4 MiB at most a
// stream, 64 KiB for a new stream.
class QuicForwarderTest : public QuicTest {
 protected:
  static constexpr std::uint64_t kMiB = 1 << 20;
  static constexpr std::uint64_t kConnectionWindow = 8 * kMiB;
  static constexpr std::uint64_t kStreamStart = 64 * 1024;
  void configure(ServerConfig& sc) override {
    sc.transport.forwarder = true;
    sc.transport.receive_window = kConnectionWindow;
    sc.transport.stream_receive_window = 4 * kMiB;
    sc.transport.forwarder_stream_start = kStreamStart;
  }

  // Runs the context until `done()` holds, checking after every handler; a
  // hang fails the test after 30 s of real time.
  template <class Pred>
  void run_until(Pred done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(50));
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("condition not reached");
    }
  }
};

// Sixteen streams the forwarder read for a while (1 MiB each) and then
// stopped reading, as when their onward paths stall, each written until it
// must wait. Their windows grew while they were read, but only as far as the
// connection's window, so together they hold at most 8 MiB (plus 64 KiB a
// stream); and since the connection's window comes back as bytes arrive, a
// stream of lower priority, which goes out only when none of theirs can,
// still gets through. Given back only as bytes are read, the connection's
// window would be theirs; grown without a bound, their windows would hold
// 16 MiB and more.
TEST_F(QuicForwarderTest, StalledStreamsHoldTheConnectionsWindowAtMostAndLeaveRoomForOthers) {
  constexpr int kStuck = 16;
  constexpr std::uint64_t kReadFirst = kMiB;
  auto [c, s] = connect_pair();
  int reads_done = 0;
  bool other_arrived = false;
  std::uint64_t unread_when_other_arrived = 0;
  std::exception_ptr failure;
  int running = 0;
  auto spawn = [&](awaitable<void> a) {
    ++running;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) {
      if (e && !failure) failure = e;
      --running;
    });
  };
  for (int i = 0; i < kStuck; ++i) {
    spawn(task([&]() -> awaitable<void> {
      auto stuck = co_await c.open_uni();
      EXPECT_TRUE(stuck);
      if (!stuck) co_return;
      EXPECT_TRUE(stuck->set_priority(1));
      // Until the connection ends.
      for (;;) {
        if (!co_await stuck->write_chunk(Bytes(kMiB))) co_return;
      }
    }));
  }
  std::vector<QuicRecvStream> held;
  spawn(task([&]() -> awaitable<void> {
    for (int i = 0; i < kStuck; ++i) {
      auto in = co_await s.accept_uni();
      EXPECT_TRUE(in);
      if (!in) co_return;
      held.push_back(std::move(*in));
    }
    Bytes first(kReadFirst);
    for (auto& in : held) {
      EXPECT_TRUE(co_await in.read_exact(first));
      ++reads_done;
    }
  }));
  run_until([&] { return failure || reads_done == kStuck; });
  if (failure) std::rethrow_exception(failure);

  spawn(task([&]() -> awaitable<void> {
    auto other = co_await c.open_uni();
    EXPECT_TRUE(other);
    if (!other) co_return;
    EXPECT_TRUE(other->set_priority(0));
    EXPECT_TRUE(co_await other->write_all(pattern(100)));
    EXPECT_TRUE(other->finish());
  }));
  spawn(task([&]() -> awaitable<void> {
    auto in = co_await s.accept_uni();
    EXPECT_TRUE(in);
    if (!in) co_return;
    auto got = co_await in->read_to_end(1000);
    EXPECT_TRUE(got && *got == pattern(100));
    unread_when_other_arrived = s.unread_bytes();
    other_arrived = true;
  }));
  run_until([&] { return failure || other_arrived; });
  if (failure) std::rethrow_exception(failure);
  EXPECT_GE(unread_when_other_arrived, kConnectionWindow / 2);
  EXPECT_LE(unread_when_other_arrived, kConnectionWindow + (kStuck + 1) * kStreamStart);
  c.close(0, "");
  held.clear();
  run_until([&] { return running == 0; });
}

TEST_F(QuicTest, ApplicationCloseReachesThePeerWithCodeAndReason) {
  auto [c, s] = connect_pair();
  std::vector<awaitable<void>> tasks;
  tasks.push_back(task([&]() -> awaitable<void> {
    auto why = co_await c.closed();
    EXPECT_EQ(why, (RelayClose{0, "new code"}));
    EXPECT_EQ(why.text(), "application closed (0): new code");
    auto o = co_await c.open_uni();
    EXPECT_FALSE(o);
    auto a = co_await c.accept_uni();
    EXPECT_FALSE(a);
    if (!a) {
      EXPECT_EQ(a.error(), why);
    }
    auto d = c.send_datagram(pattern(3));
    EXPECT_FALSE(d);
    if (!d) {
      EXPECT_EQ(d.error(), DatagramSendError::connection_lost("application closed (0): new code"));
    }
  }));
  tasks.push_back(task([&]() -> awaitable<void> {
    s.close(0, "new code");
    auto why = co_await s.closed();
    EXPECT_EQ(why, (RelayClose{0, "new code"}));
  }));
  run(std::move(tasks));
}

TEST_F(QuicTest, CloseWakesAWaitingReaderAndWriterGetsConnectionLost) {
  auto [c, s] = connect_pair();
  std::vector<awaitable<void>> tasks;
  tasks.push_back(task([&]() -> awaitable<void> {
    auto st = co_await c.open_uni();
    EXPECT_TRUE(st);
    if (!st) co_return;
    EXPECT_TRUE(co_await st->write_all(pattern(3)));
    co_await c.closed();
    auto w = co_await st->write_all(pattern(3));
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_EQ(w.error(), StreamWriteError::connection_lost("application closed (9): bye"));
    }
  }));
  tasks.push_back(task([&]() -> awaitable<void> {
    auto r = co_await s.accept_uni();
    EXPECT_TRUE(r);
    if (!r) co_return;
    std::array<std::uint8_t, 3> buf;
    EXPECT_TRUE(co_await r->read_exact(buf));
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> awaitable<void> {
      co_await Clock::system().sleep_for(std::chrono::milliseconds(20));
      c.close(9, "bye");
    }, asio::detached);
    auto n = co_await r->read_some(buf);
    EXPECT_FALSE(n);
    if (!n) {
      EXPECT_EQ(n.error(), StreamError::connection_lost("application closed (9): bye"));
    }
  }));
  run(std::move(tasks));
}

TEST_F(QuicTest, DroppingEveryHandleClosesTheConnection) {
  auto pair = connect_pair();
  QuicConn s = std::move(pair.second);
  pair.first = QuicConn();
  run(task([&]() -> awaitable<void> {
    auto why = co_await s.closed();
    EXPECT_EQ(why.code, std::optional<std::uint32_t>(0));
  }));
}

TEST_F(QuicTest, ClientRefusesBidiStreamsFromTheServer) {
  auto [c, s] = connect_pair();
  run(task([&]() -> awaitable<void> {
    // The relay settings let the server open no bidirectional stream, so the
    // open waits for credit that never comes.
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (s.open_bidi() || Clock::system().sleep_for(std::chrono::milliseconds(200)));
    EXPECT_EQ(r.index(), 1u);
  }));
}

// Both sides on a manual clock: nothing happens until it moves, and ten
// seconds of silence end the connection as "timed out".
TEST(QuicIdle, SilenceBeyondTheIdleLimitEndsTheConnection) {
  asio::io_context io;
  ManualClock clock;
  auto server = Endpoint::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, clock);
  ASSERT_TRUE(server) << server.error().chain();
  ServerConfig sc;
  sc.cert_pem = test_cert().cert_pem;
  sc.key_pem = test_cert().key_pem;
  sc.transport.keep_alive = std::chrono::milliseconds(0);
  ASSERT_TRUE(server->listen(sc));
  const udp::endpoint addr{asio::ip::make_address("127.0.0.1"), server->local_endpoint().port()};
  auto client = Endpoint::for_target(io.get_executor(), addr, clock);
  ASSERT_TRUE(client);
  QuicConn c, s;
  bool done = false;
  asio::co_spawn(io, task([&]() -> awaitable<void> {
    auto cfg = relay_client_config("localhost", std::nullopt);
    cfg.transport.keep_alive = std::chrono::milliseconds(0);
    auto r = co_await client->connect(addr, cfg);
    EXPECT_TRUE(r);
    if (r) c = std::move(*r);
  }), asio::detached);
  asio::co_spawn(io, task([&]() -> awaitable<void> {
    auto r = co_await server->accept();
    EXPECT_TRUE(r);
    if (r) s = std::move(*r);
  }), asio::detached);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(c && s) && std::chrono::steady_clock::now() < give_up) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(c && s);
  RelayClose seen;
  asio::co_spawn(io, task([&]() -> awaitable<void> {
    seen = co_await c.closed();
    done = true;
  }), asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(done);
  clock.advance(std::chrono::seconds(11));
  while (!done && std::chrono::steady_clock::now() < give_up) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(seen, (RelayClose{std::nullopt, "timed out"}));
}

// Tearing the context down while connections are still in their closing
// period, or while a server connection waits to be accepted, releases the
// connections, their endpoints and sockets at once (a leak would fail the
// binary under the leak checker).
enum class LeftOpen {
  ClientClosed,
  ServerClosed,
  EveryHandleDropped,
  NeverAccepted,
  // Not accepted, and the server endpoint's handle is still held by a task
  // the context destroys.
  NeverAcceptedEndpointHeld,
};

class QuicTeardown : public ::testing::TestWithParam<LeftOpen> {};

TEST_P(QuicTeardown, DestroyingTheContextReleasesClosingAndUnacceptedConnections) {
  // The clock never moves, so no closing period ever runs out on its own.
  ManualClock clock;
  auto io = std::make_unique<asio::io_context>();
  auto server = Endpoint::bind(io->get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, clock);
  ASSERT_TRUE(server) << server.error().chain();
  ServerConfig sc;
  sc.cert_pem = test_cert().cert_pem;
  sc.key_pem = test_cert().key_pem;
  ASSERT_TRUE(server->listen(sc));
  const udp::endpoint addr{asio::ip::make_address("127.0.0.1"), server->local_endpoint().port()};
  auto client = Endpoint::for_target(io->get_executor(), addr, clock);
  ASSERT_TRUE(client);
  const bool accept =
      GetParam() != LeftOpen::NeverAccepted && GetParam() != LeftOpen::NeverAcceptedEndpointHeld;
  QuicConn c, s;
  asio::co_spawn(*io, task([&]() -> awaitable<void> {
    auto r = co_await client->connect(addr, relay_client_config("localhost", std::nullopt));
    EXPECT_TRUE(r);
    if (r) c = std::move(*r);
  }), asio::detached);
  if (accept) {
    asio::co_spawn(*io, task([&]() -> awaitable<void> {
      auto r = co_await server->accept();
      EXPECT_TRUE(r);
      if (r) s = std::move(*r);
    }), asio::detached);
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(c && (s || !accept)) && std::chrono::steady_clock::now() < give_up) {
    io->restart();
    io->run_one_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(c && (s || !accept));
  switch (GetParam()) {
    case LeftOpen::ClientClosed: c.close(7, "bye"); break;
    case LeftOpen::ServerClosed: s.close(7, "bye"); break;
    default: break;
  }
  // Let the close reach the peer, so both sides are closing or draining.
  io->restart();
  io->poll();
  c = QuicConn();
  s = QuicConn();
  io->restart();
  io->poll();
  EXPECT_EQ(client->connection_count(), 1u);  // still in its closing period
  EXPECT_EQ(server->connection_count(), 1u);
  const auto server_local = server->local_endpoint();
  const auto client_local = client->local_endpoint();
  if (GetParam() == LeftOpen::NeverAcceptedEndpointHeld) {
    asio::co_spawn(*io, task([&clock, held = std::move(*server)]() -> awaitable<void> {
      co_await clock.sleep_for(std::chrono::hours(1));
    }), asio::detached);
    io->restart();
    io->poll();
  }
  *server = Endpoint();
  *client = Endpoint();
  io.reset();
  // Both sockets were closed: their addresses can be bound again.
  asio::io_context other;
  for (const auto& local : {server_local, client_local}) {
    const bool dual = local.address().is_v6() && local.address().is_unspecified();
    auto again = bind_udp_socket(other.get_executor(), local, dual);
    EXPECT_TRUE(again) << local << " is still bound: " << again.error().chain();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, QuicTeardown,
                         ::testing::Values(LeftOpen::ClientClosed, LeftOpen::ServerClosed,
                                           LeftOpen::EveryHandleDropped, LeftOpen::NeverAccepted,
                                           LeftOpen::NeverAcceptedEndpointHeld));

// A server connection nobody accepted can never be accepted once the
// endpoint's handle is gone (here replaced by another): it closes with code
// 0, and the peer hears it.
TEST(QuicEndpoint, DroppingTheServerHandleClosesUnacceptedConnections) {
  ManualClock clock;
  asio::io_context io;
  auto server = Endpoint::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, clock);
  ASSERT_TRUE(server) << server.error().chain();
  ServerConfig sc;
  sc.cert_pem = test_cert().cert_pem;
  sc.key_pem = test_cert().key_pem;
  ASSERT_TRUE(server->listen(sc));
  const udp::endpoint addr{asio::ip::make_address("127.0.0.1"), server->local_endpoint().port()};
  auto client = Endpoint::for_target(io.get_executor(), addr, clock);
  ASSERT_TRUE(client);
  QuicConn c;
  asio::co_spawn(io, task([&]() -> awaitable<void> {
    auto r = co_await client->connect(addr, relay_client_config("localhost", std::nullopt));
    EXPECT_TRUE(r);
    if (r) c = std::move(*r);
  }), asio::detached);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!c && std::chrono::steady_clock::now() < give_up) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(c);
  io.restart();
  io.poll();
  EXPECT_FALSE(c.close_reason());
  *server = Endpoint();
  while (!c.close_reason() && std::chrono::steady_clock::now() < give_up) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(c.close_reason());
  EXPECT_EQ(c.close_reason()->code, std::optional<std::uint32_t>(0));
}

// Clients that send an Initial and never answer: the server keeps at most
// `max_half_open` of them and answers the rest with a Retry; a real client
// still gets in at once (through the Retry), and the silent ones are gone
// when their handshake times out.
TEST(QuicServerLimits, HalfOpenHandshakesAreCappedAnsweredWithRetryAndTimedOut) {
  constexpr std::size_t kCap = 4;
  constexpr std::size_t kSilent = 12;
  ManualClock clock;
  asio::io_context io;
  auto server = Endpoint::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, clock);
  ASSERT_TRUE(server) << server.error().chain();
  ServerConfig sc;
  sc.cert_pem = test_cert().cert_pem;
  sc.key_pem = test_cert().key_pem;
  sc.max_half_open = kCap;
  ASSERT_TRUE(server->listen(sc));
  const udp::endpoint addr{asio::ip::make_address("127.0.0.1"), server->local_endpoint().port()};

  // Real Initials, caught on a socket that stands in for the server ...
  udp::socket decoy(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket silent(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  decoy.non_blocking(true);
  silent.non_blocking(true);
  auto starter = Endpoint::for_target(io.get_executor(), decoy.local_endpoint(), clock);
  ASSERT_TRUE(starter);
  for (std::size_t i = 0; i < kSilent; ++i) {
    asio::co_spawn(io, task([&]() -> awaitable<void> {
      (void)co_await starter->connect(decoy.local_endpoint(), relay_client_config("localhost", std::nullopt));
    }), asio::detached);
  }
  io.poll();
  // ... sent on from another socket that reads nothing back.
  std::array<std::uint8_t, 65536> buffer;
  std::size_t initials = 0;
  for (;;) {
    udp::endpoint from;
    boost::system::error_code ec;
    const auto n = decoy.receive_from(asio::buffer(buffer), from, 0, ec);
    if (ec) break;
    silent.send_to(asio::buffer(buffer.data(), n), addr);
    ++initials;
  }
  ASSERT_EQ(initials, kSilent);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto run_until = [&](auto done) {
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(20));
    }
    return done();
  };
  std::size_t retries = 0;
  ASSERT_TRUE(run_until([&] {
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      const auto n = silent.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) break;
      // A long header of type Retry (version 1).
      if (n > 0 && (buffer[0] & 0xF0) == 0xF0) ++retries;
    }
    return retries == kSilent - kCap;
  }));
  EXPECT_EQ(server->connection_count(), kCap);

  auto client = Endpoint::for_target(io.get_executor(), addr, clock);
  ASSERT_TRUE(client);
  QuicConn c, s;
  asio::co_spawn(io, task([&]() -> awaitable<void> {
    auto r = co_await client->connect(addr, relay_client_config("localhost", std::nullopt));
    EXPECT_TRUE(r) << r.error().chain();
    if (r) c = std::move(*r);
  }), asio::detached);
  asio::co_spawn(io, task([&]() -> awaitable<void> {
    auto r = co_await server->accept();
    if (r) s = std::move(*r);
  }), asio::detached);
  ASSERT_TRUE(run_until([&] { return c && s; }));
  EXPECT_EQ(server->connection_count(), kCap + 1);

  clock.advance(sc.handshake_timeout);
  ASSERT_TRUE(run_until([&] { return server->connection_count() == 1; }));
  EXPECT_FALSE(s.close_reason());
}

TEST(QuicUdp, SocketReportsItsBuffersAndWarnsAtMostOnce) {
  log::Capture capture;
  asio::io_context io;
  for (int i = 0; i < 3; ++i) {
    auto s = bind_udp_socket(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, false);
    ASSERT_TRUE(s) << s.error().chain();
  }
  EXPECT_EQ(capture.count("corvane_link::udp", log::Level::debug, "UDP socket buffers"), 3u);
  EXPECT_LE(capture.count("corvane_link::udp", log::Level::warn, "the system capped the UDP socket buffers"), 1u);
}

TEST(QuicUdp, DualStackSocketReachesIpv4) {
  asio::io_context io;
  auto s = create_quic_udp_socket(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 9});
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_NE(s->local_endpoint().port(), 0);
}

}  // namespace
}  // namespace corvane::link::quic
