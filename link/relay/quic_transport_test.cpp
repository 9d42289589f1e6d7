#include "link/relay/quic_transport.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "link/lane_test_support.h"
#include "link/wire.h"
#include "link/ws/test_support.h"

namespace corvane::link::relay {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using ws::testing::test_cert;

Bytes quic_pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 17 + i / 239);
  return b;
}

using corvane::link::testing::read_to_end;

// A relay over real QUIC on loopback (the test certificate), answering one
// client's hello.
class QuicRelayTest : public ws::testing::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    // The manual clock lets closing connections run out their time at the end.
    auto ep = quic::Endpoint::bind(io.get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), clock);
    ASSERT_TRUE(ep) << ep.error().chain();
    server = std::move(*ep);
    quic::ServerConfig config;
    config.cert_pem = test_cert().cert_pem;
    config.key_pem = test_cert().key_pem;
    ASSERT_TRUE(server.listen(std::move(config)));
  }
  void TearDown() override {
    server.close();
    // Closing connections end 3 PTO after their close; until then they hold
    // their endpoints.
    for (int i = 0; i < 8; ++i) {
      clock.advance(std::chrono::seconds(2));
      settle();
    }
    LinkTest::TearDown();
  }

  std::string address() const { return fmt::format("127.0.0.1:{}", server.local_endpoint().port()); }

  struct Side {
    quic::QuicConn conn;
    SendStreamPtr send;
    RecvStreamPtr recv;
    Bytes hello;
  };
  static awaitable<Result<Side>> answer_hello(quic::Endpoint& ep) {
    auto conn = co_await ep.accept();
    if (!conn) co_return fail(conn.error());
    auto pair = co_await conn->accept_bidi();
    if (!pair) co_return fail(pair.error().to_error());
    Side side{*conn, quic_lane_send(std::move(pair->first)), quic_lane_recv(std::move(pair->second)), {}};
    auto hello = co_await read_frame(*side.recv, 65536);
    if (!hello || !*hello) co_return fail("no hello");
    side.hello = std::move(**hello);
    Bytes answer;
    proto::encode_server_hello_frame(answer, proto::ServerHello{10, 4, std::nullopt, 8});
    if (!co_await side.send->write_all(answer)) co_return fail("can't answer");
    co_return side;
  }

  std::shared_ptr<const RelaySettings> settings(ServerTrust trust, std::optional<std::string> fallback = std::nullopt) {
    return std::make_shared<const RelaySettings>(RelaySettings{address(), "PC", "W", std::move(fallback), std::move(trust)});
  }
  ConnectEnv quic_env() {
    ConnectEnv env;
    env.clock = &clock;
    env.quic = quic_relay_connector(clock);
    return env;
  }

  quic::Endpoint server;
};

TEST_F(QuicRelayTest, ConnectsOverQuicAndCarriesStreamsAndDatagrams) {
  auto relay = start(answer_hello(server));
  auto store = std::make_shared<MemoryTrustStore>();
  auto r = run(connect_relay_server(Role::Controller, settings(TrustOnFirstUse{store}), make_cert_mismatch_flag(),
                                    std::nullopt, quic_env()));
  ASSERT_TRUE(r) << r.error().chain();
  auto side = wait(relay);
  ASSERT_TRUE(side) << side.error().chain();
  EXPECT_FALSE(r->via_wss);
  EXPECT_EQ(r->version, 10);
  EXPECT_EQ(r->hello_a, 4u);
  EXPECT_EQ(r->hello_b, 8u);
  EXPECT_EQ(side->hello[0], 0x87);
  EXPECT_EQ(store->remembered(address()), test_cert().fingerprint);

  for (std::size_t size : {std::size_t{0}, std::size_t{65536}, std::size_t{131073}}) {
    auto send = run(r->conn->open_uni());
    ASSERT_TRUE(send) << send.error().chain();
    ASSERT_TRUE(run((*send)->write_chunk(quic_pattern(size))));
    ASSERT_TRUE((*send)->finish());
    auto in = run(side->conn.accept_uni());
    ASSERT_TRUE(in);
    auto lane = quic_lane_recv(std::move(*in));
    auto got = run(read_to_end(*lane));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, quic_pattern(size));
  }
  ASSERT_TRUE(side->conn.send_datagram(quic_pattern(100)));
  auto d = run(r->conn->read_datagram());
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, quic_pattern(100));

  r->conn->close(0, "new code");
  EXPECT_EQ(run(side->conn.closed()).text(), "application closed (0): new code");
}

TEST_F(QuicRelayTest, PinMismatchSetsTheFlagAndSkipsTheFallback) {
  Fingerprint wrong = test_cert().fingerprint;
  wrong[5] ^= 1;
  auto flag = make_cert_mismatch_flag();
  // The fallback would answer; it must not be tried.
  auto accepting = start(listener->accept());
  auto r = run(connect_relay_server(Role::Host, settings(PinnedSha256{wrong}, server_text()), flag, std::nullopt,
                                    quic_env()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(*flag);
  EXPECT_NE(r.error().chain().find(fmt::format("can't connect to {}", address())), std::string::npos)
      << r.error().chain();
  settle();
  EXPECT_NE(accepting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST_F(QuicRelayTest, AttemptReportsTheFingerprintExceptUnderWebPki) {
  const udp::endpoint target = server.local_endpoint();
  auto accepted = start(server.accept());
  auto a = run(connect_quic_attempt(target, "localhost", RelayTrust::pinned(test_cert().fingerprint),
                                    make_cert_mismatch_flag(), clock));
  ASSERT_TRUE(a) << a.error().chain();
  EXPECT_EQ(a->fingerprint, test_cert().fingerprint);
  ASSERT_TRUE(wait(accepted));
  auto flag = make_cert_mismatch_flag();
  auto w = run(connect_quic_attempt(target, "localhost", RelayTrust::web_pki(), flag, clock));
  ASSERT_FALSE(w);  // the test certificate is under no web PKI root
  EXPECT_FALSE(*flag);
}

// ---- one connection used from the threads of a pool

// The far side, on a thread of its own, using the adapter directly: every
// datagram goes back, every stream that reaches its end comes back on a new
// stream.
awaitable<void> echo_stream(quic::QuicConn conn, quic::QuicRecvStream in) {
  auto body = co_await in.read_to_end(std::size_t{1} << 20);
  if (!body) co_return;  // reset by the client
  auto out = co_await conn.open_uni();
  if (!out) co_return;
  if (!co_await out->write_all(*body)) co_return;
  (void)out->finish();
}

awaitable<void> echo_datagrams(quic::QuicConn conn) {
  for (;;) {
    auto d = co_await conn.read_datagram();
    if (!d) co_return;
    (void)conn.send_datagram(*d);
  }
}

awaitable<void> echo_peer(quic::Endpoint& ep) {
  auto conn = co_await ep.accept();
  if (!conn) co_return;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, echo_datagrams(*conn), asio::detached);
  for (;;) {
    auto in = co_await conn->accept_uni();
    if (!in) co_return;
    asio::co_spawn(ex, echo_stream(*conn, std::move(*in)), asio::detached);
  }
}

// A stream's body: who wrote it, and a pattern that follows from that.
Bytes lane_body(std::uint8_t task, std::uint16_t round) {
  const std::size_t size = (std::size_t{round} * 7919 + task * 4099) % 70000;
  Bytes b(8 + size);
  b[0] = task;
  b[1] = static_cast<std::uint8_t>(round >> 8);
  b[2] = static_cast<std::uint8_t>(round);
  for (int i = 0; i < 4; ++i) b[3 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  for (std::size_t i = 0; i < size; ++i) b[8 + i] = static_cast<std::uint8_t>(i * 13 + task + round);
  return b;
}

// Waits for nothing more than a turn of the pool, to race the operation it
// is paired with.
awaitable<void> a_turn() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::steady_clock::now());
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The far side's endpoint on loopback, taking connections with the test
// certificate.
Result<quic::Endpoint> listening_peer(asio::io_context& io) {
  auto ep = quic::Endpoint::bind(io.get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                 Clock::system());
  if (!ep) return ep;
  quic::ServerConfig config;
  config.cert_pem = test_cert().cert_pem;
  config.key_pem = test_cert().key_pem;
  if (auto l = ep->listen(std::move(config)); !l) return fail(std::move(l.error()));
  return ep;
}

// The last handle of `conn` goes on a thread of the pool. Once the
// connection has ended nothing is left to run and the threads return by
// themselves; a pool still busy after 20 s fails the test and is stopped.
void release_on_pool(asio::io_context& pool, asio::executor_work_guard<asio::io_context::executor_type>& work,
                     std::vector<std::future<void>>& threads, std::shared_ptr<RelayConn> conn) {
  asio::post(pool, [c = std::move(conn)]() mutable { c.reset(); });
  work.reset();
  for (auto& t : threads) {
    if (t.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the connection was not released";
      pool.stop();
    }
  }
}

constexpr int kTasks = 4;
constexpr int kRounds = 40;

// One of the tasks sharing the connection: datagrams both ways, lanes opened,
// written and ended in each of the three ways, streams from the peer read
// back and checked, waits abandoned half way; at the end the last task closes
// the connection under the others' pending waits.
awaitable<Result<void>> shared_conn_task(RelayConn& conn, std::uint8_t task, std::atomic<int>& done) {
  using namespace asio::experimental::awaitable_operators;
  Bytes datagram(200, task);
  SendStreamPtr kept;  // written again once the connection is closed
  for (std::uint16_t round = 0; round < kRounds; ++round) {
    for (int k = 0; k < 4; ++k) {
      if (auto r = conn.send_datagram(datagram); !r) co_return fail("can't send a datagram: {}", r.error());
      (void)conn.datagram_room();
    }
    if (auto r = co_await conn.send_datagram_wait(datagram); !r) co_return fail("can't send a datagram: {}", r.error());
    (void)co_await (conn.read_datagram() || a_turn());
    (void)co_await (conn.datagram_room_freed() || a_turn());
    (void)co_await (conn.closed() || a_turn());

    auto lane = co_await conn.open_uni();
    if (!lane) co_return fail(lane.error());
    if (auto r = (*lane)->set_priority(round % 3); !r) co_return fail("can't set a priority: {}", r.error());
    Bytes body = lane_body(task, round);
    const std::size_t half = body.size() / 2;
    if (auto r = co_await (*lane)->write_all(std::span(body).first(half)); !r) co_return fail("can't write: {}", r.error());
    if (auto r = co_await (*lane)->write_chunk(Bytes(body.begin() + static_cast<std::ptrdiff_t>(half), body.end())); !r) {
      co_return fail("can't write: {}", r.error());
    }
    const int ending = (task + round) % 3;
    if (ending == 0) {
      if (auto r = (*lane)->finish(); !r) co_return fail("can't finish: {}", r.error());
    } else if (ending == 1) {
      if (auto r = (*lane)->reset(7); !r) co_return fail("can't reset: {}", r.error());
    }
    if (round == 0) {
      auto extra = co_await conn.open_uni();
      if (!extra) co_return fail(extra.error());
      kept = std::move(*extra);
    }
    *lane = nullptr;  // dropping finishes a lane neither finished nor reset
    if (ending == 1) continue;

    // As many streams back as this task finished; which task's they are is
    // up to the scheduler.
    auto in = co_await conn.accept_uni();
    if (!in) co_return fail("no stream back: {}", in.error());
    Bytes head(8);
    if (auto r = co_await (*in)->read_exact(head); !r) co_return fail("can't read back: {}", r.error());
    const auto from_task = head[0];
    const auto from_round = static_cast<std::uint16_t>((head[1] << 8) | head[2]);
    Bytes got = head;
    Bytes buf(9000);
    for (;;) {
      auto n = co_await (*in)->read_some(buf);
      if (!n) co_return fail("can't read back: {}", n.error());
      if (*n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    if (from_task >= kTasks || got != lane_body(from_task, from_round)) {
      co_return fail("stream {} of task {} came back altered", from_round, from_task);
    }
    if (round % 5 == 0) (*in)->stop(0);
  }
  if (++done == kTasks) conn.close(0, "done");
  // Waits on the strand that the close ends (the peer may still echo a few).
  while (co_await conn.read_datagram()) {
  }
  const RelayClose why = co_await conn.closed();
  if (why.text() != "application closed (0): done") co_return fail("closed with {}", why);
  Bytes late(10, 1);
  if (co_await kept->write_chunk(std::move(late))) co_return fail("a write went through after the close");
  co_return Result<void>{};
}

TEST(QuicRelayThreads, OneConnectionServesTasksOnFourThreads) {
  // The peer, on one thread.
  asio::io_context peer_io;
  auto ep = listening_peer(peer_io);
  ASSERT_TRUE(ep) << ep.error().chain();
  const udp::endpoint target = ep->local_endpoint();
  asio::co_spawn(peer_io, echo_peer(*ep), asio::detached);
  auto peer_work = asio::make_work_guard(peer_io);
  std::thread peer_thread([&] { peer_io.run(); });

  {
    // The connection's user: four threads on one context.
    asio::io_context pool(kTasks);
    auto pool_work = asio::make_work_guard(pool);
    std::vector<std::future<void>> threads;
    for (int i = 0; i < kTasks; ++i) threads.push_back(std::async(std::launch::async, [&] { pool.run(); }));

    auto attempt = asio::co_spawn(pool,
                                  connect_quic_attempt(target, "localhost", RelayTrust::pinned(test_cert().fingerprint),
                                                       make_cert_mismatch_flag(), Clock::system()),
                                  asio::use_future);
    auto a = attempt.get();
    ASSERT_TRUE(a) << a.error().chain();
    auto conn = std::make_shared<RelayConn>(std::move(a->conn));
    std::atomic<int> done{0};
    std::vector<std::future<Result<void>>> tasks;
    for (int i = 0; i < kTasks; ++i) {
      // Each task on a strand of its own, as a coroutine that races two waits
      // (the awaitable operators) must not resume on two threads at once.
      tasks.push_back(asio::co_spawn(asio::make_strand(pool), shared_conn_task(*conn, static_cast<std::uint8_t>(i), done),
                                     asio::use_future));
    }
    for (auto& t : tasks) {
      if (t.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "a task did not finish";
        continue;
      }
      auto r = t.get();
      EXPECT_TRUE(r) << r.error().chain();
    }
    release_on_pool(pool, pool_work, threads, std::move(conn));
  }
  peer_work.reset();
  peer_io.stop();
  peer_thread.join();
}


// Datagrams sent with send_datagram_wait from threads away from the
// connection's strand are never dropped for want of room, however the room
// seen there lags the strand's; and datagrams read from away, which come in
// batches, all arrive once.
TEST(QuicRelayThreads, WaitingDatagramSendsAndReadsFromAwayLoseNothing) {
  constexpr std::uint32_t kCount = 1000;  // 1 MB: within the peer's receive buffer unread
  asio::io_context peer_io;
  auto ep = listening_peer(peer_io);
  ASSERT_TRUE(ep) << ep.error().chain();
  const udp::endpoint target = ep->local_endpoint();
  // The peer reads kCount datagrams, then sends kCount back.
  auto numbered = [](std::uint32_t i) {
    Bytes d(1000, 0x5a);
    for (int k = 0; k < 4; ++k) d[k] = static_cast<std::uint8_t>(i >> (8 * k));
    return d;
  };
  auto number = [](const Bytes& d) {
    std::uint32_t i = 0;
    for (int k = 0; k < 4; ++k) i |= std::uint32_t{d[k]} << (8 * k);
    return i;
  };
  auto peer = asio::co_spawn(
      peer_io,
      [&]() -> awaitable<std::vector<std::uint32_t>> {
        std::vector<std::uint32_t> got;
        auto conn = co_await ep->accept();
        if (!conn) co_return got;
        while (got.size() < kCount) {
          auto d = co_await conn->read_datagram();
          if (!d) co_return got;
          got.push_back(number(*d));
        }
        for (std::uint32_t i = 0; i < kCount; ++i) {
          if (!co_await conn->send_datagram_wait(numbered(i))) break;
        }
        (void)co_await conn->closed();
        co_return got;
      },
      asio::use_future);
  std::thread peer_thread([&] { peer_io.run(); });

  {
    asio::io_context pool(2);
    auto pool_work = asio::make_work_guard(pool);
    std::vector<std::future<void>> threads;
    for (int i = 0; i < 2; ++i) threads.push_back(std::async(std::launch::async, [&] { pool.run(); }));
    auto a = asio::co_spawn(pool,
                            connect_quic_attempt(target, "localhost", RelayTrust::pinned(test_cert().fingerprint),
                                                 make_cert_mismatch_flag(), Clock::system()),
                            asio::use_future)
                 .get();
    ASSERT_TRUE(a) << a.error().chain();
    auto conn = std::make_shared<RelayConn>(std::move(a->conn));
    // Sent from a strand of the pool: away from the connection's own.
    auto sent = asio::co_spawn(asio::make_strand(pool), [&]() -> awaitable<Result<std::vector<std::uint32_t>>> {
      for (std::uint32_t i = 0; i < kCount; ++i) {
        if (auto r = co_await conn->send_datagram_wait(numbered(i)); !r) co_return fail("can't send: {}", r.error());
      }
      std::vector<std::uint32_t> back;
      while (back.size() < kCount) {
        auto d = co_await conn->read_datagram();
        if (!d) co_return fail("the connection ended after {} datagrams back", back.size());
        back.push_back(number(*d));
      }
      co_return back;
    }, asio::use_future);
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto back = sent.get();
    ASSERT_TRUE(back) << back.error().chain();
    std::vector<std::uint32_t> all(kCount);
    for (std::uint32_t i = 0; i < kCount; ++i) all[i] = i;
    std::sort(back->begin(), back->end());
    EXPECT_EQ(*back, all);
    {
      auto quic = std::dynamic_pointer_cast<QuicRelayTransport>(conn->quic());
      ASSERT_TRUE(quic);
      EXPECT_EQ(quic->datagram_counts().dropped_unsent, 0u);
    }
    conn->close(0, "done");
    auto got = peer.get();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, all);
    release_on_pool(pool, pool_work, threads, std::move(conn));
  }
  peer_io.stop();
  peer_thread.join();
}

}  // namespace
}  // namespace corvane::link::relay
