#include "link/relay/quic_transport.h"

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

Bytes pattern(std::size_t n) {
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
    ASSERT_TRUE(run((*send)->write_chunk(pattern(size))));
    ASSERT_TRUE((*send)->finish());
    auto in = run(side->conn.accept_uni());
    ASSERT_TRUE(in);
    auto lane = quic_lane_recv(std::move(*in));
    auto got = run(read_to_end(*lane));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, pattern(size));
  }
  ASSERT_TRUE(side->conn.send_datagram(pattern(100)));
  auto d = run(r->conn->read_datagram());
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, pattern(100));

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

}  // namespace
}  // namespace corvane::link::relay
