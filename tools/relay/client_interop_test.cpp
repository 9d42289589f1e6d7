// The program's own relay client (link/relay) against the test relay: what
// the host and the controller do on a real connection, end to end.
#include <gtest/gtest.h>

#include "link/lanes.h"
#include "link/relay/connect.h"
#include "link/relay/control.h"
#include "link/relay/quic_transport.h"
#include "link/wire.h"
#include "link/ws/test_support.h"
#include "tools/relay/server.h"

namespace corvane::tools::relay {
namespace {

namespace asio = boost::asio;
namespace cm = proto::client_msg;
namespace sm = proto::server_msg;
using asio::awaitable;
using link::Bytes;
using link::relay::ConnectedRelay;
using link::relay::Role;

// Runs the relay in the test's own io context and on the fixture's clock, so a test can run out
// the relay's time limits by moving that clock. The client side of a WebSocket connection uses the
// same clock.
class RelayClientInterop : public link::ws::testing::LinkTest {
 protected:
  // The relay goes into a member rather than being returned, since ASSERT_TRUE needs a function
  // that returns void.
  void start_relay(RelayOptions options = {}) {
    TestRelayConfig config;
    config.options = options;
    auto r = TestRelay::start(io.get_executor(), config, clock);
    ASSERT_TRUE(r) << r.error().chain();
    relay = std::move(*r);
  }
  // The relay stops before the base class takes the context down, with a settle between so that
  // its closing work can still run. The pointer is null when a test never got its relay started.
  void TearDown() override {
    if (relay) relay->stop();
    settle();
    if (used_quic) {
      // A QUIC connection the client dropped stays in its closing period for
      // a little while; give it real time to end rather than tearing the
      // context down under it.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      // Real time is needed here because the QUIC connections run on the system clock. The restart
      // lets a context that ran out of work run again; without it run_one_for would return at once
      // and handle nothing.
      while (std::chrono::steady_clock::now() < until) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(20));
      }
    }
    LinkTest::TearDown();
  }

  // Hands back the result instead of failing the test, for the tests that expect an error or must
  // move the clock before the attempt can end. The names it gives, HostPC and CtlPC, are the ones
  // meet looks for on the opposite side.
  awaitable<Result<ConnectedRelay>> connect_async(Role role, std::optional<proto::ClientMsg> first,
                                                  bool quic = false) {
    const std::string server = quic ? relay->quic_server_text()
                                    : fmt::format("wss://127.0.0.1:{}", relay->wss_endpoint().port());
    // The fingerprint comes from the running relay, so its certificate is accepted by pin.
    auto settings = std::make_shared<const link::relay::RelaySettings>(
        link::relay::RelaySettings{server, role == Role::Host ? "HostPC" : "CtlPC", "TestOS", std::nullopt,
                                   link::PinnedSha256{relay->fingerprint()}});
    link::relay::ConnectEnv env;
    env.clock = &clock;
    // QUIC keeps real time (its timers aren't the rules under test).
    if (quic) {
      env.quic = link::relay::quic_relay_connector(Clock::system());
      // Set before the attempt, so TearDown gives a refused QUIC connection its closing time too.
      used_quic = true;
    }
    return link::relay::connect_relay_server(role, settings, std::make_shared<std::atomic<bool>>(false),
                                             std::move(first), env);
  }
  // For connections that have to succeed. The failure is recorded with its full cause first; the
  // exception then leaves the test, as there is no connection to return.
  ConnectedRelay connect(Role role, std::optional<proto::ClientMsg> first = std::nullopt, bool quic = false) {
    auto r = run(connect_async(role, std::move(first), quic));
    if (!r) {
      ADD_FAILURE() << r.error().chain();
      throw std::runtime_error("no relay connection");
    }
    return std::move(*r);
  }

  // A host and a controller, each over its transport, meet by code and
  // exchange a lane each way and datagrams.
  void meet(bool host_quic, bool controller_quic) {
    // The host registers without a saved code, so the relay draws one. The controller can dial
    // only after the host has read it from Registered.
    ConnectedRelay host = connect(Role::Host, cm::Register{std::nullopt, true, false}, host_quic);
    EXPECT_EQ(host.version, 10);
    EXPECT_EQ(host.via_wss, !host_quic);
    auto registered = next<sm::Registered>(host);
    ConnectedRelay controller = connect(Role::Controller, std::nullopt, controller_quic);
    EXPECT_EQ(controller.via_wss, !controller_quic);
    send(controller, cm::Connect{1, registered.code, std::nullopt, {0x01}});
    // The two answers travel on separate control streams, so the order of these two reads doesn't
    // matter.
    auto incoming = next<sm::Incoming>(host);
    auto result = next<sm::ConnectResult>(controller);
    auto grant = link::relay::connect_outcome(result);
    ASSERT_TRUE(grant);
    ASSERT_EQ(grant->session_id, incoming.session_id);
    EXPECT_EQ(grant->host_name, "HostPC");
    EXPECT_EQ(incoming.peer.name, "CtlPC");
    EXPECT_EQ(incoming.init, Bytes{0x01});

    // Each side routes the other's lanes and datagrams to the session.
    auto host_registry = std::make_shared<link::LaneRegistry>(clock);
    // The registry joins the two: the lane set ties it to one session id, while the acceptor knows
    // only the connection and the registry.
    link::LaneSet at_host(io.get_executor(), host_registry, incoming.session_id);
    link::AcceptorHandle host_acceptor(io.get_executor(), "host acceptor",
                                       link::run_relay_lane_acceptor(host.conn, host_registry, clock));
    auto ctl_registry = std::make_shared<link::LaneRegistry>(clock);
    link::LaneSet at_ctl(io.get_executor(), ctl_registry, grant->session_id);
    link::AcceptorHandle ctl_acceptor(io.get_executor(), "controller acceptor",
                                      link::run_relay_lane_acceptor(controller.conn, ctl_registry, clock));

    auto up = run(link::open_session_lane(*controller.conn, clock, grant->session_id, link::LaneKind::control()));
    ASSERT_TRUE(up) << up.error().chain();
    // A frame is its length in four little-endian bytes and then the body: 3, 0, 0, 0 announces
    // the three bytes of "abc".
    ASSERT_TRUE(run((*up)->write_all(Bytes{3, 0, 0, 0, 'a', 'b', 'c'})));
    auto accepted = run(link::wait_for_peer_lane(at_host.control, clock, std::chrono::seconds(5)));
    ASSERT_TRUE(accepted) << accepted.error().chain();
    auto body = run(link::read_frame(**accepted, 1000));
    // Two checks: the first is for a failed read, the second for a stream that ended before a
    // frame.
    ASSERT_TRUE(body && *body);
    EXPECT_EQ(**body, (Bytes{'a', 'b', 'c'}));

    // More than the 65536 bytes the relay reads at a time, so the lane crosses it in at least two
    // pieces, which must arrive complete and in order.
    const Bytes video(100000, 0x5A);
    auto down = run(link::open_session_lane(*host.conn, clock, incoming.session_id, link::LaneKind::video(1)));
    ASSERT_TRUE(down) << down.error().chain();
    ASSERT_TRUE(run((*down)->write_all(video)));
    ASSERT_TRUE((*down)->finish());
    auto video_lane = run(link::wait_for_peer_lane(at_ctl.video[1], clock, std::chrono::seconds(5)));
    ASSERT_TRUE(video_lane) << video_lane.error().chain();
    Bytes got(video.size());
    ASSERT_TRUE(run((*video_lane)->read_exact(got)));
    EXPECT_EQ(got, video);

    // Twelve bytes: the session id in eight, lowest byte first, one byte for the kind, and three
    // of content. The relay looks only at the id and passes the datagram on whole, so the
    // receiver's copy must equal all twelve.
    Bytes datagram(9 + 3, 0);
    for (int i = 0; i < 8; ++i) datagram[i] = static_cast<std::uint8_t>(grant->session_id >> (8 * i));
    datagram[8] = 1;  // a control datagram
    ASSERT_TRUE(controller.conn->send_datagram(datagram));
    auto dg = run(at_host.control_datagrams.receive());
    ASSERT_TRUE(dg);
    EXPECT_EQ(dg->datagram, datagram);
    datagram[8] = 0;  // audio
    ASSERT_TRUE(host.conn->send_datagram(datagram));
    auto audio = run(at_ctl.audio_datagrams.receive());
    ASSERT_TRUE(audio);
    EXPECT_EQ(*audio, datagram);
  }

  // Any message of a known kind other than M throws, so the calls to this also fix the order in
  // which the relay's messages must come.
  template <class M>
  M next(ConnectedRelay& c) {
    for (;;) {
      auto frame = run(link::read_frame(*c.control_recv, proto::kRelayControlFrameLimit));
      if (!frame || !*frame) throw std::runtime_error("the control stream ended");
      auto m = proto::decode_server_msg(**frame);
      if (!m) throw std::runtime_error(m.error().to_string());
      // Checked before the message is taken out, as a newer variant has no decoded message to look
      // into.
      if (m->is_newer()) continue;
      if (!std::holds_alternative<M>(*m->message)) throw std::runtime_error("another message");
      return std::get<M>(*m->message);
    }
  }
  void send(ConnectedRelay& c, const proto::ClientMsg& m) {
    Bytes out;
    proto::encode_client_msg_frame(out, m);
    ASSERT_TRUE(run(c.control_send->write_all(out)));
  }

  std::unique_ptr<TestRelay> relay;
  // Tells TearDown to wait for closing QUIC connections; tests on WebSockets skip that half
  // second.
  bool used_quic = false;
};

TEST_F(RelayClientInterop, OverWebSockets) {
  start_relay();
  meet(false, false);
}

TEST_F(RelayClientInterop, OverQuic) {
  start_relay();
  meet(true, true);
}

// The relay has to carry lanes and datagrams from one transport to the other here, in both
// directions.
TEST_F(RelayClientInterop, AQuicHostAndAWebSocketController) {
  start_relay();
  meet(true, false);
}

// With both ends of its range at 12 the relay shares no version with the client, which speaks 10.
// The problem names the relay's version first, then the client's.
TEST_F(RelayClientInterop, QuicWithAnIncompatibleRelay) {
  RelayOptions options;
  options.min_version = options.max_version = 12;
  start_relay(options);
  auto r = run(connect_async(Role::Host, cm::Register{}, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(link::problem_from_error(r.error(), link::ProblemKind::serverUnreachable),
            link::Problem::incompatible_versions(12, 10));
}

TEST_F(RelayClientInterop, AnIncompatibleRelayIsAVersionRefusal) {
  RelayOptions options;
  options.min_version = options.max_version = 11;
  start_relay(options);
  auto r = run(connect_async(Role::Controller, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(link::problem_from_error(r.error(), link::ProblemKind::serverUnreachable),
            link::Problem::incompatible_versions(11, 10));
}

// The relay answers with a well-formed HostOnline in place of its hello, so the client must notice
// the wrong kind of message, not broken bytes.
TEST_F(RelayClientInterop, AWrongAnswerToTheHelloIsReported) {
  RelayOptions options;
  options.wrong_hello = true;
  start_relay(options);
  auto r = run(connect_async(Role::Controller, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unexpected answer from the server");
}

// The attempt is started, not run to its end, because it can finish only once the clock moves. The
// relay counts a client after decoding its hello, so a count of one means the client has sent it
// and is owed an answer. It goes over WebSockets, as QUIC would not follow the test's clock.
TEST_F(RelayClientInterop, ASilentRelayTimesTheHandshakeOut) {
  RelayOptions options;
  options.silent = true;
  start_relay(options);
  auto r = start(connect_async(Role::Host, cm::Register{}));
  run_until([&] { return relay->relay().client_count() == 1; });
  clock.advance(link::relay::kServerHelloLimit);
  auto result = wait(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "server handshake timed out");
}

// The relay applies this switch before it looks the code up, so no host is needed and 123456 can
// be any code. Reason 9 has no sentence of its own, so the number itself must show.
TEST_F(RelayClientInterop, ARefusalSwitchReachesTheControllerAsItsProblem) {
  RelayOptions options;
  options.refuse = static_cast<proto::ConnectRefusal>(9);
  start_relay(options);
  ConnectedRelay controller = connect(Role::Controller);
  send(controller, cm::Connect{1, 123456, std::nullopt, {}});
  auto refused = link::relay::connect_outcome(next<sm::ConnectResult>(controller));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence(), "the server refused the connection (reason 9)");
}

}  // namespace
}  // namespace corvane::tools::relay
