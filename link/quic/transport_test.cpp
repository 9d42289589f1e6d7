/*
 * Runs both sides of the adapter against each other over loopback UDP. The fixture keeps the
 * listening endpoint on one strand of a context that two threads run, while the test thread blocks
 * on futures. The server coroutines return an empty string on success or the name of the step that
 * failed, and the two tests that connect compare that with what the client saw. The other two
 * check how a refused certificate is reported.
 */
#include "link/quic/transport.h"

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "link/relay/conn.h"
#include "link/ws/tls.h"

namespace corvane::link::quic {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;

// Built once and shared, so the fingerprint a test expects is that of the certificate the server
// presents. A failure throws out of the initialiser, which leaves the static unset, and the next
// call tries again.
const ws::SelfSignedCert& test_cert() {
  static const ws::SelfSignedCert cert = [] {
    auto c = ws::make_self_signed_cert({"localhost", "127.0.0.1"});
    if (!c) throw std::runtime_error(c.error().chain());
    return *c;
  }();
  return cert;
}

// A relay stand-in on its own strand of a context that two threads run, so
// the adapter is used from threads other than its connection's.
class QuicTransportTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which is read back into addr. The threads start last:
  // until then nothing else touches the endpoint, so it can be set up here without going through
  // its strand.
  void SetUp() override {
    auto s = Endpoint::bind(server_strand, {asio::ip::make_address("127.0.0.1"), 0}, Clock::system());
    ASSERT_TRUE(s) << s.error().chain();
    server = std::move(*s);
    ServerConfig sc;
    sc.cert_pem = test_cert().cert_pem;
    sc.key_pem = test_cert().key_pem;
    ASSERT_TRUE(server.listen(sc));
    addr = {asio::ip::make_address("127.0.0.1"), server.local_endpoint().port()};
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  // The threads are still running, so the endpoint is closed and released on its own strand.
  // stop() then ends whatever is left, and the joins come before the members the threads use are
  // destroyed.
  void TearDown() override {
    asio::post(server_strand, [this] {
      server.close();
      server = Endpoint();
    });
    guard.reset();
    // Closing connections linger a little; what is left then is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    io.stop();
    for (auto& t : threads) t.join();
  }

  // Runs `task` on the context (not on the server's strand) and waits.
  template <class T>
  T run(awaitable<T> task) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    // The wait is bounded so that a stuck task fails the test instead of blocking it for good;
    // get() below rethrows what the task threw.
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "task did not complete";
      throw std::runtime_error("hang");
    }
    return f.get();
  }
  // Runs `task` on the server's strand and waits.
  template <class T>
  std::future<T> start_on_server(awaitable<T> task) {
    // Returns the future at once, so the test can connect while the server coroutine waits in
    // accept().
    return asio::co_spawn(server_strand, std::move(task), asio::use_future);
  }

  asio::io_context io;
  // Without it run() would return as soon as the context had no work, and the threads could end
  // before the first task.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::strand<asio::io_context::executor_type> server_strand{asio::make_strand(io)};
  Endpoint server;
  udp::endpoint addr;
  std::vector<std::thread> threads;
};

// Takes one connection: its control stream's 5 bytes, one lane of 100,000
// bytes and one datagram, then closes with code 0 "new code".
awaitable<std::string> serve_one(Endpoint* server) {
  // The connection is used without the wrapper here, so this coroutine has to run on the
  // endpoint's own strand.
  auto c = co_await server->accept();
  if (!c) co_return "accept: " + c.error().chain();
  auto ctl = co_await c->accept_bidi();
  if (!ctl) co_return "control: " + ctl.error().text();
  std::array<std::uint8_t, 5> hello;
  if (!co_await ctl->second.read_exact(hello)) co_return "read hello";
  auto uni = co_await c->accept_uni();
  if (!uni) co_return "uni: " + uni.error().text();
  auto body = co_await uni->read_to_end(1 << 20);
  if (!body || body->size() != 100000) co_return "body";
  auto d = co_await c->read_datagram();
  if (!d || d->size() != 3) co_return "datagram";
  c->close(0, "new code");
  co_return "";
}

TEST_F(QuicTransportTest, AttemptReportsTheFingerprintAndCarriesLanes) {
  auto accepted = start_on_server(serve_one(&server));
  auto flag = make_cert_mismatch_flag();
  auto attempt = run(connect_quic_attempt(addr, "localhost", RelayTrust::remember(), flag, Clock::system()));
  ASSERT_TRUE(attempt) << attempt.error().chain();
  EXPECT_EQ(attempt->fingerprint, std::optional<Fingerprint>(test_cert().fingerprint));
  EXPECT_FALSE(*flag);

  relay::RelayConn conn(attempt->conn);
  EXPECT_FALSE(conn.via_wss());
  auto outcome = run([&]() -> awaitable<std::string> {
    auto ctl = co_await conn.open_control();
    if (!ctl) co_return "control: " + ctl.error().chain();
    const Bytes hello{1, 2, 3, 4, 5};
    if (!co_await ctl->send->write_all(hello)) co_return "write hello";
    auto uni = co_await conn.open_uni();
    if (!uni) co_return "uni: " + uni.error().chain();
    if (!(*uni)->set_priority(1)) co_return "priority";
    if (!co_await (*uni)->write_chunk(Bytes(100000, 7))) co_return "write body";
    if (!(*uni)->finish()) co_return "finish";
    // Sent until the server has read it: datagrams may be lost.
    auto waiter = conn.closed();
    // At most 200 sends 10 ms apart, about two seconds. The server closes after the first datagram
    // it reads, and a refused send ends the loop early.
    for (int i = 0; i < 200; ++i) {
      if (!conn.send_datagram(Bytes{1, 2, 3})) break;
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
      co_await conn.datagram_room_freed();
    }
    auto why = co_await std::move(waiter);
    // The text joins the code and the words given to close(): 0 and "new code" here.
    if (why.text() != "application closed (0): new code") co_return "close: " + why.text();
    co_return "";
  }());
  EXPECT_EQ(outcome, "");
  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(accepted.get(), "");
}

// Accepts one connection through the thread-safe wrapper, echoes two bytes
// of its control stream and waits for the client's close.
awaitable<std::string> serve_control(Endpoint* server) {
  auto t = co_await accept_transport(*server);
  if (!t) co_return "accept: " + t.error().chain();
  if ((*t)->remote().port() == 0) co_return "remote";
  auto ctl = co_await (*t)->accept_bi();
  if (!ctl) co_return "control: " + ctl.error().text();
  std::array<std::uint8_t, 2> ask;
  // The pair holds the sending half first and the receiving half second, so the request is read
  // from second and answered on first.
  if (!co_await ctl->second->read_exact(ask)) co_return "read";
  if (!co_await ctl->first->write_all(ask)) co_return "write";
  auto why = co_await (*t)->closed();
  if (why.text() != "application closed (4): done") co_return "close: " + why.text();
  co_return "";
}

TEST_F(QuicTransportTest, AcceptingSideTakesTheControlStreamAndSeesTheClose) {
  // Spawned on the plain context and not on the server's strand, which the wrapper from
  // accept_transport allows and a bare QuicConn does not.
  auto serving = asio::co_spawn(io, serve_control(&server), asio::use_future);
  auto flag = make_cert_mismatch_flag();
  auto attempt = run(connect_quic_attempt(addr, "localhost", RelayTrust::remember(), flag, Clock::system()));
  ASSERT_TRUE(attempt) << attempt.error().chain();
  relay::RelayConn conn(attempt->conn);
  auto outcome = run([&]() -> awaitable<std::string> {
    auto ctl = co_await conn.open_control();
    if (!ctl) co_return "control: " + ctl.error().chain();
    const Bytes ask{9, 8};
    if (!co_await ctl->send->write_all(ask)) co_return "write";
    std::array<std::uint8_t, 2> back;
    if (!co_await ctl->recv->read_exact(back)) co_return "read";
    if (back[0] != 9 || back[1] != 8) co_return "echo";
    // Called from outside the connection's strand and without waiting; serve_control shows that it
    // arrived by checking code 4 and the words.
    conn.close(4, "done");
    co_return "";
  }());
  EXPECT_EQ(outcome, "");
  ASSERT_EQ(serving.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(serving.get(), "");
}

TEST_F(QuicTransportTest, PinMismatchSetsTheCallsFlag) {
  auto flag = make_cert_mismatch_flag();
  Fingerprint other{};
  other[5] = 9;
  auto attempt = run(connect_quic_attempt(addr, "localhost", RelayTrust::pinned(other), flag, Clock::system()));
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.error().chain(),
            fmt::format("can't connect to 127.0.0.1:{}: server certificate fingerprint mismatch", addr.port()));
  EXPECT_TRUE(*flag);
}

TEST_F(QuicTransportTest, WebPkiAttemptCarriesNoFingerprintAndFailsOnASelfSignedServer) {
  auto flag = make_cert_mismatch_flag();
  auto attempt = run(connect_quic_attempt(addr, "localhost", RelayTrust::web_pki(), flag, Clock::system()));
  ASSERT_FALSE(attempt);
  // rfind with position 0 matches at the start or not at all, so this checks the prefix and leaves
  // the cause after it open.
  EXPECT_EQ(attempt.error().chain().rfind(fmt::format("can't connect to 127.0.0.1:{}: ", addr.port()), 0), 0u)
      << attempt.error().chain();
  // No pin was compared, so the failure must not look like a changed fingerprint.
  EXPECT_FALSE(*flag);
}

}  // namespace
}  // namespace corvane::link::quic
