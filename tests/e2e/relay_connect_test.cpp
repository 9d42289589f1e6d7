// Host and controller reach the test relay through connect_relay_server and
// talk through it: registration, connect by code, lanes, datagrams, resets,
// stops, close reasons, certificate trust and the hello's version cases.
#include <gtest/gtest.h>

#include "base/log.h"
#include "link/lane_test_support.h"
#include "link/lanes.h"
#include "link/problem.h"
#include "link/relay/connect.h"
#include "link/relay/quic_transport.h"
#include "link/wire.h"
#include "link/ws/test_support.h"
#include "tools/relay/control_reader.h"
#include "tools/relay/server.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace cm = proto::client_msg;
namespace sm = proto::server_msg;
using asio::awaitable;
using link::Bytes;
using tools::relay::next_server_msg;
using link::relay::ConnectedRelay;
using link::relay::ConnectEnv;
using link::relay::QuicAttempt;
using link::relay::QuicConnector;
using link::relay::RelaySettings;
using link::relay::Role;

// The i / 253 term breaks the 256-byte period that i * 31 alone would have: b[0] is 0, but b[256]
// is 1 and b[65536] is 3. A block that is lost or swapped on the way can't pass for its neighbour.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + i / 253);
  return b;
}

using corvane::link::testing::read_to_end;

// Relay and clients share the fixture's io_context, and the test thread drives it through run()
// and wait(). Time-outs are passed with clock.advance, so a test that needs one has to use
// start(), move the clock and then wait().
class RelayEndToEnd : public link::ws::testing::LinkTest {
 protected:
  void start_relay(tools::relay::RelayOptions options = {}) {
    tools::relay::TestRelayConfig config;
    config.options = options;
    auto r = tools::relay::TestRelay::start(io.get_executor(), config, clock);
    ASSERT_TRUE(r) << r.error().chain();
    relay = std::move(*r);
  }
  // settle() lets handlers woken by the stop finish while the relay and the fixture still exist.
  // Some tests have stopped the relay already, so stop() has to bear a second call.
  void TearDown() override {
    if (relay) relay->stop();
    settle();
    LinkTest::TearDown();
  }

  std::string relay_port() const { return std::to_string(relay->wss_endpoint().port()); }
  std::string wss_address() const { return "wss://localhost:" + relay_port(); }
  std::string plain_address() const { return "localhost:" + relay_port(); }
  link::ServerTrust pinned() const { return link::PinnedSha256{relay->fingerprint()}; }

  std::shared_ptr<const RelaySettings> settings(std::string server, link::ServerTrust trust,
                                                std::optional<std::string> fallback = std::nullopt,
                                                std::string name = "PC") {
    return std::make_shared<const RelaySettings>(
        RelaySettings{std::move(server), std::move(name), "Test OS", std::move(fallback), std::move(trust)});
  }
  ConnectEnv env(QuicConnector quic = {}) {
    ConnectEnv e;
    e.clock = &clock;
    e.quic = std::move(quic);
    return e;
  }
  // QUIC whose packets go nowhere (UDP closed): attempts never finish.
  QuicConnector blocked_udp() {
    return [this](asio::ip::udp::endpoint, std::string, link::RelayTrust,
                  link::CertMismatchFlag) -> awaitable<Result<QuicAttempt>> {
      ++quic_attempts;
      // Sleeps on the test clock, which the tests move by seconds, so the attempt stays pending
      // for the whole test.
      co_await clock.sleep_for(std::chrono::hours(24));
      co_return fail("unreachable");
    };
  }

  // Waits until the attempt is over and doesn't move the clock, so it suits outcomes that need no
  // time-out. The first argument pair sets who connects and where; first is the client's opening
  // message, such as the host's Register.
  Result<ConnectedRelay> connect(Role role, std::shared_ptr<const RelaySettings> s,
                                 std::optional<proto::ClientMsg> first = std::nullopt,
                                 link::CertMismatchFlag flag = link::make_cert_mismatch_flag(),
                                 QuicConnector quic = {}) {
    return run(link::relay::connect_relay_server(role, std::move(s), std::move(flag), std::move(first),
                                                 env(std::move(quic))));
  }

  // A registered host and a controller with a granted session.
  struct Pair {
    ConnectedRelay host;
    ConnectedRelay controller;
    std::uint64_t session_id = 0;
  };
  // Runs the whole exchange: the host registers and gets a code, the controller asks for that
  // code, and each side then reads its own message about the same session. It throws on failure
  // because gtest's ASSERT macros need a function that returns void.
  Pair registered_pair() {
    Pair p;
    auto host = connect(Role::Host, settings(wss_address(), pinned()), cm::Register{std::nullopt, true, false});
    if (!host) throw std::runtime_error(host.error().chain());
    p.host = std::move(*host);
    auto registered = run(next_server_msg(*p.host.control_recv));
    if (!registered) throw std::runtime_error(registered.error().chain());
    const auto code = std::get<sm::Registered>(*registered).code;

    auto controller = connect(Role::Controller, settings(wss_address(), pinned(), std::nullopt, "console"));
    if (!controller) throw std::runtime_error(controller.error().chain());
    p.controller = std::move(*controller);
    Bytes request;
    // The request id 7 and the bytes 1, 2, 3 are arbitrary markers: the id has to come back in the
    // controller's ConnectResult, and the bytes have to reach the host as init.
    proto::encode_client_msg_frame(request, cm::Connect{7, code, std::nullopt, Bytes{1, 2, 3}});
    if (!run(p.controller.control_send->write_all(request))) throw std::runtime_error("can't ask");

    auto incoming = run(next_server_msg(*p.host.control_recv));
    if (!incoming) throw std::runtime_error(incoming.error().chain());
    const auto& in = std::get<sm::Incoming>(*incoming);
    EXPECT_EQ(in.peer.name, "console");
    EXPECT_EQ(in.init, (Bytes{1, 2, 3}));
    // The host has sent nothing since its Register, so the grant comes without an answer from it.
    auto result = run(next_server_msg(*p.controller.control_recv));
    if (!result) throw std::runtime_error(result.error().chain());
    const auto& cr = std::get<sm::ConnectResult>(*result);
    EXPECT_EQ(cr.req_id, 7u);
    if (!cr.grant) throw std::runtime_error("no grant");
    EXPECT_EQ(cr.grant->session_id, in.session_id);
    EXPECT_EQ(cr.grant->host_name, "PC");
    p.session_id = in.session_id;
    return p;
  }

  std::unique_ptr<tools::relay::TestRelay> relay;
  int quic_attempts = 0;
};

TEST_F(RelayEndToEnd, HostRegistersAndTheControllerReachesItByCode) {
  start_relay();
  auto p = registered_pair();
  EXPECT_TRUE(p.host.via_wss);
  EXPECT_TRUE(p.controller.via_wss);
  EXPECT_EQ(p.host.version, 10);
  EXPECT_NE(p.session_id, 0u);
  EXPECT_EQ(relay->relay().session_count(), 1u);
}

TEST_F(RelayEndToEnd, LanesOfEverySizeWithResetAndStopCodes) {
  start_relay();
  auto p = registered_pair();
  auto& ctl = *p.controller.conn;
  auto& host = *p.host.conn;
  // Streams of 0, 65,536 and 131,073 bytes arrive whole and in order.
  for (std::size_t size : {std::size_t{0}, std::size_t{65536}, std::size_t{131073}}) {
    auto lane = run(ctl.open_uni());
    ASSERT_TRUE(lane) << lane.error().chain();
    ASSERT_TRUE((*lane)->set_priority(link::lane_priority(link::LaneKind::bulk())));
    const auto header = link::encode_lane_header(p.session_id, 1);
    ASSERT_TRUE(run((*lane)->write_all(header)));
    // The lane is written and finished before the host accepts it, so each size must get through
    // with no reader waiting. 131,073 is twice 65,536 plus one, which leaves a single byte over
    // after two blocks of that size.
    ASSERT_TRUE(run((*lane)->write_chunk(pattern(size))));
    ASSERT_TRUE((*lane)->finish());
    auto in = run(host.accept_uni());
    ASSERT_TRUE(in);
    auto got = run(read_to_end(**in));
    ASSERT_TRUE(got) << got.error().text();
    // The lane header isn't taken off on the way: the host reads it in front of the body.
    Bytes want(header.begin(), header.end());
    const Bytes body = pattern(size);
    want.insert(want.end(), body.begin(), body.end());
    EXPECT_EQ(*got, want) << size;
  }
  // A reset code crosses the relay.
  {
    auto lane = run(host.open_uni());
    ASSERT_TRUE(lane);
    ASSERT_TRUE(run((*lane)->write_all(link::encode_lane_header(p.session_id, 0))));
    auto in = run(ctl.accept_uni());
    ASSERT_TRUE(in);
    std::array<std::uint8_t, link::kLaneHeaderSize> header{};
    // The header is read before the reset is sent, because a reset can discard bytes that haven't
    // been read yet.
    ASSERT_TRUE(run((*in)->read_exact(header)));
    ASSERT_TRUE((*lane)->reset(9));
    Bytes rest(1);
    auto r = run((*in)->read_exact(rest));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "stream reset by peer (code 9)");
  }
  // A stop code crosses it the other way.
  {
    auto lane = run(host.open_uni());
    ASSERT_TRUE(lane);
    ASSERT_TRUE(run((*lane)->write_all(link::encode_lane_header(p.session_id, 2))));
    auto in = run(ctl.accept_uni());
    ASSERT_TRUE(in);
    (*in)->stop(5);
    std::expected<void, link::StreamWriteError> w;
    // The stop needs time to cross the relay, and writes made before it arrives may succeed.
    // Writing until one fails avoids depending on that timing; w starts as a success and holds the
    // error afterwards.
    run_until([&] {
      w = run((*lane)->write_all(pattern(100)));
      return !w;
    });
    EXPECT_EQ(w.error().text(), "stream stopped by peer (code 5)");
  }
}

TEST_F(RelayEndToEnd, DatagramsAndCloseReasons) {
  start_relay();
  auto p = registered_pair();
  Bytes d = pattern(40);
  // The first eight bytes carry the session id, lowest byte first: id 0x0102 gives d[0] = 0x02,
  // d[1] = 0x01 and six zeros. The other 32 bytes keep the pattern.
  for (int i = 0; i < 8; ++i) d[i] = static_cast<std::uint8_t>(p.session_id >> (8 * i));
  ASSERT_TRUE(p.controller.conn->send_datagram(d));
  auto got = run(p.host.conn->read_datagram());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, d);
  ASSERT_TRUE(run(p.host.conn->send_datagram_wait(d)));
  got = run(p.controller.conn->read_datagram());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, d);

  // The host asks for a new code: it closes with code 0, "new code".
  p.host.conn->close(0, "new code");
  EXPECT_EQ(run(p.host.conn->closed()).text(), "application closed (0): new code");
  // The relay stopping ends the controller's connection with its reason.
  relay->stop();
  const auto why = run(p.controller.conn->closed());
  EXPECT_EQ(why, (link::RelayClose{0, "relay stopping"}));
  // Having waited for closed(), the test knows the connection is down, so this write fails with
  // the connection's reason whatever the timing.
  auto w = run(p.controller.control_send->write_all(pattern(3)));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "connection lost: application closed (0): relay stopping");
}

TEST_F(RelayEndToEnd, WssAddressGoesOverTheWebSocketOnly) {
  start_relay();
  log::Capture logs;
  // The settings offer a plain fallback address and a QUIC connector that would hang, and neither
  // may be used. The two extra slashes check that trailing ones don't spoil the address.
  auto r = connect(Role::Controller, settings(wss_address() + "//", pinned(), plain_address()), std::nullopt,
                   link::make_cert_mismatch_flag(), blocked_udp());
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(r->via_wss);
  EXPECT_EQ(quic_attempts, 0);
  EXPECT_FALSE(logs.contains("corvane_link::net", log::Level::warn, "QUIC unavailable"));
}

TEST_F(RelayEndToEnd, ClosedUdpMeansTheWebSocketWinsAfterTheDelay) {
  start_relay();
  log::Capture logs;
  auto call = start(link::relay::connect_relay_server(Role::Controller,
                                                      settings(plain_address(), pinned(), plain_address()),
                                                      link::make_cert_mismatch_flag(), std::nullopt,
                                                      env(blocked_udp())));
  run_until([&] { return quic_attempts >= 1; });
  // Settling before the clock moves lets the fallback timer be set first; the client count of 0
  // then shows that the WebSocket didn't connect early.
  settle();
  EXPECT_EQ(relay->relay().client_count(), 0u);
  clock.advance(std::chrono::seconds(3));
  auto r = wait(call);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(r->via_wss);
  EXPECT_TRUE(logs.contains("corvane_link::net", log::Level::warn, "QUIC unavailable, falling back to WSS over TCP/TLS"));
  EXPECT_TRUE(logs.contains("corvane_link::net", log::Level::info,
                            "connected via WSS TCP/TLS fallback fallback=" + plain_address()));
}

// Waits out the real fallback delay (labelled slow).
class RelayEndToEndSlow : public RelayEndToEnd {};

TEST_F(RelayEndToEndSlow, RealQuicToAClosedUdpPortFallsBackAfterTheDelay) {
  start_relay();  // no QUIC listener: nothing answers on UDP
  log::Capture logs;
  auto quic = link::relay::quic_relay_connector(clock);
  QuicConnector counting = [&](asio::ip::udp::endpoint ep, std::string name, link::RelayTrust trust,
                               link::CertMismatchFlag flag) {
    ++quic_attempts;
    return quic(ep, std::move(name), trust, std::move(flag));
  };
  // A literal address gives a single endpoint, while localhost may resolve to both IPv4 and IPv6.
  // Exactly one attempt can therefore be expected here, against at least one in the test above.
  const std::string address = "127.0.0.1:" + relay_port();
  auto call = start(link::relay::connect_relay_server(Role::Host, settings(address, pinned(), plain_address()),
                                                      link::make_cert_mismatch_flag(), std::nullopt,
                                                      env(counting)));
  run_until([&] { return quic_attempts == 1; });
  // Four steps of 700 ms make 2.8 s, and the call must still be waiting then. The 200 ms added
  // later bring it to 3 s, where the fallback has to start, so the delay is pinned between the
  // two. Settling before each step lets timers that are already due run.
  for (int i = 0; i < 4; ++i) {
    settle();
    clock.advance(std::chrono::milliseconds(700));
  }
  settle();
  EXPECT_NE(call.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(relay->relay().client_count(), 0u);
  clock.advance(std::chrono::milliseconds(200));
  auto r = wait(call);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(r->via_wss);
  EXPECT_TRUE(logs.contains("corvane_link::net", log::Level::warn, "QUIC unavailable, falling back to WSS over TCP/TLS"));
  // The abandoned attempt's connection winds down on the clock.
  for (int i = 0; i < 8; ++i) {
    // Sixteen seconds in steps, so that a timer set during one step can fire in a later one.
    clock.advance(std::chrono::seconds(2));
    settle();
  }
}

TEST_F(RelayEndToEnd, PinMismatchIsReportedAndNotRetriedElsewhere) {
  start_relay();
  link::Fingerprint wrong = relay->fingerprint();
  // Flipping every bit of one byte is sure to change it, so the pin can't match.
  wrong[0] ^= 0xff;
  // Over the WebSocket alone.
  auto flag = link::make_cert_mismatch_flag();
  auto r = connect(Role::Host, settings(wss_address(), link::PinnedSha256{wrong}), std::nullopt, flag);
  ASSERT_FALSE(r);
  EXPECT_TRUE(*flag);
  EXPECT_NE(r.error().chain().find("failed: server certificate fingerprint mismatch"), std::string::npos)
      << r.error().chain();
  // A mismatch on QUIC never falls back to the WebSocket.
  QuicConnector mismatching = [](asio::ip::udp::endpoint ep, std::string, link::RelayTrust,
                                 link::CertMismatchFlag f) -> awaitable<Result<QuicAttempt>> {
    *f = true;
    // The flag is already set when this error comes back, so the caller can tell a wrong
    // certificate from a server that didn't answer.
    co_return fail(Error("server certificate fingerprint mismatch")
                       .context(fmt::format("can't connect to {}", ep.port())));
  };
  auto flag2 = link::make_cert_mismatch_flag();
  auto r2 = connect(Role::Host, settings(plain_address(), link::PinnedSha256{wrong}, plain_address()),
                    std::nullopt, flag2, mismatching);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(*flag2);
  settle();
  EXPECT_EQ(relay->relay().client_count(), 0u);
}

TEST_F(RelayEndToEnd, TrustOnFirstUseRemembersTheRelaysCertificate) {
  start_relay();
  auto store = std::make_shared<link::MemoryTrustStore>();
  auto r = connect(Role::Controller, settings(wss_address(), link::TrustOnFirstUse{store}));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(store->remembered(wss_address()), relay->fingerprint());
}

TEST_F(RelayEndToEnd, EachVersionCaseOfTheHello) {
  struct Case {
    std::uint16_t min, max;
    std::optional<std::uint16_t> negotiated;  // none: refused as incompatible
  };
  // The client speaks version 10, so the relay's range has to contain it: 9 to 11 settles on 10,
  // while 11 to 11 and 9 to 9 miss it on either side.
  for (const Case& c : {Case{10, 10, 10}, Case{9, 11, 10}, Case{10, 12, 10}, Case{11, 11, std::nullopt},
                        Case{9, 9, std::nullopt}}) {
    tools::relay::RelayOptions options;
    options.min_version = c.min;
    options.max_version = c.max;
    start_relay(options);
    auto r = connect(Role::Controller, settings(wss_address(), pinned()));
    if (c.negotiated) {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(r->version, *c.negotiated);
    } else {
      ASSERT_FALSE(r);
      // The problem carries the relay's highest version and then the client's own: 11 to 11 gives
      // (11, 10), and 9 to 9 gives (9, 10).
      EXPECT_EQ(link::problem_from_error(r.error(), link::ProblemKind::serverUnreachable),
                link::Problem::incompatible_versions(c.max, 10));
    }
    // Each case needs a relay with its own range, so the old one is stopped and its handlers
    // settled before it is destroyed.
    relay->stop();
    settle();
    relay.reset();
  }
}

TEST_F(RelayEndToEnd, WrongAnswerAndSilenceFailTheHandshake) {
  tools::relay::RelayOptions wrong;
  wrong.wrong_hello = true;
  start_relay(wrong);
  auto r = connect(Role::Controller, settings(wss_address(), pinned()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unexpected answer from the server");
  relay->stop();
  settle();

  tools::relay::RelayOptions silent;
  silent.silent = true;
  start_relay(silent);
  auto call = start(link::relay::connect_relay_server(Role::Controller, settings(wss_address(), pinned()),
                                                      link::make_cert_mismatch_flag(), std::nullopt, env()));
  // Lets the connection get as far as waiting for the hello, so that the 8 seconds run out on the
  // handshake and not on an earlier step.
  for (int i = 0; i < 5; ++i) settle();
  clock.advance(std::chrono::seconds(8));
  auto s = wait(call);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().chain(), "server handshake timed out");
}

}  // namespace
}  // namespace corvane
