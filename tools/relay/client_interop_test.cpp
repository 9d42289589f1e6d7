// The program's own relay client (link/relay) against the test relay: what
// the host and the controller do on a real connection, end to end.
#include <gtest/gtest.h>

#include "link/lanes.h"
#include "link/relay/connect.h"
#include "link/relay/control.h"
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

class RelayClientInterop : public link::ws::testing::LinkTest {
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

  awaitable<Result<ConnectedRelay>> connect_async(Role role, std::optional<proto::ClientMsg> first) {
    auto settings = std::make_shared<const link::relay::RelaySettings>(link::relay::RelaySettings{
        fmt::format("wss://127.0.0.1:{}", relay->wss_endpoint().port()), role == Role::Host ? "HostPC" : "CtlPC",
        "TestOS", std::nullopt, link::PinnedSha256{relay->fingerprint()}});
    link::relay::ConnectEnv env;
    env.clock = &clock;
    return link::relay::connect_relay_server(role, settings, std::make_shared<std::atomic<bool>>(false),
                                             std::move(first), env);
  }
  ConnectedRelay connect(Role role, std::optional<proto::ClientMsg> first = std::nullopt) {
    auto r = run(connect_async(role, std::move(first)));
    if (!r) {
      ADD_FAILURE() << r.error().chain();
      throw std::runtime_error("no relay connection");
    }
    return std::move(*r);
  }

  template <class M>
  M next(ConnectedRelay& c) {
    for (;;) {
      auto frame = run(link::read_frame(*c.control_recv, proto::kRelayControlFrameLimit));
      if (!frame || !*frame) throw std::runtime_error("the control stream ended");
      auto m = proto::decode_server_msg(**frame);
      if (!m) throw std::runtime_error(m.error().to_string());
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
};

TEST_F(RelayClientInterop, HostAndControllerMeetBySessionLanesAndDatagrams) {
  start_relay();
  ConnectedRelay host = connect(Role::Host, cm::Register{std::nullopt, true, false});
  EXPECT_EQ(host.version, 10);
  EXPECT_TRUE(host.via_wss);
  auto registered = next<sm::Registered>(host);
  ConnectedRelay controller = connect(Role::Controller);
  send(controller, cm::Connect{1, registered.code, std::nullopt, {0x01}});
  auto incoming = next<sm::Incoming>(host);
  auto result = next<sm::ConnectResult>(controller);
  auto grant = link::relay::connect_outcome(result);
  ASSERT_TRUE(grant);
  ASSERT_EQ(grant->session_id, incoming.session_id);
  EXPECT_EQ(grant->host_name, "HostPC");
  EXPECT_EQ(incoming.peer.name, "CtlPC");

  // The host routes the controller's lanes and datagrams to the session.
  auto registry = std::make_shared<link::LaneRegistry>(clock);
  link::LaneSet session(io.get_executor(), registry, incoming.session_id);
  link::AcceptorHandle acceptor(io.get_executor(), "acceptor",
                                link::run_relay_lane_acceptor(host.conn, registry, clock));
  auto lane = run(link::open_session_lane(*controller.conn, clock, grant->session_id, link::LaneKind::control()));
  ASSERT_TRUE(lane) << lane.error().chain();
  Bytes frame{3, 0, 0, 0, 'a', 'b', 'c'};
  ASSERT_TRUE(run((*lane)->write_all(frame)));
  auto accepted = run(link::wait_for_peer_lane(session.control, clock, std::chrono::seconds(5)));
  ASSERT_TRUE(accepted) << accepted.error().chain();
  auto body = run(link::read_frame(**accepted, 1000));
  ASSERT_TRUE(body && *body);
  EXPECT_EQ(**body, (Bytes{'a', 'b', 'c'}));

  Bytes datagram(9 + 3, 0);
  for (int i = 0; i < 8; ++i) datagram[i] = static_cast<std::uint8_t>(grant->session_id >> (8 * i));
  datagram[8] = 1;  // a control datagram
  ASSERT_TRUE(controller.conn->send_datagram(datagram));
  auto got = run(session.control_datagrams.receive());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->datagram, datagram);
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

TEST_F(RelayClientInterop, AWrongAnswerToTheHelloIsReported) {
  RelayOptions options;
  options.wrong_hello = true;
  start_relay(options);
  auto r = run(connect_async(Role::Controller, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unexpected answer from the server");
}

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
