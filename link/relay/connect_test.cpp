/*
 * Exercises the relay connect path end to end, with the test playing the relay. A coroutine
 * accepts on a local TLS listener, or takes the stream of a fake QUIC transport, reads the
 * client's frames and writes a prepared answer while connect_relay_server runs against it. QUIC
 * itself is replaced by connector lambdas that hang, fail or succeed. Time limits run on the
 * fixture's clock, which moves only when a test advances it, so a test must first let the call
 * reach its timer. Results are checked from both ends: what the caller got and what the relay
 * read.
 */
#include "link/relay/connect.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "link/fake_lane_conn.h"
#include "link/relay/fake_quic_transport.h"
#include "link/problem.h"
#include "link/wire.h"
#include "link/ws/test_support.h"

namespace corvane::link::relay {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using ws::testing::test_cert;

constexpr std::string_view kNet = "corvane_link::net";

TEST(SplitServerAddress, OnlyAnExactLowerCasePrefixSelectsTheWebSocket) {
  struct Case {
    std::string text;
    std::string address;
    bool wss;
  };
  for (const Case& c : std::vector<Case>{
           {"  wss://192.0.2.10:443//  ", "192.0.2.10:443", true},
           {"wss://r.example:443", "r.example:443", true},
           {"wss:/r.example:443", "wss:/r.example:443", false},
           {"WSS://r.example:443", "WSS://r.example:443", false},
           {" r.example:4433 ", "r.example:4433", false},
           {"wss:/", "wss:/", false},
           {"wss://", "", true},
       }) {
    EXPECT_EQ(split_server_address(c.text), std::pair(c.address, c.wss)) << c.text;
  }
}

class ResolveTest : public ws::testing::LinkTest {};

// An IP literal carries no host name to check a certificate against, so both families get
// kIpServerName; a named host keeps its own name without the port. The brackets of the IPv6 form
// are not part of the address.
TEST_F(ResolveTest, LiteralsUseTheFixedServerNameAndDuplicatesGo) {
  auto v4 = run(resolve_relay_address("127.0.0.1:4433"));
  ASSERT_TRUE(v4) << v4.error().chain();
  EXPECT_EQ(v4->server_name, "corvane");
  EXPECT_EQ(v4->addresses, std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::make_address("127.0.0.1"), 4433)});
  auto v6 = run(resolve_relay_address("[::1]:4433"));
  ASSERT_TRUE(v6) << v6.error().chain();
  EXPECT_EQ(v6->server_name, "corvane");
  EXPECT_EQ(v6->addresses, std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::make_address("::1"), 4433)});
  auto named = run(resolve_relay_address("localhost:4433"));
  ASSERT_TRUE(named) << named.error().chain();
  EXPECT_EQ(named->server_name, "localhost");
  // How many addresses localhost has depends on the machine, often one per IP family, so the test
  // compares every pair for inequality instead of expecting a fixed list.
  for (std::size_t i = 0; i < named->addresses.size(); ++i) {
    for (std::size_t j = i + 1; j < named->addresses.size(); ++j) {
      EXPECT_NE(named->addresses[i], named->addresses[j]);
    }
  }
  // Text without a port and a name that cannot resolve end in the same message, which quotes the
  // address as it was given. The "invalid" top-level domain is reserved and never resolves, so
  // this needs no particular network setup.
  auto bad = run(resolve_relay_address("no-port-here"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "can't resolve no-port-here");
  auto unknown = run(resolve_relay_address("name.invalid:4433"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "can't resolve name.invalid:4433");
}

// Counts what the connection asks of the store.
class CountingStore final : public ServerTrustStore {
 public:
  std::optional<Fingerprint> load(std::string_view server) override {
    ++loads;
    return memory.load(server);
  }
  void save(std::string_view server, const Fingerprint& fp) override {
    ++saves;
    memory.save(server, fp);
  }
  // Public so that a test can seed or inspect the memory directly without moving the counters.
  MemoryTrustStore memory;
  int loads = 0;
  int saves = 0;
};

// Puts the length in front of a body as four bytes, least significant first: a body of 2 bytes is
// preceded by 02 00 00 00. Malformed answers can be framed this way without going through the
// protocol encoder.
Bytes frame_of(std::span<const std::uint8_t> body) {
  Bytes out;
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// What the relay side of a test saw and holds.
struct RelaySide {
  // Holding this keeps the relay's end of the connection open. A test that still needs the stream
  // after the handshake must keep the RelaySide alive. It is null in the QUIC test, where the fake
  // transport owns the connection.
  RelayConnPtr conn;
  ControlStream control;
  Bytes hello;                 // the client hello's body
  std::optional<Bytes> first;  // the frame behind it, if one was expected
};

// The relay's side over `stream`s: reads the client's hello (and first
// message), then writes `answer` as it is (raw bytes, frames included).
awaitable<Result<RelaySide>> relay_answers(RelaySide side, bool expect_first, Bytes answer,
                                           bool end_instead) {
  // Two failures are told apart by read_frame and folded together here: an error, and a stream
  // that ended before any frame began. The arguments are taken by value because the coroutine may
  // resume after the caller's temporaries are gone.
  auto hello = co_await read_frame(*side.control.recv, 65536);
  if (!hello || !*hello) co_return fail("no hello");
  side.hello = std::move(**hello);
  // The client's second frame is read before anything is answered. A client that held its first
  // message back until the server's hello arrived would therefore never get an answer.
  if (expect_first) {
    auto first = co_await read_frame(*side.control.recv, 65536);
    if (!first || !*first) co_return fail("no first message");
    side.first = std::move(**first);
  }
  // An empty answer writes nothing, which leaves the client waiting for a hello; the timeout test
  // relies on this.
  if (!answer.empty()) {
    if (!co_await side.control.send->write_all(answer)) co_return fail("can't answer");
  }
  // Ending the stream comes after the write, so the client sees the bytes first and then the end.
  // This is how a frame cut off in the middle is produced.
  if (end_instead) side.control.send->finish();
  co_return side;
}

// Accepts one connection and plays the relay on its control stream. The listener is held by
// reference and must outlive the coroutine, which may stay suspended in accept for as long as no
// client comes.
awaitable<Result<RelaySide>> wss_relay(ws::WssListener& listener, bool expect_first, Bytes answer,
                                       bool end_instead) {
  auto link = co_await listener.accept();
  if (!link) co_return fail(link.error());
  RelaySide side;
  side.conn = std::make_shared<RelayConn>(std::move(*link));
  auto control = co_await side.conn->open_control();
  if (!control) co_return fail(control.error());
  side.control = std::move(*control);
  co_return co_await relay_answers(std::move(side), expect_first, std::move(answer), end_instead);
}

// The default argument produces a plain acceptable hello, for tests that care only about getting
// through the handshake.
Bytes server_hello(proto::ServerHello hello = {}) {
  Bytes out;
  proto::encode_server_hello_frame(out, hello);
  return out;
}

using testing::FakeQuic;

class ConnectRelayTest : public ws::testing::LinkTest {
 protected:
  // The trailing slash is deliberate: it has to be stripped for the connection, yet it stays in
  // the key under which the certificate is remembered.
  std::string wss_server() const { return fmt::format("wss://127.0.0.1:{}/", listener->local_endpoint().port()); }
  // The same text serves as the QUIC address and as the fallback address. The connectors never
  // contact it, so a connection reaching the listener can only have come over the WebSocket.
  std::string plain_server() const { return fmt::format("127.0.0.1:{}", listener->local_endpoint().port()); }

  std::shared_ptr<const RelaySettings> settings(std::string server, ServerTrust trust,
                                                std::optional<std::string> fallback = std::nullopt) {
    return std::make_shared<const RelaySettings>(
        RelaySettings{std::move(server), "PC", "W", std::move(fallback), std::move(trust)});
  }

  ConnectEnv env_with(QuicConnector quic) {
    ConnectEnv env;
    // Without this the limits would run on the system clock and advancing the fixture's clock
    // would have no effect on the call.
    env.clock = &clock;
    env.quic = std::move(quic);
    return env;
  }

  // QUIC that never gets through: every attempt waits for a day.
  QuicConnector silent_quic() {
    // The coroutine reads the captured `this` through the closure and not from its own frame, so
    // the connector object must outlive every attempt it started. The same holds for the other
    // capturing connectors below.
    return [this](asio::ip::udp::endpoint, std::string, RelayTrust,
                  CertMismatchFlag) -> awaitable<Result<QuicAttempt>> {
      ++quic_attempts;
      co_await clock.sleep_for(std::chrono::hours(24));
      co_return fail("unreachable");
    };
  }
  // QUIC whose server presents a certificate that differs from the pin.
  QuicConnector mismatching_quic() {
    // Raises the caller's flag before failing, as a verifier that saw a differing pin would. The
    // flag, not the error text, is what marks the failure as a mismatch.
    return [this](asio::ip::udp::endpoint ep, std::string, RelayTrust,
                  CertMismatchFlag flag) -> awaitable<Result<QuicAttempt>> {
      ++quic_attempts;
      *flag = true;
      co_return fail(Error("server certificate fingerprint mismatch")
                         .context(fmt::format("can't connect to {}:{}", ep.address().to_string(), ep.port())));
    };
  }
  // QUIC that gets through at once with `quic`.
  QuicConnector working_quic(std::shared_ptr<FakeQuic> quic, std::optional<Fingerprint> fp) {
    // Records the server name and trust of the latest attempt, so a test can check what was
    // derived from the settings. The fingerprint is handed back as if the server had presented it.
    return [this, quic, fp](asio::ip::udp::endpoint, std::string name, RelayTrust trust,
                            CertMismatchFlag) -> awaitable<Result<QuicAttempt>> {
      ++quic_attempts;
      seen_server_name = name;
      seen_trust = trust;
      co_return QuicAttempt{quic, fp};
    };
  }

  int quic_attempts = 0;
  std::string seen_server_name;
  std::optional<RelayTrust> seen_trust;
};

TEST_F(ConnectRelayTest, WssAddressGoesOverTheWebSocketAloneAndSendsHelloAndFirstMessage) {
  log::Capture logs;
  // With expect_first set, the relay answers only after reading two frames, which proves that the
  // first message follows the client hello without waiting for the server.
  auto relay = start(wss_relay(*listener, true, server_hello({10, 77, std::nullopt, 5}), false));
  proto::ClientMsg first = proto::client_msg::Register{std::nullopt, false, false};
  auto r = run(connect_relay_server(Role::Host, settings(wss_server(), PinnedSha256{test_cert().fingerprint}),
                                    make_cert_mismatch_flag(), first, env_with(silent_quic())));
  ASSERT_TRUE(r) << r.error().chain();
  auto side = wait(relay);
  ASSERT_TRUE(side) << side.error().chain();
  EXPECT_EQ(quic_attempts, 0);
  EXPECT_TRUE(r->via_wss);
  EXPECT_TRUE(r->conn->via_wss());
  EXPECT_EQ(r->version, 10);
  EXPECT_EQ(r->hello_a, 77u);
  EXPECT_EQ(r->hello_b, 5u);
  // The whole body is compared byte for byte, without its length prefix, so any change in the
  // order or encoding of the hello's items shows up here.
  EXPECT_EQ(side->hello, (Bytes{0x87, 0x0a, 0x00, 0x62, 'P', 'C', 0x61, 'W', 0x0a, 0x0a, 0x01}));
  EXPECT_EQ(side->first, (Bytes{0x82, 0x01, 0x83, 0xf6, 0xf4, 0xf4}));
  EXPECT_EQ(logs.count(kNet, log::Level::warn, ""), 0u);
  EXPECT_EQ(logs.count(kNet, log::Level::info, ""), 0u);

  // The control stream stays with the caller, positioned after the hello.
  Bytes more;
  proto::encode_server_msg_frame(more, proto::server_msg::HostOnline{42});
  ASSERT_TRUE(run(side->control.send->write_all(more)));
  auto msg = run(read_frame(*r->control_recv, 65536));
  ASSERT_TRUE(msg && *msg);
  // read_frame returns the body alone, so the length is put back before comparing with the encoded
  // frame. Equality shows that the handshake consumed nothing beyond the server's hello.
  EXPECT_EQ(frame_of(**msg), more);
}

TEST_F(ConnectRelayTest, ControllerHelloWithAnEmptyName) {
  auto relay = start(wss_relay(*listener, false, server_hello(), false));
  auto s = std::make_shared<const RelaySettings>(
      RelaySettings{wss_server(), "", "W", std::nullopt, PinnedSha256{test_cert().fingerprint}});
  auto r = run(connect_relay_server(Role::Controller, s, make_cert_mismatch_flag(), std::nullopt,
                                    env_with(silent_quic())));
  ASSERT_TRUE(r) << r.error().chain();
  auto side = wait(relay);
  ASSERT_TRUE(side);
  ASSERT_GE(side->hello.size(), 4u);
  // Only the first four bytes matter here. They differ from the host's hello above in the third
  // byte, for the role, and in the fourth, for the empty name.
  EXPECT_EQ(Bytes(side->hello.begin(), side->hello.begin() + 4), (Bytes{0x87, 0x0a, 0x01, 0x60}));
  EXPECT_FALSE(r->hello_a);
  EXPECT_EQ(r->hello_b, 0u);
}

TEST_F(ConnectRelayTest, AnswersThatFailTheHandshake) {
  // The length bytes 01 00 01 00 read as 1 + 65536 = 65537, one more than 65536, so the length
  // alone is enough for a refusal.
  Bytes big(65537 + 4, 0);
  big[0] = 0x01;
  big[1] = 0x00;
  big[2] = 0x01;  // 65537
  Bytes fifth_item = {0x85, 0x0a, 0xf6, 0x09, 0x07, 0x61, 'x'};
  struct Case {
    Bytes answer;
    bool end;
    std::string error;  // empty: success
  };
  // The first case succeeds although its answer has one item more than expected, so extra trailing
  // items are ignored. The last three end the stream at different points: before any byte, after
  // two of the four length bytes, and after two of the five body bytes announced. Each has its own
  // error text.
  const std::vector<Case> cases = {
      {frame_of(fifth_item), false, ""},
      {frame_of(Bytes{0x81, 0x0b}), false, "protocol version mismatch (server 11, client 10)"},
      {frame_of(Bytes{0x80}), false, "unexpected answer from the server: "},
      {frame_of(Bytes{0x0a}), false, "unexpected answer from the server: "},
      {big, false, "message too large: 65537 bytes"},
      {{}, true, "the server closed the connection during the handshake"},
      {{0x05, 0x00}, true, "io: unexpected end of file"},
      {{0x05, 0x00, 0x00, 0x00, 0x81, 0x0a}, true, "io: early eof"},
  };
  for (const auto& c : cases) {
    auto relay = start(wss_relay(*listener, false, c.answer, c.end));
    auto r = run(connect_relay_server(Role::Controller, settings(wss_server(), PinnedSha256{test_cert().fingerprint}),
                                      make_cert_mismatch_flag(), std::nullopt, env_with(silent_quic())));
    auto side = wait(relay);
    ASSERT_TRUE(side);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(r->version, 10);
      EXPECT_FALSE(r->hello_a);
      EXPECT_EQ(r->hello_b, 7u);
    } else {
      ASSERT_FALSE(r);
      // Only the beginning of the chain is compared, because the "unexpected answer" cases
      // continue with decoder details that are not fixed here.
      EXPECT_EQ(r.error().chain().substr(0, c.error.size()), c.error) << r.error().chain();
    }
  }
}

TEST_F(ConnectRelayTest, IncompatibleVersionIsAProblemAndTheCertificateIsStillRemembered) {
  auto store = std::make_shared<CountingStore>();
  auto relay = start(wss_relay(*listener, false, server_hello({11, std::nullopt, std::nullopt, std::nullopt}), false));
  auto r = run(connect_relay_server(Role::Controller, settings(wss_server(), TrustOnFirstUse{store}),
                                    make_cert_mismatch_flag(), std::nullopt, env_with(silent_quic())));
  ASSERT_FALSE(r);
  // The fallback kind passed in is serverUnreachable, so getting the incompatible problem shows
  // that it was carried inside the error and not made up from the default.
  EXPECT_EQ(problem_from_error(r.error(), ProblemKind::serverUnreachable), Problem::incompatible_versions(11, 10));
  // The key is the server text as configured, prefix and slash included. Saving does not depend on
  // the version check passing.
  EXPECT_EQ(store->memory.remembered(wss_server()), test_cert().fingerprint);
  EXPECT_EQ(store->saves, 1);
  ASSERT_TRUE(wait(relay));
}

TEST_F(ConnectRelayTest, HandshakeTimesOutAfterEightSeconds) {
  auto relay = start(wss_relay(*listener, false, {}, false));
  auto call = start(connect_relay_server(Role::Controller, settings(wss_server(), PinnedSha256{test_cert().fingerprint}),
                                         make_cert_mismatch_flag(), std::nullopt, env_with(silent_quic())));
  // The relay has read the client hello by now and stays silent. Keeping `side` in scope holds the
  // stream open; closing it would end the call with a different error before the limit.
  auto side = wait(relay);
  ASSERT_TRUE(side);
  // Lets the call arrive at its wait for the hello before time moves. 7999 ms then leaves it
  // pending and one more reaches the 8 seconds of kServerHelloLimit.
  settle();
  clock.advance(std::chrono::milliseconds(7999));
  settle();
  EXPECT_NE(call.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  clock.advance(std::chrono::milliseconds(1));
  auto r = wait(call);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "server handshake timed out");
}

TEST_F(ConnectRelayTest, TrustOnFirstUseRemembersOnceThenPins) {
  log::Capture logs;
  auto store = std::make_shared<CountingStore>();
  const auto s = settings(wss_server(), TrustOnFirstUse{store});
  {
    auto relay = start(wss_relay(*listener, false, server_hello(), false));
    auto r = run(connect_relay_server(Role::Host, s, make_cert_mismatch_flag(), std::nullopt, env_with(silent_quic())));
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_TRUE(wait(relay));
  }
  EXPECT_EQ(store->saves, 1);
  EXPECT_EQ(store->memory.remembered(wss_server()), test_cert().fingerprint);
  EXPECT_TRUE(logs.contains(kNet, log::Level::info,
                            fmt::format("first connection to this server, remembering its certificate server={} "
                                        "fingerprint={}",
                                        wss_server(), hex_encode_fingerprint(test_cert().fingerprint))));
  // Now pinned: nothing is remembered again.
  {
    auto relay = start(wss_relay(*listener, false, server_hello(), false));
    auto r = run(connect_relay_server(Role::Host, s, make_cert_mismatch_flag(), std::nullopt, env_with(silent_quic())));
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_TRUE(wait(relay));
  }
  // Each call loads once, giving two loads, but only the first found nothing and saved. The
  // settings object is the same in both, so the change from remembering to pinning comes from the
  // store.
  EXPECT_EQ(store->saves, 1);
  EXPECT_EQ(store->loads, 2);
  // A different remembered certificate is refused as a mismatch.
  Fingerprint other{};
  store->memory.remember(wss_server(), other);
  auto flag = make_cert_mismatch_flag();
  // The handshake needs a peer on the listener even though the client is going to refuse it; what
  // accept returns is of no interest.
  auto accepting = start(listener->accept());
  auto r = run(connect_relay_server(Role::Host, s, flag, std::nullopt, env_with(silent_quic())));
  ASSERT_FALSE(r);
  EXPECT_TRUE(*flag);
  EXPECT_NE(r.error().chain().find("server certificate fingerprint mismatch"), std::string::npos);
}

TEST_F(ConnectRelayTest, WebPkiSeesNoFingerprintAndRemembersNothing) {
  auto flag = make_cert_mismatch_flag();
  auto accepting = start(listener->accept());
  auto r = run(connect_relay_server(Role::Host, settings(wss_server(), WebPki{}), flag, std::nullopt,
                                    env_with(silent_quic())));
  ASSERT_FALSE(r);  // the test certificate is not under a web PKI root
  // A certificate that fails web PKI validation is an ordinary TLS failure. The flag is reserved
  // for a differing pin, so it stays unset.
  EXPECT_FALSE(*flag);
  EXPECT_NE(r.error().chain().find("TLS handshake with"), std::string::npos);
}

TEST_F(ConnectRelayTest, SilentQuicFallsBackAfterThreeSeconds) {
  log::Capture logs;
  auto relay = start(wss_relay(*listener, false, server_hello(), false));
  auto call = start(connect_relay_server(Role::Controller,
                                         settings(plain_server(), PinnedSha256{test_cert().fingerprint}, plain_server()),
                                         make_cert_mismatch_flag(), std::nullopt, env_with(silent_quic())));
  // Two sleepers are needed: the attempt's own day-long sleep and the limit on the QUIC phase.
  // Advancing earlier would start the limit from a later time and upset the count of 2999 + 1 =
  // 3000 ms.
  run_until([&] { return quic_attempts == 1 && clock.sleepers() >= 2; });
  clock.advance(std::chrono::milliseconds(2999));
  settle();
  EXPECT_FALSE(logs.contains(kNet, log::Level::warn, "QUIC unavailable"));
  EXPECT_NE(relay.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  clock.advance(std::chrono::milliseconds(1));
  auto r = wait(call);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(r->via_wss);
  ASSERT_TRUE(wait(relay));
  EXPECT_TRUE(logs.contains(kNet, log::Level::warn,
                            fmt::format("QUIC unavailable, falling back to WSS over TCP/TLS server={} fallback={} "
                                        "error=timed out connecting to {}",
                                        plain_server(), plain_server(), plain_server())));
  EXPECT_TRUE(logs.contains(kNet, log::Level::info,
                            fmt::format("connected via WSS TCP/TLS fallback fallback={}", plain_server())));
}

TEST_F(ConnectRelayTest, WithoutFallbackQuicHasEightSecondsAndItsErrorStands) {
  auto call = start(connect_relay_server(Role::Controller,
                                         settings(plain_server(), PinnedSha256{test_cert().fingerprint}),
                                         make_cert_mismatch_flag(), std::nullopt, env_with(silent_quic())));
  run_until([&] { return quic_attempts == 1 && clock.sleepers() >= 2; });
  // Three seconds is where a configured fallback would have taken over. Without one the call goes
  // on to 3 + 5 = 8 seconds, the length of kQuicPhaseAlone.
  clock.advance(std::chrono::seconds(3));
  settle();
  EXPECT_NE(call.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  clock.advance(std::chrono::seconds(5));
  auto r = wait(call);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), fmt::format("timed out connecting to {}", plain_server()));
}

// A fallback that would work is configured, so the only thing stopping it is the mismatch. The
// QUIC error is returned as it is, without the wording used when both transports fail.
TEST_F(ConnectRelayTest, QuicMismatchNeverFallsBack) {
  auto flag = make_cert_mismatch_flag();
  auto r = run(connect_relay_server(Role::Controller,
                                    settings(plain_server(), PinnedSha256{test_cert().fingerprint}, plain_server()),
                                    flag, std::nullopt, env_with(mismatching_quic())));
  ASSERT_FALSE(r);
  EXPECT_TRUE(*flag);
  EXPECT_EQ(r.error().chain(),
            fmt::format("can't connect to {}: server certificate fingerprint mismatch", plain_server()));
  settle();
  // No WebSocket connection was made: the listener still waits for its first.
  auto relay = start(wss_relay(*listener, false, server_hello(), false));
  // A connection made during the call would have been waiting in the listener and would complete
  // this accept at once, whether or not its client had gone.
  settle();
  EXPECT_NE(relay.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST_F(ConnectRelayTest, BothTransportsFailing) {
  // The fallback points at a port where nothing listens.
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string dead = fmt::format("127.0.0.1:{}", probe.local_endpoint().port());
  probe.close();
  QuicConnector refusing = [](asio::ip::udp::endpoint ep, std::string, RelayTrust,
                              CertMismatchFlag) -> awaitable<Result<QuicAttempt>> {
    co_return fail(Error("connection refused").context(fmt::format("can't connect to {}:{}", ep.address().to_string(), ep.port())));
  };
  auto r = run(connect_relay_server(Role::Controller, settings(plain_server(), PinnedSha256{}, dead), make_cert_mismatch_flag(),
                                    std::nullopt, env_with(refusing)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            fmt::format("both QUIC (can't connect to {}: connection refused) and WSS fallback (TCP connect to {} failed) failed",
                        plain_server(), dead));
  // An unresolvable fallback fails with its resolution error alone.
  auto r2 = run(connect_relay_server(Role::Controller, settings(plain_server(), PinnedSha256{}, "name.invalid:443"),
                                     make_cert_mismatch_flag(), std::nullopt, env_with(refusing)));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "can't resolve name.invalid:443");
  // So does an unresolvable server, with no fallback tried.
  auto r3 = run(connect_relay_server(Role::Controller, settings("name.invalid:4433", PinnedSha256{}, plain_server()),
                                     make_cert_mismatch_flag(), std::nullopt, env_with(refusing)));
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), "can't resolve name.invalid:4433");
}

TEST_F(ConnectRelayTest, QuicConnectionCarriesTheHandshakeAndRemembersItsFingerprint) {
  // The fallback "x:1" given below is only there to show that it goes unused when QUIC gets
  // through at once.
  auto [a, b] = testing::make_fake_conn_pair(io.get_executor());
  auto quic = std::make_shared<FakeQuic>(a, io.get_executor());
  auto store = std::make_shared<CountingStore>();
  Fingerprint seen{};
  seen[3] = 3;
  auto call = start(connect_relay_server(Role::Host, settings("[::1]:4433", TrustOnFirstUse{store}, "x:1"),
                                         make_cert_mismatch_flag(), std::nullopt, env_with(working_quic(quic, seen))));
  // The relay's stream appears only once the client has opened its control stream, so it must not
  // be moved out before that.
  run_until([&] { return quic->relay.recv != nullptr; });
  auto side = run(relay_answers(RelaySide{nullptr, std::move(quic->relay), {}, std::nullopt}, false,
                                server_hello({10, 1, 10, 2}), false));
  ASSERT_TRUE(side);
  auto r = wait(call);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_FALSE(r->via_wss);
  EXPECT_EQ(r->hello_a, 1u);
  EXPECT_EQ(r->hello_b, 2u);
  EXPECT_EQ(seen_server_name, "corvane");
  // The store is empty at this point, so the attempt is told to accept and report the certificate.
  // The fingerprint it returns is then saved under the configured address, brackets included.
  EXPECT_EQ(seen_trust, RelayTrust::remember());
  EXPECT_EQ(store->memory.remembered("[::1]:4433"), seen);
}

}  // namespace
}  // namespace corvane::link::relay
