#include "tools/relay/relay.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "base/log.h"
#include "link/lane_test_support.h"
#include "link/controller/connect.h"
#include "link/lanes.h"
#include "link/relay/control.h"
#include "link/wire.h"
#include "link/ws/frame.h"
#include "link/ws/link.h"
#include "link/ws/test_support.h"
#include "tools/relay/options.h"
#include "tools/relay/relay_process.h"
#include "tools/relay/server.h"
#include "tools/relay/wss_client_conn.h"

namespace corvane::tools::relay {
namespace {

namespace asio = boost::asio;
namespace cm = proto::client_msg;
namespace sm = proto::server_msg;
using asio::awaitable;
using link::Bytes;
using link::ws::WssConn;
using proto::ClientMsg;
using proto::ServerMsg;

// A client of the relay over the WebSocket link, as host and controller
// code would speak to it.
struct Client {
  WssConn link;
  std::optional<link::ws::Fingerprint> fingerprint;
  link::SendStreamPtr send;
  link::RecvStreamPtr recv;
  std::optional<proto::ServerHello> hello;
  int newer_skipped = 0;
};

Bytes lane_bytes(std::uint64_t session_id, std::uint8_t code, std::string_view payload) {
  const auto header = link::encode_lane_header(session_id, code);
  Bytes out(header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes datagram(std::uint64_t session_id, std::uint8_t kind, std::uint8_t tail) {
  Bytes out(9 + 1);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(session_id >> (8 * i));
  out[8] = kind;
  out[9] = tail;
  return out;
}

using corvane::link::testing::read_to_end;

class TestRelayTest : public link::ws::testing::LinkTest {
 protected:
  void start_relay(RelayOptions options = {}) {
    TestRelayConfig config;
    config.options = options;
    auto r = TestRelay::start(io.get_executor(), config, clock);
    ASSERT_TRUE(r) << r.error().chain();
    relay = std::move(*r);
  }
  void TearDown() override {
    if (relay) relay->stop();
    settle();
    LinkTest::TearDown();
  }

  awaitable<Result<Client>> connect_async(proto::RelayRole role, std::string name,
                                          std::optional<ClientMsg> first, bool read_hello) {
    link::ws::WssTrust trust;
    auto connected = co_await link::ws::open_wss_link(relay->wss_endpoint(), "localhost", relay->wss_server_text(),
                                                      trust, std::make_shared<std::atomic<bool>>(false), clock);
    if (!connected) co_return fail(connected.error());
    Client c;
    c.link = connected->conn;
    c.fingerprint = connected->fingerprint;
    auto control = co_await link::relay::RelayConn(c.link).open_control();
    if (!control) co_return fail(control.error());
    c.send = std::move(control->send);
    c.recv = std::move(control->recv);
    Bytes out;
    proto::encode_client_hello_frame(out, proto::ClientHello{10, role, std::move(name), "TestOS"});
    if (first) proto::encode_client_msg_frame(out, *first);
    auto w = co_await c.send->write_all(out);
    if (!w) co_return fail(w.error().to_error());
    if (read_hello) {
      auto frame = co_await link::read_frame(*c.recv, proto::kRelayControlFrameLimit);
      if (!frame || !*frame) co_return fail("no hello answer");
      auto hello = proto::decode_server_hello(**frame);
      if (!hello) co_return fail(hello.error().to_error());
      c.hello = *hello;
    }
    co_return c;
  }
  Client connect(proto::RelayRole role, std::string name = "PC", std::optional<ClientMsg> first = std::nullopt) {
    auto c = run(connect_async(role, std::move(name), std::move(first), true));
    if (!c) {
      ADD_FAILURE() << c.error().chain();
      throw std::runtime_error("no client");
    }
    return std::move(*c);
  }
  Client host(std::optional<proto::SavedCode> saved = std::nullopt, bool rekey = false) {
    return connect(proto::RelayRole::Host, "HostPC", ClientMsg{cm::Register{saved, true, rekey}});
  }

  // The next message the relay sent, passing over newer ones as readers do;
  // nothing at the end of the stream.
  awaitable<std::optional<ServerMsg>> next_async(Client& c) {
    for (;;) {
      auto frame = co_await link::read_frame(*c.recv, proto::kRelayControlFrameLimit);
      if (!frame || !*frame) co_return std::nullopt;
      auto m = proto::decode_server_msg(**frame);
      if (!m) co_return std::nullopt;
      if (m->is_newer()) {
        ++c.newer_skipped;
        continue;
      }
      co_return m->message;
    }
  }
  template <class M>
  M next(Client& c) {
    auto m = run(next_async(c));
    if (!m || !std::holds_alternative<M>(*m)) {
      ADD_FAILURE() << "expected " << M::kName;
      throw std::runtime_error("unexpected message");
    }
    return std::get<M>(*m);
  }
  void send(Client& c, const ClientMsg& m) {
    Bytes out;
    proto::encode_client_msg_frame(out, m);
    ASSERT_TRUE(run(c.send->write_all(out)));
  }

  struct Session {
    Client host, controller;
    proto::RelaySecret secret{};
    std::uint32_t code = 0;
    sm::Incoming incoming;
    proto::SessionGrant grant;
  };
  Session session() {
    Session s;
    s.host = host();
    s.controller = connect(proto::RelayRole::Controller, "Ctl");
    auto registered = next<sm::Registered>(s.host);
    s.code = registered.code;
    s.secret = registered.secret;
    send(s.controller, cm::Connect{1, s.code, std::nullopt, {0xAB}});
    s.incoming = next<sm::Incoming>(s.host);
    auto result = next<sm::ConnectResult>(s.controller);
    EXPECT_TRUE(result.grant);
    if (result.grant) s.grant = *result.grant;
    return s;
  }

  std::unique_ptr<TestRelay> relay;
};

TEST_F(TestRelayTest, HelloCarriesTheVersionAndTheCertificateIsTheOnePrinted) {
  start_relay();
  Client c = connect(proto::RelayRole::Controller);
  ASSERT_TRUE(c.hello);
  EXPECT_EQ(link::relay::check_server_hello(*c.hello).value(), 10);
  EXPECT_EQ(c.hello->min_version, 10);
  ASSERT_TRUE(c.fingerprint);
  EXPECT_EQ(*c.fingerprint, relay->fingerprint());
  auto ready = parse_ready_line(relay->ready_line());
  ASSERT_TRUE(ready) << ready.error().chain();
  EXPECT_EQ(ready->wss_port, relay->wss_endpoint().port());
  EXPECT_EQ(ready->fingerprint.size(), 64u);
  ASSERT_TRUE(relay->quic_endpoint());
  EXPECT_EQ(ready->quic_port, relay->quic_endpoint()->port());
}

TEST_F(TestRelayTest, WithoutUdpThereIsNoQuicListener) {
  TestRelayConfig config;
  config.udp = false;
  auto r = TestRelay::start(io.get_executor(), config, clock);
  ASSERT_TRUE(r) << r.error().chain();
  relay = std::move(*r);
  EXPECT_FALSE(relay->quic_endpoint());
  EXPECT_EQ(relay->quic_server_text(), "");
  auto ready = parse_ready_line(relay->ready_line());
  ASSERT_TRUE(ready);
  EXPECT_FALSE(ready->quic_port);
}

TEST_F(TestRelayTest, RegistrationGivesCodesAndAKnownSecretKeepsItsCode) {
  start_relay();
  Client first = host();
  auto registered = next<sm::Registered>(first);
  EXPECT_LE(registered.code, 999999u);
  EXPECT_EQ(relay->relay().registered_codes(), 1u);
  first.link.close(0, "bye");
  run_until([&] { return relay->relay().online_hosts() == 0; });

  // The saved code and secret come back unchanged.
  Client again = host(proto::SavedCode{registered.code, registered.secret});
  EXPECT_EQ(next<sm::Registered>(again), registered);
  // With the rekey flag: the same code with a new secret.
  again.link.close(0, "bye");
  run_until([&] { return relay->relay().online_hosts() == 0; });
  Client rekeyed = host(proto::SavedCode{registered.code, registered.secret}, true);
  auto fresh = next<sm::Registered>(rekeyed);
  EXPECT_EQ(fresh.code, registered.code);
  EXPECT_NE(fresh.secret, registered.secret);
  // Someone else's code with a wrong secret gets a code of its own.
  Client other = host(proto::SavedCode{registered.code, registered.secret});
  auto own = next<sm::Registered>(other);
  EXPECT_NE(own.code, registered.code);
  EXPECT_EQ(relay->relay().registered_codes(), 2u);
}

TEST_F(TestRelayTest, ConnectByCodeTellsTheHostAndGrantsTheController) {
  start_relay();
  Session s = session();
  EXPECT_EQ(s.incoming.session_id, s.grant.session_id);
  EXPECT_EQ(s.incoming.peer.name, "Ctl");
  EXPECT_EQ(s.incoming.peer.ip, asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(s.incoming.init, Bytes{0xAB});
  EXPECT_EQ(s.incoming.observed.to_endpoint().address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(s.grant.host_name, "HostPC");
  EXPECT_EQ(s.grant.host_os, "TestOS");
  EXPECT_EQ(s.grant.observed.to_endpoint().address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(relay->relay().session_count(), 1u);
}

TEST_F(TestRelayTest, JoinWaitsUntilEveryTaskStopCancelledHasEnded) {
  start_relay();
  Session s = session();
  ASSERT_EQ(relay->relay().client_count(), 2u);
  relay->stop();
  EXPECT_EQ(relay->relay().client_count(), 2u) << "the clients' tasks unwind on the executor";
  run(relay->join());
  EXPECT_EQ(relay->relay().client_count(), 0u);
  relay.reset();
}

TEST_F(TestRelayTest, UnknownAndOfflineCodesAreRefusedAndHostOnlineFollows) {
  start_relay();
  Client ctl = connect(proto::RelayRole::Controller);
  Client h = host();
  auto registered = next<sm::Registered>(h);
  send(ctl, cm::Connect{1, (registered.code + 1) % 1000000, std::nullopt, {}});
  auto unknown = next<sm::ConnectResult>(ctl);
  EXPECT_EQ(unknown.req_id, 1u);
  EXPECT_FALSE(unknown.grant);
  EXPECT_EQ(link::relay::connect_outcome(unknown).error(), link::Problem::of(link::ProblemKind::codeNotFound));

  h.link.close(0, "bye");
  run_until([&] { return relay->relay().online_hosts() == 0; });
  send(ctl, cm::Connect{2, registered.code, std::nullopt, {}});
  auto offline = next<sm::ConnectResult>(ctl);
  EXPECT_EQ(offline.req_id, 2u);
  EXPECT_EQ(offline.reason, proto::ConnectRefusal::Offline);

  Client back = host(proto::SavedCode{registered.code, registered.secret});
  EXPECT_EQ(next<sm::Registered>(back).code, registered.code);
  EXPECT_EQ(next<sm::HostOnline>(ctl).code, registered.code);
}

TEST_F(TestRelayTest, LanesAreForwardedWithTheirHeaderInBothDirections) {
  start_relay();
  Session s = session();
  const std::uint64_t id = s.grant.session_id;

  auto up = run(s.controller.link.open_uni());
  ASSERT_TRUE(up);
  ASSERT_TRUE(run(up->write_all(lane_bytes(id, 0, "hello host"))));
  ASSERT_TRUE(up->finish());
  auto at_host = run(s.host.link.accept_uni());
  ASSERT_TRUE(at_host);
  link::relay::RelayRecvStream up_recv(std::move(*at_host));
  auto got = run(read_to_end(up_recv));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, lane_bytes(id, 0, "hello host"));

  // A video lane from the host; its reset reaches the controller with the code.
  auto down = run(s.host.link.open_uni());
  ASSERT_TRUE(down);
  ASSERT_TRUE(run(down->write_all(lane_bytes(id, 2, "frame"))));
  auto at_ctl = run(s.controller.link.accept_uni());
  ASSERT_TRUE(at_ctl);
  auto recv = std::make_unique<link::relay::RelayRecvStream>(std::move(*at_ctl));
  std::array<std::uint8_t, 14> first{};
  ASSERT_TRUE(run(recv->read_exact(first)));
  EXPECT_EQ(Bytes(first.begin(), first.end()), lane_bytes(id, 2, "frame"));
  down->reset(7);
  auto after = run(read_to_end(*recv));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), link::StreamError::reset(7));
}

TEST_F(TestRelayTest, LanesOfSomeoneElsesSessionAreStopped) {
  start_relay();
  Session s = session();
  Client stranger = connect(proto::RelayRole::Controller, "Other");
  auto lane = run(stranger.link.open_uni());
  ASSERT_TRUE(lane);
  ASSERT_TRUE(run(lane->write_all(lane_bytes(s.grant.session_id, 1, "sneaky"))));
  EXPECT_EQ(run(lane->stopped()), 0u);
  // An unknown session id too.
  auto unknown = run(s.controller.link.open_uni());
  ASSERT_TRUE(unknown);
  ASSERT_TRUE(run(unknown->write_all(lane_bytes(s.grant.session_id + 1, 1, "x"))));
  EXPECT_EQ(run(unknown->stopped()), 0u);
  // The host saw only its own session's lane.
  auto own = run(s.controller.link.open_uni());
  ASSERT_TRUE(own);
  ASSERT_TRUE(run(own->write_all(lane_bytes(s.grant.session_id, 1, "mine"))));
  own->finish();
  auto accepted = run(s.host.link.accept_uni());
  ASSERT_TRUE(accepted);
  link::relay::RelayRecvStream own_recv(std::move(*accepted));
  EXPECT_EQ(run(read_to_end(own_recv)).value(), lane_bytes(s.grant.session_id, 1, "mine"));
}

TEST_F(TestRelayTest, DatagramsGoToTheOtherEndOfTheirSessionOnly) {
  start_relay();
  Session s = session();
  Client stranger = connect(proto::RelayRole::Controller, "Other");
  const std::uint64_t id = s.grant.session_id;
  ASSERT_TRUE(stranger.link.send_datagram(datagram(id, 1, 0xEE)));
  ASSERT_TRUE(s.controller.link.send_datagram(Bytes{1, 2, 3}));
  ASSERT_TRUE(s.controller.link.send_datagram(datagram(id + 1, 1, 0xDD)));
  ASSERT_TRUE(s.controller.link.send_datagram(datagram(id, 1, 0x01)));
  EXPECT_EQ(run(s.host.link.read_datagram()).value(), datagram(id, 1, 0x01));
  ASSERT_TRUE(s.host.link.send_datagram(datagram(id, 0, 0x02)));
  EXPECT_EQ(run(s.controller.link.read_datagram()).value(), datagram(id, 0, 0x02));
  EXPECT_EQ(relay->relay().datagrams_forwarded(), 2u);
  EXPECT_EQ(relay->relay().datagrams_dropped(), 3u);
}

// A burst beyond what the controller's connection takes at once waits in
// the relay's queue for it instead of being dropped, as long as the queue
// holds it (192 datagrams).
TEST_F(TestRelayTest, ABurstLargerThanThePeersSendBufferArrivesWhole) {
  start_relay();
  Session s = session();
  const std::uint64_t id = s.grant.session_id;
  constexpr int kBurst = 150;
  auto sending = [](WssConn& conn, std::uint64_t id) -> awaitable<bool> {
    for (int i = 0; i < kBurst; ++i) {
      Bytes d = datagram(id, 1, static_cast<std::uint8_t>(i));
      d.resize(1000, 0x5A);
      if (!co_await conn.send_datagram_wait(d)) co_return false;
    }
    co_return true;
  };
  auto receiving = [](WssConn& conn) -> awaitable<std::vector<int>> {
    std::vector<int> seen(kBurst, 0);
    for (int i = 0; i < kBurst; ++i) {
      auto d = co_await conn.read_datagram();
      if (!d) break;
      if (d->size() == 1000) ++seen[(*d)[9]];
    }
    co_return seen;
  };
  auto received = start(receiving(s.controller.link));
  ASSERT_TRUE(run(sending(s.host.link, id)));
  const auto seen = wait(received);
  EXPECT_EQ(seen, std::vector<int>(kBurst, 1));
  EXPECT_EQ(relay->relay().datagrams_forwarded(), static_cast<std::uint64_t>(kBurst));
  EXPECT_EQ(relay->relay().datagrams_queue_full(), 0u);
}

// A controller that stops reading over the WebSocket holds up its host's
// link while the relay waits for room for its lane (the fallback's framing
// has no flow control per stream), but only until its own link ends by the
// idle limit (30 s). The host's link, which the relay holds back meanwhile,
// is not idle: it lives on, and carries its other sessions again.
TEST_F(TestRelayTest, AControllerThatStopsReadingOverTheWebSocketEndsOnlyItsOwnLink) {
  start_relay();
  Session s = session();
  Client honest = connect(proto::RelayRole::Controller, "Honest");
  send(honest, cm::Connect{2, s.code, std::nullopt, {0xAB}});
  next<sm::Incoming>(s.host);
  auto granted = next<sm::ConnectResult>(honest);
  ASSERT_TRUE(granted.grant);
  auto lane = run(s.host.link.open_uni());
  ASSERT_TRUE(lane);
  // The stalled controller never takes the lane; the relay stops it once
  // that controller is gone.
  auto flooding = start([](link::ws::WssSendStream& lane, std::uint64_t id) -> awaitable<void> {
    Bytes header = lane_bytes(id, 1, "");
    if (!co_await lane.write_all(header)) co_return;
    for (;;) {
      Bytes chunk(link::ws::kMaxDataPerFrame, 0x5a);
      if (!co_await lane.write_all(chunk)) co_return;
    }
  }(*lane, s.grant.session_id));
  // Until every queue and socket buffer on the way is full.
  settle_until_idle(std::chrono::milliseconds(50), std::chrono::seconds(30));
  for (int i = 0; i < 7; ++i) {
    clock.advance(std::chrono::seconds(10));
    settle_until_idle();
  }
  auto stalled_end = s.controller.link.close_reason();
  ASSERT_TRUE(stalled_end);
  EXPECT_EQ(stalled_end->text(), "websocket idle timeout");
  EXPECT_FALSE(s.host.link.close_reason());
  wait(flooding);

  auto to_honest = run(s.host.link.open_uni());
  ASSERT_TRUE(to_honest);
  ASSERT_TRUE(run(to_honest->write_all(lane_bytes(granted.grant->session_id, 1, "still here"))));
  ASSERT_TRUE(to_honest->finish());
  auto at_honest = run(honest.link.accept_uni());
  ASSERT_TRUE(at_honest);
  link::relay::RelayRecvStream recv(std::move(*at_honest));
  EXPECT_EQ(run(read_to_end(recv)).value(), lane_bytes(granted.grant->session_id, 1, "still here"));
  EXPECT_FALSE(s.host.link.close_reason());
}

TEST_F(TestRelayTest, RekeyAnswersWithANewSecretAndTheOldOneNoLongerKeepsTheCode) {
  start_relay();
  Client h = host();
  auto registered = next<sm::Registered>(h);
  send(h, cm::Rekey{registered.secret});
  auto rekeyed = next<sm::Rekeyed>(h);
  EXPECT_NE(rekeyed.secret, registered.secret);
  // A rekey with a secret that isn't the current one ends the connection.
  send(h, cm::Rekey{registered.secret});
  auto why = run(h.link.closed());
  EXPECT_EQ(why.code, kCloseProtocol);
  EXPECT_EQ(why.reason, "wrong secret");
  run_until([&] { return relay->relay().online_hosts() == 0; });
  // The new secret keeps the code, the old one doesn't.
  Client stale = host(proto::SavedCode{registered.code, registered.secret});
  EXPECT_NE(next<sm::Registered>(stale).code, registered.code);
  Client current = host(proto::SavedCode{registered.code, rekeyed.secret});
  EXPECT_EQ(next<sm::Registered>(current), (sm::Registered{registered.code, rekeyed.secret}));
}

TEST_F(TestRelayTest, ResumeTokensStopWorkingAfterARekey) {
  start_relay();
  Session s = session();
  send(s.controller, cm::Connect{2, s.code, s.grant.resume, {}});
  auto resumed = next<sm::ConnectResult>(s.controller);
  ASSERT_TRUE(resumed.grant);
  next<sm::Incoming>(s.host);
  send(s.host, cm::Rekey{s.secret});
  next<sm::Rekeyed>(s.host);
  send(s.controller, cm::Connect{3, s.code, s.grant.resume, {}});
  auto revoked = next<sm::ConnectResult>(s.controller);
  EXPECT_EQ(link::relay::connect_outcome(revoked).error(), link::Problem::of(link::ProblemKind::kicked));
  // Without a token the controller may ask again.
  send(s.controller, cm::Connect{4, s.code, std::nullopt, {}});
  EXPECT_TRUE(next<sm::ConnectResult>(s.controller).grant);
}

TEST_F(TestRelayTest, ReleaseFreesTheCodeAndFinishesTheControlStream) {
  start_relay();
  Client h = host();
  auto registered = next<sm::Registered>(h);
  send(h, cm::Release{});
  ASSERT_TRUE(h.send->finish());
  EXPECT_FALSE(run(next_async(h)));  // the relay's side ended cleanly
  EXPECT_EQ(relay->relay().registered_codes(), 0u);
  Client ctl = connect(proto::RelayRole::Controller);
  send(ctl, cm::Connect{3, registered.code, std::nullopt, {}});
  EXPECT_EQ(next<sm::ConnectResult>(ctl).reason, proto::ConnectRefusal::NotFound);
  // Reconnecting without a code gives a fresh one.
  Client fresh = host();
  EXPECT_EQ(next<sm::Registered>(fresh).code == registered.code, false);
}

TEST_F(TestRelayTest, RefusalSwitch) {
  RelayOptions options;
  options.refuse = proto::ConnectRefusal::Busy;
  start_relay(options);
  Client h = host();
  auto registered = next<sm::Registered>(h);
  Client ctl = connect(proto::RelayRole::Controller);
  send(ctl, cm::Connect{4, registered.code, std::nullopt, {}});
  auto refused = next<sm::ConnectResult>(ctl);
  EXPECT_EQ(link::relay::connect_outcome(refused).error(), link::Problem::of(link::ProblemKind::hostBusy));
  EXPECT_EQ(relay->relay().session_count(), 0u);
}

TEST_F(TestRelayTest, IncompatibleVersionSwitch) {
  RelayOptions options;
  options.min_version = options.max_version = 11;
  start_relay(options);
  Client c = connect(proto::RelayRole::Controller);
  ASSERT_TRUE(c.hello);
  EXPECT_EQ(c.hello->version, 11);
  auto checked = link::relay::check_server_hello(*c.hello);
  ASSERT_FALSE(checked);
  EXPECT_EQ(link::problem_from_error(checked.error(), link::ProblemKind::failed),
            link::Problem::incompatible_versions(11, 10));
  // Nothing follows the hello: the relay's side of the stream ends.
  EXPECT_FALSE(run(next_async(c)));
}

TEST_F(TestRelayTest, NewerVariantSwitch) {
  RelayOptions options;
  options.newer_variants = true;
  start_relay(options);
  Client h = host();
  next<sm::Registered>(h);
  EXPECT_EQ(h.newer_skipped, 1);
}

TEST_F(TestRelayTest, WrongHelloSwitch) {
  RelayOptions options;
  options.wrong_hello = true;
  start_relay(options);
  auto c = run(connect_async(proto::RelayRole::Controller, "PC", std::nullopt, false));
  ASSERT_TRUE(c);
  auto frame = run(link::read_frame(*c->recv, proto::kRelayControlFrameLimit));
  ASSERT_TRUE(frame && *frame);
  EXPECT_FALSE(proto::decode_server_hello(**frame));
}

TEST_F(TestRelayTest, SilenceSwitch) {
  RelayOptions options;
  options.silent = true;
  start_relay(options);
  auto c = run(connect_async(proto::RelayRole::Host, "PC", ClientMsg{cm::Register{}}, false));
  ASSERT_TRUE(c);
  run_until([&] { return relay->relay().client_count() == 1; });
  auto answer = start(link::read_frame(*c->recv, proto::kRelayControlFrameLimit));
  settle();
  EXPECT_NE(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(relay->relay().registered_codes(), 0u);
  c->link.close(0, "giving up");
  wait(answer);
}

TEST_F(TestRelayTest, DroppedDatagramsSwitch) {
  RelayOptions options;
  options.drop_datagrams = true;
  start_relay(options);
  Session s = session();
  ASSERT_TRUE(s.controller.link.send_datagram(datagram(s.grant.session_id, 1, 0x01)));
  run_until([&] { return relay->relay().datagrams_dropped() == 1; });
  EXPECT_EQ(relay->relay().datagrams_forwarded(), 0u);
}

TEST_F(TestRelayTest, LossySwitchDropsAShareOfTheDatagramsAndForwardsTheRest) {
  RelayOptions options;
  options.datagram_loss_percent = 50;
  start_relay(options);
  Session s = session();
  constexpr std::uint64_t kSent = 200;
  for (std::uint64_t i = 0; i < kSent; ++i)
    ASSERT_TRUE(run(s.controller.link.send_datagram_wait(datagram(s.grant.session_id, 1, static_cast<std::uint8_t>(i)))));
  run_until([&] { return relay->relay().datagrams_dropped() + relay->relay().datagrams_forwarded() == kSent; });
  // 200 draws at even odds: either count outside 40..160 has a chance below 1e-17.
  EXPECT_GT(relay->relay().datagrams_dropped(), 40u);
  EXPECT_GT(relay->relay().datagrams_forwarded(), 40u);
  EXPECT_EQ(relay->relay().datagrams_queue_full(), 0u);
}

TEST_F(TestRelayTest, AFirstMessageThatIsNotAHelloEndsTheConnection) {
  start_relay();
  auto connected = run(link::ws::open_wss_link(relay->wss_endpoint(), "localhost", relay->wss_server_text(),
                                               link::ws::WssTrust{}, std::make_shared<std::atomic<bool>>(false),
                                               clock));
  ASSERT_TRUE(connected);
  auto control = run(connected->conn.open_control());
  ASSERT_TRUE(control);
  Bytes out;
  proto::encode_client_msg_frame(out, cm::Release{});
  ASSERT_TRUE(run(control->first.write_all(out)));
  auto why = run(connected->conn.closed());
  EXPECT_EQ(why, (link::RelayClose{kCloseProtocol, "expected a hello"}));
}

TEST_F(TestRelayTest, NeitherCodesNorSecretsNorTokensAreLogged) {
  log::Capture capture;
  start_relay();
  Session s = session();
  send(s.host, cm::Rekey{s.secret});
  auto rekeyed = next<sm::Rekeyed>(s.host);
  auto hex = [](std::span<const std::uint8_t> bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
  };
  EXPECT_FALSE(capture.any_contains(hex(s.secret)));
  EXPECT_FALSE(capture.any_contains(hex(rekeyed.secret)));
  EXPECT_FALSE(capture.any_contains(hex(s.grant.resume)));
  EXPECT_FALSE(capture.any_contains(proto::format_control_code(s.code)));
  // A six-digit number could turn up inside a session id by chance; shorter
  // codes are left out of this check for the same reason.
  if (s.code >= 100000) {
    for (const auto& line : capture.lines()) {
      if (line.text.find(std::to_string(s.grant.session_id)) != std::string::npos) continue;
      EXPECT_EQ(line.text.find(std::to_string(s.code)), std::string::npos) << line.text;
    }
  }
}

// Lowers the descriptor limit to what is open now and takes every free
// descriptor below it, so that the next accept fails with EMFILE; gives both
// back when it goes.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int seed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int highest = seed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ::setrlimit(RLIMIT_NOFILE, &low);
    held_.push_back(seed);
    for (;;) {
      const int fd = ::fcntl(seed, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }
  ~DescriptorsExhausted() { release(); }
  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

TEST_F(TestRelayTest, AcceptingGoesOnAfterRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour sanitizer checks a call's object through a pipe
  // of its own, which it can't open without descriptors: it reports calls
  // made while none are left.
  GTEST_SKIP() << "needs descriptors the sanitizers take";
#endif
  log::Capture capture;
  start_relay();
  asio::ip::tcp::socket early(io);
  early.open(asio::ip::tcp::v4());
  {
    DescriptorsExhausted exhausted;
    // The connection waits in the listener's backlog; taking it fails.
    early.connect(relay->wss_endpoint());
    run_until([&] {
      return capture.contains("corvane_test_relay", log::Level::warn, "can't accept a WSS connection");
    });
  }
  clock.advance(std::chrono::seconds(1));
  Client c = connect(proto::RelayRole::Controller);
  EXPECT_TRUE(c.hello);
  EXPECT_FALSE(capture.contains("corvane_test_relay", log::Level::info, "WSS listener ended"));
}

// One write carrying more connect requests than a client's outbox holds: the
// relay stops reading the controller while the host's outbox is full, and
// every request reaches the host, which stays connected.
TEST_F(TestRelayTest, ABurstOfConnectRequestsSlowsItsSenderInsteadOfDroppingTheHost) {
  start_relay();
  Client h = host();
  const auto code = next<sm::Registered>(h).code;
  Client ctl = connect(proto::RelayRole::Controller, "Ctl");
  constexpr std::uint32_t kRequests = kOutboxDepth + 4;
  Bytes burst;
  for (std::uint32_t i = 1; i <= kRequests; ++i) proto::encode_client_msg_frame(burst, cm::Connect{i, code, std::nullopt, {}});
  ASSERT_TRUE(run(ctl.send->write_all(burst)));
  settle();
  for (std::uint32_t i = 1; i <= kRequests; ++i) {
    auto incoming = run(next_async(h));
    ASSERT_TRUE(incoming && std::holds_alternative<sm::Incoming>(*incoming)) << "request " << i;
  }
  for (std::uint32_t i = 1; i <= kRequests; ++i) {
    auto result = next<sm::ConnectResult>(ctl);
    EXPECT_EQ(result.req_id, i);
    EXPECT_TRUE(result.grant);
  }
  EXPECT_FALSE(h.link.close_reason());
  EXPECT_EQ(relay->relay().online_hosts(), 1u);
}

TEST_F(TestRelayTest, ExpiredTokensAndLongOfflineHostsArePruned) {
  start_relay();
  Session s = session();
  send(s.controller, cm::Connect{2, s.code, s.grant.resume, {}});
  ASSERT_TRUE(next<sm::ConnectResult>(s.controller).grant);
  EXPECT_EQ(relay->relay().resume_tokens(), 2u);
  s.host.link.close(0, "bye");
  s.controller.link.close(0, "bye");
  run_until([&] { return relay->relay().client_count() == 0; });
  EXPECT_EQ(relay->relay().registered_codes(), 1u);

  // A day later the tokens and the offline host are gone with the next
  // registration.
  clock.advance(kOfflineHostLifetime + kResumeTokenLifetime);
  Client other = host();
  next<sm::Registered>(other);
  EXPECT_EQ(relay->relay().registered_codes(), 1u);
  EXPECT_EQ(relay->relay().resume_tokens(), 0u);
  // The forgotten host gets its code back with its secret.
  Client back = host(proto::SavedCode{s.code, s.secret});
  EXPECT_EQ(next<sm::Registered>(back), (sm::Registered{s.code, s.secret}));
  // Its old resume token does not come back with it.
  Client ctl = connect(proto::RelayRole::Controller, "Ctl");
  send(ctl, cm::Connect{3, s.code, s.grant.resume, {}});
  EXPECT_EQ(next<sm::ConnectResult>(ctl).reason, proto::ConnectRefusal::Revoked);
}

TEST_F(TestRelayTest, RegistrationIsRefusedOnceEveryCodeIsTaken) {
  RelayOptions options;
  options.code_count = 3;
  start_relay(options);
  std::vector<Client> hosts;
  std::set<std::uint32_t> codes;
  for (int i = 0; i < 3; ++i) {
    hosts.push_back(host());
    codes.insert(next<sm::Registered>(hosts.back()).code);
  }
  EXPECT_EQ(codes, (std::set<std::uint32_t>{100000, 100001, 100002}));
  auto refused = run(connect_async(proto::RelayRole::Host, "HostPC", ClientMsg{cm::Register{}}, false));
  ASSERT_TRUE(refused) << refused.error().chain();
  EXPECT_EQ(run(refused->link.closed()), (link::RelayClose{kCloseNoCode, "no control code is free"}));
  // A code given back is free for the next host.
  hosts.front().link.close(0, "bye");
  run_until([&] { return relay->relay().online_hosts() == 2; });
  send(hosts[1], cm::Release{});
  run_until([&] { return relay->relay().registered_codes() == 2; });
  Client next_host = host();
  EXPECT_TRUE(codes.contains(next<sm::Registered>(next_host).code));
}

// A controller dials only six-digit codes without a leading zero: every code
// the relay hands out, the lowest and highest of its space included, is one
// it accepts; a saved code it would refuse (an older relay handed those out)
// is replaced.
TEST_F(TestRelayTest, EveryCodeHandedOutCanBeDialled) {
  const auto dialable = [](std::uint32_t code) {
    return link::controller::check_connect(proto::format_control_code(code), {}, "laptop", "TestOS").has_value();
  };
  RelayOptions options;
  options.code_count = 6;
  start_relay(options);
  std::vector<Client> hosts;
  for (std::optional<std::uint32_t> saved : {std::optional<std::uint32_t>{}, {}, {0}, {42}, {99999}, {1000000}}) {
    SCOPED_TRACE(saved.value_or(~0u));
    std::optional<proto::SavedCode> record;
    if (saved) record = proto::SavedCode{*saved, {}};
    hosts.push_back(host(record));
    const auto code = next<sm::Registered>(hosts.back()).code;
    EXPECT_TRUE(dialable(code)) << code;
  }
}

// The relay's WebSocket side refuses a message larger than any frame of the
// link with the too-big close code, whatever the peer sends after it, and
// serves other clients on.
TEST_F(TestRelayTest, AMessageLargerThanAFrameEndsThatConnectionWithCode1009) {
  start_relay();
  for (std::size_t size : {link::ws::kMaxMessage + 1, std::size_t{2 * 1024 * 1024}}) {
    SCOPED_TRACE(size);
    auto raw = connect_raw_client(relay->wss_endpoint());
    Bytes big = link::ws::wss_data_frame(1, {});
    big.resize(size, 0x33);
    auto close = run([](std::shared_ptr<link::ws::WsStream> ws, Bytes b) -> awaitable<std::uint16_t> {
      // Written while reading, as the relay may close before taking all of it.
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, [](std::shared_ptr<link::ws::WsStream> w, Bytes m) -> awaitable<void> {
        co_await w->async_write(asio::buffer(m), asio::as_tuple(asio::use_awaitable));
      }(ws, std::move(b)), asio::detached);
      boost::beast::flat_buffer in;
      for (;;) {
        auto [ec, n] = co_await ws->async_read(in, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ws->reason().code;
        in.consume(n);
      }
    }(raw, std::move(big)));
    EXPECT_EQ(close, boost::beast::websocket::close_code::too_big);
  }
  Client host_after = host();
  next<sm::Registered>(host_after);
}

// A controller that sends thousands of host messages in one write gets a
// handful of warnings, not one each.
TEST_F(TestRelayTest, WarningsAClientCanRepeatAreRateLimited) {
  log::Capture capture;
  start_relay();
  Client ctl = connect(proto::RelayRole::Controller);
  Bytes flood;
  for (int i = 0; i < 20000; ++i) proto::encode_client_msg_frame(flood, cm::Release{});
  ASSERT_TRUE(run(ctl.send->write_all(flood)));
  // Its answer comes once every message before it has been read.
  send(ctl, cm::Connect{1, 0, std::nullopt, {}});
  next<sm::ConnectResult>(ctl);
  const auto warnings = capture.count("corvane_test_relay", log::Level::warn, "ignoring a message for the other role");
  EXPECT_GE(warnings, 1u);
  EXPECT_LE(warnings, 10u);
  std::size_t bytes = 0;
  for (const auto& line : capture.lines()) bytes += line.text.size();
  EXPECT_LT(bytes, 20000u);
  // Past the period, the next warning says how many were left out.
  clock.advance(std::chrono::seconds(10));
  send(ctl, cm::Release{});
  run_until([&] {
    return capture.contains("corvane_test_relay", log::Level::warn, "suppressed=");
  });
}

TEST(TestRelayOptions, CommandLine) {
  using V = std::vector<std::string_view>;
  auto plain = parse_command_line(V{});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->udp);
  EXPECT_EQ(plain->wss_port, 0);
  auto all = parse_command_line(V{"--address", "::1", "--wss-port", "4443", "--quic-port", "4433", "--no-udp",
                                  "--silent", "--wrong-hello", "--refuse", "9", "--protocol-version", "11",
                                  "--newer-variants", "--drop-datagrams", "--datagram-loss", "10"});
  ASSERT_TRUE(all) << all.error().chain();
  EXPECT_EQ(all->address, asio::ip::make_address("::1"));
  EXPECT_EQ(all->wss_port, 4443);
  EXPECT_EQ(all->quic_port, 4433);
  EXPECT_FALSE(all->udp);
  EXPECT_TRUE(all->options.silent && all->options.wrong_hello && all->options.newer_variants &&
              all->options.drop_datagrams);
  EXPECT_EQ(all->options.datagram_loss_percent, 10u);
  EXPECT_EQ(all->options.refuse, static_cast<proto::ConnectRefusal>(9));
  EXPECT_EQ(all->options.min_version, 11);
  EXPECT_EQ(all->options.max_version, 11);
  auto faults = parse_command_line(V{"--close-on-register", "7", "--repeat-registered", "--host-online-first",
                                     "--malformed-incoming"});
  ASSERT_TRUE(faults) << faults.error().chain();
  ASSERT_TRUE(faults->options.close_on_register);
  EXPECT_EQ(faults->options.close_on_register->code, 7u);
  EXPECT_TRUE(faults->options.repeat_registered && faults->options.host_online_first &&
              faults->options.malformed_incoming);
  auto ends = parse_command_line(V{"--end-on-register"});
  ASSERT_TRUE(ends && ends->options.close_on_register);
  EXPECT_FALSE(ends->options.close_on_register->code);
  const std::pair<V, const char*> bad[] = {
      {V{"--wss-port", "70000"}, "--wss-port needs a number up to 65535, not \"70000\""},
      {V{"--refuse"}, "--refuse needs a value"},
      {V{"--address", "nowhere"}, "--address needs an IP address, not \"nowhere\""},
      {V{"--frobnicate"}, "unknown option \"--frobnicate\""},
      {V{"--datagram-loss", "101"}, "--datagram-loss needs a share from 0 to 100, not 101"},
  };
  for (const auto& [args, message] : bad) EXPECT_EQ(parse_command_line(args).error().message(), message);
}

TEST(TestRelayProcess, PrintsItsReadyLineAndServesUntilStopped) {
  auto process = RelayProcess::start({"--refuse", "3"});
  ASSERT_TRUE(process) << process.error().chain();
  EXPECT_EQ((*process)->ready().address, "127.0.0.1");
  EXPECT_EQ((*process)->ready().fingerprint.size(), 64u);
  EXPECT_NE((*process)->ready().wss_port, 0);
  EXPECT_TRUE((*process)->ready().quic_port);

  // A controller over a real connection gets the switch's refusal.
  ManualClock clock;
  asio::io_context io;
  auto task = [&]() -> awaitable<Result<sm::ConnectResult>> {
    link::ws::WssTrust trust;
    auto connected = co_await link::ws::open_wss_link(
        {asio::ip::make_address("127.0.0.1"), (*process)->ready().wss_port}, "localhost",
        (*process)->wss_server_text(), trust, std::make_shared<std::atomic<bool>>(false), clock);
    if (!connected) co_return fail(connected.error());
    auto control = co_await connected->conn.open_control();
    if (!control) co_return fail("no control stream");
    Bytes out;
    proto::encode_client_hello_frame(out, proto::ClientHello{10, proto::RelayRole::Controller, "C", "OS"});
    proto::encode_client_msg_frame(out, cm::Connect{5, 123456, std::nullopt, {}});
    if (!co_await control->first.write_all(out)) co_return fail("can't write");
    auto recv = std::make_unique<link::relay::RelayRecvStream>(std::move(control->second));
    for (int i = 0; i < 2; ++i) {
      auto frame = co_await link::read_frame(*recv, proto::kRelayControlFrameLimit);
      if (!frame || !*frame) co_return fail("no answer");
      if (i == 0) continue;  // the hello
      auto m = proto::decode_server_msg(**frame);
      if (!m || m->is_newer()) co_return fail("not a message");
      connected->conn.close(0, "done");
      co_return std::get<sm::ConnectResult>(*m->message);
    }
    co_return fail("unreachable");
  };
  std::optional<Result<sm::ConnectResult>> result;
  asio::co_spawn(io, task(), [&](std::exception_ptr, Result<sm::ConnectResult> r) { result = std::move(r); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!result && std::chrono::steady_clock::now() < give_up) io.run_one_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << (*result).error().chain();
  EXPECT_EQ((*result)->req_id, 5u);
  EXPECT_EQ((*result)->reason, proto::ConnectRefusal::Offline);
  EXPECT_EQ((*process)->stop(), 0);
}

}  // namespace
}  // namespace corvane::tools::relay
