/*
 * Plays both ends of a connection through a relay running in the test's own io context. The relay
 * comes up first, then the host registers its code, then the controller's client connects, and
 * only then can a session be opened. Opening one runs the host's handshake alongside the
 * controller's and keeps the host's keys and lanes, with which the test then seals, sends, reads
 * and opens messages itself. Teardown goes the other way, client first and relay after it.
 */
#include "link/controller/scripted_host_test.h"

namespace corvane::link::controller::testing {

void ScriptedHostThroughRelay::SetUp() {
  LinkTest::SetUp();
  start_relay({});
}

void ScriptedHostThroughRelay::start_relay(tools::relay::TestRelayConfig config) {
  // A test may call this again for a relay with another configuration; the old one is stopped and
  // given time to wind down first.
  if (test_relay) {
    test_relay->stop();
    settle();
  }
  // Overrides whatever the caller asked for, so connections go over the secure WebSocket endpoint.
  config.udp = false;
  auto r = tools::relay::TestRelay::start(io.get_executor(), config, clock);
  ASSERT_TRUE(r) << r.error().chain();
  test_relay = std::move(*r);
}

void ScriptedHostThroughRelay::TearDown() {
  host_acceptor.reset();
  // There is no connection if the test didn't start the host.
  if (host_conn) host_conn->close(0, "done");
  if (test_relay) test_relay->stop();
  // Lets the closings above run before the base fixture is taken down.
  settle();
  LinkTest::TearDown();
}

// Reads the port and fingerprint of the relay running now, so it needs a started relay, and
// settings made before a restart describe the old one.
std::shared_ptr<const relay::RelaySettings> ScriptedHostThroughRelay::relay_settings(std::string name) {
  return std::make_shared<const relay::RelaySettings>(
      relay::RelaySettings{fmt::format("wss://127.0.0.1:{}", test_relay->wss_endpoint().port()), std::move(name),
                           "TestOS", std::nullopt, PinnedSha256{test_relay->fingerprint()}});
}

void ScriptedHostThroughRelay::start_host() {
  relay::ConnectEnv env;
  env.clock = &clock;
  const proto::ClientMsg reg{cm::Register{proto::SavedCode{kCode, proto::RelaySecret{}}, true, false}};
  auto connected = run(relay::connect_relay_server(relay::Role::Host, relay_settings("HostPC"),
                                                   make_cert_mismatch_flag(), reg, env));
  ASSERT_TRUE(connected) << connected.error().chain();
  host_conn = connected->conn;
  host_send = std::move(connected->control_send);
  host_recv = std::move(connected->control_recv);
  // In place before the registration is confirmed, so that lanes of the first session find the
  // registry.
  std::tie(host_registry, host_acceptor) = spawn_lane_acceptor(io.get_executor(), host_conn, clock);
  auto registered = run(next_server_msg());
  ASSERT_TRUE(registered);
  ASSERT_EQ(std::get<sm::Registered>(*registered).code, kCode);
}

// Skips messages of a newer protocol. A failed read, the end of the stream and an undecodable
// message all give nullopt.
asio::awaitable<std::optional<proto::ServerMsg>> ScriptedHostThroughRelay::next_server_msg() {
  for (;;) {
    auto frame = co_await read_frame(*host_recv, proto::kRelayControlFrameLimit);
    if (!frame || !*frame) co_return std::nullopt;
    auto m = proto::decode_server_msg(**frame);
    if (!m) co_return std::nullopt;
    if (!m->is_newer()) co_return std::move(*m->message);
  }
}

asio::awaitable<Result<secure::HostHandshakeOutcome>> ScriptedHostThroughRelay::serve_one(
    std::shared_ptr<secure::FakeHostGate> gate) {
  auto m = co_await next_server_msg();
  if (!m) co_return fail("no message from the relay");
  auto* in = std::get_if<sm::Incoming>(&*m);
  if (!in) co_return fail("not an Incoming");
  // Kept by the fixture because the handshake works on a reference to it and its lanes are needed
  // after this returns; the pointer stays valid as the vector grows.
  host_lanes.push_back(std::make_unique<LaneSet>(io.get_executor(), host_registry, in->session_id));
  // Named: GCC 12 destroys a temporary in a co_await expression twice.
  secure::HostHandshakeRequest request{in->init, *host_conn, *host_lanes.back(), *gate, kCode, clock};
  auto outcome = co_await secure::host_handshake(std::move(request));
  if (!outcome) co_return outcome;
  // The controller's confirmation, which a host's session reads first (on
  // the lane IK opens after the verdict).
  if (!outcome->control_in) {
    auto lane = co_await wait_for_peer_lane(host_lanes.back()->control, clock, std::chrono::seconds(10));
    if (!lane) co_return std::unexpected(lane.error());
    outcome->control_in = std::move(*lane);
  }
  auto frame = co_await read_frame(*outcome->control_in, 65536);
  if (!frame || !*frame) co_return fail("no confirmation");
  // Opened in place: the plaintext lies in the frame's own buffer.
  auto confirmation = outcome->keys.control.open.open_in_place(**frame);
  if (!confirmation || Bytes(confirmation->begin(), confirmation->end()) != Bytes{0xA0}) {
    co_return fail("not a confirmation");
  }
  co_return outcome;
}

void ScriptedHostThroughRelay::host_sends(secure::HostHandshakeOutcome& host, const proto::HostMsg& m) {
  auto queued = proto::encode_host_msg_frame(m);
  // Sealing rewrites the bytes, so it works on a copy of the encoded frame.
  Bytes frame(*queued.frame);
  ASSERT_TRUE(secure::seal_frame(host.keys.control.seal, frame));
  ASSERT_TRUE(run(host.control_out->write_all(frame)));
}

std::optional<proto::ControllerMsg> ScriptedHostThroughRelay::host_reads(secure::HostHandshakeOutcome& host) {
  // The host is passed as a parameter, not captured: a coroutine keeps its parameters, but
  // captures would die with the temporary lambda. Unlike `next_server_msg`, a newer message gives
  // nullopt here.
  return run([](secure::HostHandshakeOutcome& h) -> asio::awaitable<std::optional<proto::ControllerMsg>> {
    auto frame = co_await read_frame(*h.control_in, 65536);
    if (!frame || !*frame) co_return std::nullopt;
    auto plain = h.keys.control.open.open_in_place(**frame);
    if (!plain) co_return std::nullopt;
    auto m = proto::decode_controller_msg(*plain);
    if (!m || m->is_newer()) co_return std::nullopt;
    co_return std::move(*m->message);
  }(host));
}

void ConnectThroughRelay::TearDown() {
  handle.reset();
  client.reset();
  ScriptedHostThroughRelay::TearDown();
}

void ConnectThroughRelay::start_controller() {
  ClientEnv env;
  env.clock = &clock;
  env.run_session = [this](SessionStart start) {
    // Copied before `start` is moved into the real session.
    session_senders = start.lanes->senders;
    return run_controller_session(std::move(start));
  };
  client =
      std::make_shared<ControllerClient>(io.get_executor(), relay_settings("CtlPC"), controller_key, nullptr, env);
  handle = std::make_unique<ControllerClientHandle>(client, [this](const ServerState& s) { states.push_back(s); });
  // Opening a session needs the link to the relay, so wait until it is up.
  run_until([&] { return client->server_link() != nullptr; });
}

void SessionThroughRelay::SetUp() {
  ConnectThroughRelay::SetUp();
  start_host();
  start_controller();
}

void SessionThroughRelay::open_session() {
  auto gate = std::make_shared<secure::FakeHostGate>();
  gate->state->pairing_code = "246810";
  ConnectOptions options;
  options.pairing = "246810";
  // Started before the controller connects, since the `run` below returns only once the host has
  // answered the handshake.
  auto hosted = start(serve_one(gate));
  ConsoleSink sink;
  sink.event = [this](SessionEvent e) {
    events.push_back(std::move(e));
    // Once a test clears `console_open` the sink refuses, which ends the session.
    return console_open;
  };
  sink.media = [this](Bytes packet) {
    media.push_back(std::move(packet));
    return console_open;
  };
  // The local `sink` hides the member, hence `this->`.
  if (this->sink) sink = *this->sink;
  auto reply = run(connect_controller_session(client, "135790", options, std::move(sink)));
  auto host_side = wait(hosted);
  ASSERT_TRUE(host_side) << host_side.error().chain();
  ASSERT_TRUE(reply) << reply.error().sentence();
  host.emplace(std::move(*host_side));
  sid = reply->sid;
}

}  // namespace corvane::link::controller::testing
