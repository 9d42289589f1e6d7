// The end-to-end handshake from one end to the other through the test relay
// over the WebSocket link: a host registers and gets its control code, a
// controller dials it with HandshakeInit in its connect request, the host
// gets it in `Incoming`, and both run their sides over the lanes that the
// relay forwards by session id.
#include <gtest/gtest.h>

#include "link/lanes.h"
#include "link/relay/conn.h"
#include "link/relay/connect.h"
#include "link/relay/control.h"
#include "link/secure/controller_handshake.h"
#include "link/secure/fake_host_gate.h"
#include "link/secure/host_handshake.h"
#include "link/wire.h"
#include "link/ws/test_support.h"
#include "proto/handshake.h"
#include "proto/relay.h"
#include "tools/relay/server.h"

namespace corvane::link::secure {
namespace {

namespace asio = boost::asio;
namespace cm = proto::client_msg;
namespace sm = proto::server_msg;

// One client of the relay: its connection, control stream and lane acceptor.
struct RelayClient {
  // Stays null until the test moves a connected client in, so TearDown checks it before closing.
  std::shared_ptr<relay::RelayConn> conn;
  SendStreamPtr control_send;
  RecvStreamPtr control_recv;
  std::shared_ptr<LaneRegistry> registry;
  std::unique_ptr<AcceptorHandle> acceptor;
};

// Runs the test body once per handshake pattern against a fresh relay. The executor and clock come
// from LinkTest, so its SetUp goes first and its TearDown last.
class HandshakeThroughTheRelay : public ws::testing::LinkTest,
                                 public ::testing::WithParamInterface<HandshakePattern> {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    auto r = tools::relay::TestRelay::start(io.get_executor(), {}, clock);
    // A failed ASSERT leaves SetUp with `test_relay` still null; gtest then skips the test body
    // but still runs TearDown.
    ASSERT_TRUE(r) << r.error().chain();
    test_relay = std::move(*r);
  }
  void TearDown() override {
    for (RelayClient* c : {&host, &controller}) {
      // The order runs from the users to the used: the acceptor goes before the connection it was
      // spawned on, and both clients go before the relay stops.
      c->acceptor.reset();
      if (c->conn) c->conn->close(0, "done");
    }
    if (test_relay) test_relay->stop();
    settle();
    LinkTest::TearDown();
  }

  // The program's own relay client, over the WebSocket fallback.
  asio::awaitable<Result<RelayClient>> connect(relay::Role role, std::optional<proto::ClientMsg> first) {
    // The port is read from the running relay, and its certificate is accepted by pinning the
    // fingerprint the relay reports.
    auto settings = std::make_shared<const relay::RelaySettings>(relay::RelaySettings{
        fmt::format("wss://127.0.0.1:{}", test_relay->wss_endpoint().port()),
        role == relay::Role::Host ? "HostPC" : "CtlPC", "TestOS", std::nullopt,
        PinnedSha256{test_relay->fingerprint()}});
    relay::ConnectEnv env;
    env.clock = &clock;
    // The host passes Register as `first`. The controller passes nothing, because its Connect
    // needs the code that the host gets only after registering.
    auto connected = co_await relay::connect_relay_server(
        role, settings, std::make_shared<std::atomic<bool>>(false), std::move(first), env);
    if (!connected) co_return fail(connected.error());
    RelayClient c;
    c.conn = connected->conn;
    c.control_send = std::move(connected->control_send);
    c.control_recv = std::move(connected->control_recv);
    // The acceptor is spawned on `c.conn`, so the connection has to be in place first. The
    // registry it returns is what the test's LaneSets are built on.
    std::tie(c.registry, c.acceptor) = spawn_lane_acceptor(io.get_executor(), c.conn, clock);
    co_return c;
  }

  // Reads one control message and expects it to be an M. Messages newer than this build knows are
  // skipped, while a known message of another type is an error, so callers must ask in the order
  // the relay sends.
  template <class M>
  asio::awaitable<Result<M>> next(RelayClient& c) {
    for (;;) {
      auto frame = co_await read_frame(*c.control_recv, proto::kRelayControlFrameLimit);
      if (!frame || !*frame) co_return fail("the relay's control stream ended");
      auto m = proto::decode_server_msg(**frame);
      if (!m) co_return fail(m.error().to_error());
      // This check has to come before `m->message` is dereferenced below.
      if (m->is_newer()) continue;
      if (auto* wanted = std::get_if<M>(&*m->message)) co_return *wanted;
      co_return fail("another message than {}", M::kName);
    }
  }

  std::unique_ptr<tools::relay::TestRelay> test_relay;
  RelayClient host;
  RelayClient controller;
};

TEST_P(HandshakeThroughTheRelay, BothEndsGetTheSameKeysAndTalk) {
  const HandshakePattern pattern = GetParam();
  FakeHostGate gate;
  gate.state->pairing_code = "246810";
  const StaticKeypair controller_key = generate_static_keypair();
  // Known and First need the key on the paired list beforehand. Pairing starts with an empty list,
  // so its PairedNow further down can only come from the code.
  if (pattern != HandshakePattern::Pairing) gate.state->paired.push_back(public_key_of(controller_key));

  auto h = run(connect(relay::Role::Host, proto::ClientMsg{cm::Register{std::nullopt, true, false}}));
  ASSERT_TRUE(h) << h.error().chain();
  host = std::move(*h);
  auto registered = run(next<sm::Registered>(host));
  ASSERT_TRUE(registered) << registered.error().chain();
  const std::uint32_t code = registered->code;

  auto c = run(connect(relay::Role::Controller, std::nullopt));
  ASSERT_TRUE(c) << c.error().chain();
  controller = std::move(*c);

  proto::ControllerIntro intro;
  intro.name = "laptop";
  intro.os = "TestOS";
  const auto encoded_intro = proto::encode_controller_intro(intro);
  std::optional<Bytes32> host_key;
  // The inputs choose the pattern: a stored host key gives Known, digits give Pairing, and neither
  // gives First. The check on `k->pattern` confirms the choice.
  if (pattern == HandshakePattern::Known) host_key = public_key_of(gate.state->identity);
  const std::optional<std::string_view> digits =
      pattern == HandshakePattern::Pairing ? std::optional<std::string_view>("246810") : std::nullopt;
  auto started = start_controller_handshake(controller_key, host_key, digits, code, encoded_intro);
  ASSERT_TRUE(started) << started.error().chain();
  {
    Bytes out;
    proto::encode_client_msg_frame(out, proto::ClientMsg{cm::Connect{1, code, std::nullopt, started->init}});
    ASSERT_TRUE(run(controller.control_send->write_all(out)));
  }

  auto incoming = run(next<sm::Incoming>(host));
  ASSERT_TRUE(incoming) << incoming.error().chain();
  // The relay has to carry the init unchanged, since the host's side of the handshake is computed
  // from these fields.
  EXPECT_EQ(incoming->init, started->init);
  LaneSet host_lanes(io.get_executor(), host.registry, incoming->session_id);
  // Started without waiting for it: the controller's half begins only further down, and each side
  // needs the other's messages to finish.
  auto host_done = start(host_handshake(
      HostHandshakeRequest{incoming->init, *host.conn, host_lanes, gate, code, clock}));

  auto granted = run(next<sm::ConnectResult>(controller));
  ASSERT_TRUE(granted) << granted.error().chain();
  auto grant = relay::connect_outcome(*granted);
  ASSERT_TRUE(grant);
  // Lanes are matched by session id, so with two different ids the ends would wait for lanes that
  // never arrive.
  ASSERT_EQ(grant->session_id, incoming->session_id);
  LaneSet controller_lanes(io.get_executor(), controller.registry, grant->session_id);
  auto controller_done = start(finish_controller_handshake(
      std::move(started->pending), ControllerLanes{*controller.conn, controller_lanes, clock}));

  // Both results are collected before either is asserted, so an error on one side can't leave the
  // test while the other still works on the local lane sets.
  auto k = wait(controller_done);
  auto hs = wait(host_done);
  ASSERT_TRUE(hs) << hs.error().chain();
  ASSERT_TRUE(k) << k.error().chain();
  EXPECT_EQ(k->pattern, pattern);
  EXPECT_EQ(hs->intro, intro);
  EXPECT_EQ(hs->keys.safety, k->keys.safety);
  EXPECT_EQ(hs->keys.peer_key, public_key_of(controller_key));
  EXPECT_EQ(k->keys.peer_key, public_key_of(gate.state->identity));
  EXPECT_EQ(hs->admission,
            pattern == HandshakePattern::Pairing ? Admission::PairedNow : Admission::Paired);

  // The session's first sealed frames cross the relay on the handshake's
  // lanes; on the host's side the controller's confirmation comes first (on
  // the lane IK opens after the verdict, which the handshake left waiting).
  auto exchange = [&host_lanes, &clock = clock](HostHandshakeOutcome& h, ControllerHandshakeOutcome& c)
      -> asio::awaitable<std::pair<Bytes, Bytes>> {
    // Only a handshake that ended without taking the controller's lane gets here; the other
    // patterns already hold `control_in`.
    if (!h.control_in) {
      auto lane = co_await wait_for_peer_lane(host_lanes.control, clock, std::chrono::seconds(10));
      if (!lane) co_return std::pair<Bytes, Bytes>{};
      h.control_in = std::move(*lane);
    }
    // The confirmation is the first frame on this lane, so it must be read off before the
    // controller's regular frame can be.
    auto confirmation = co_await read_frame(*h.control_in, 65536);
    if (!confirmation || !*confirmation) co_return std::pair<Bytes, Bytes>{};
    auto confirmed = h.keys.control.open.open_in_place(**confirmation);
    // 0xA0 is an empty CBOR map, the whole body of a confirmation. As at every other failed step,
    // the two empty results make the final comparisons fail.
    if (!confirmed || Bytes(confirmed->begin(), confirmed->end()) != Bytes{0xA0}) co_return std::pair<Bytes, Bytes>{};
    // The four zero bytes hold the place of the length prefix. The body is 0x61 'h', a CBOR text
    // of one character, and only those two bytes come out at the other end.
    auto to_controller =
        encode_and_seal_frame([](Bytes& b) { b.insert(b.end(), {0, 0, 0, 0, 0x61, 'h'}); }, h.keys.control.seal);
    auto to_host =
        encode_and_seal_frame([](Bytes& b) { b.insert(b.end(), {0, 0, 0, 0, 0x61, 'c'}); }, c.keys.control.seal);
    co_await h.control_out->write_all(**to_controller);
    co_await c.control_out->write_all(**to_host);
    auto at_controller = co_await read_frame(*c.control_in, 65536);
    auto at_host = co_await read_frame(*h.control_in, 65536);
    if (!at_controller || !*at_controller || !at_host || !*at_host) co_return std::pair<Bytes, Bytes>{};
    auto a = c.keys.control.open.open_in_place(**at_controller);
    auto b = h.keys.control.open.open_in_place(**at_host);
    if (!a || !b) co_return std::pair<Bytes, Bytes>{};
    // The opened spans point into frame buffers that end with this coroutine, so the bytes are
    // copied out.
    co_return std::pair<Bytes, Bytes>{Bytes(a->begin(), a->end()), Bytes(b->begin(), b->end())};
  };
  // The coroutine reaches its captures through the closure, so `exchange` has to be a named object
  // that lives until run() returns.
  auto [heard_by_controller, heard_by_host] = run(exchange(*hs, *k));
  EXPECT_EQ(heard_by_controller, (Bytes{0x61, 'h'}));
  EXPECT_EQ(heard_by_host, (Bytes{0x61, 'c'}));
}

// The suffix from debug_name() becomes part of the test name, so it has to be unique and plain
// enough for gtest.
INSTANTIATE_TEST_SUITE_P(Patterns, HandshakeThroughTheRelay,
                         ::testing::Values(HandshakePattern::Known, HandshakePattern::First,
                                           HandshakePattern::Pairing),
                         [](const auto& info) { return debug_name(info.param); });

}  // namespace
}  // namespace corvane::link::secure
