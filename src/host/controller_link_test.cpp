// The console's controller link against the real host: the host link's main
// loop and its session tasks (with the stand-in session loop) at the test
// relay, over QUIC and over WebSocket; a controller client of the console's
// kind pairs, connects by key, is refused for each reason the host and the
// relay have, hears the local user's goodbyes, comes back after losing its
// relay, and over QUIC moves its media to a direct path.
#include <gtest/gtest.h>

#include "base/log.h"
#include "link/controller/connect.h"
#include "link/controller/session.h"
#include "link/relay/quic_transport.h"
#include "src/host/host_through_relay_test.h"

namespace corvane::host {
namespace {

namespace asio = boost::asio;
namespace ctl = link::controller;
using namespace std::chrono_literals;
using link::host::HostCommand;
using link::Problem;
using link::ProblemKind;

using link::ws::testing::Transport;

class ControllerAgainstHost : public testing::HostThroughRelay, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    start_relay_and_host(GetParam() == Transport::Quic);
    start_client();
  }
  void TearDown() override {
    handle.reset();
    client.reset();
    stop_relay_and_host();
    LinkTest::TearDown();
  }

  // The console's client; each attempt dials the relay running now.
  void start_client() {
    ctl::ClientEnv env;
    env.clock = &clock;
    env.connect_relay = [this](std::shared_ptr<const link::relay::RelaySettings>, link::CertMismatchFlag flag) {
      return link::relay::connect_relay_server(link::relay::Role::Controller, settings("CtlPC"), std::move(flag),
                                               std::nullopt, context.connect_env);
    };
    client = std::make_shared<ctl::ControllerClient>(io.get_executor(), settings("CtlPC"), controller_key, nullptr,
                                                     env);
    handle = std::make_unique<ctl::ControllerClientHandle>(
        client, [this](const ctl::ServerState& s) { states.push_back(s); });
    run_until([&] { return client->server_link() != nullptr; });
  }

  std::expected<ctl::ConnectReply, Problem> connect_to_host(ctl::ConnectOptions options, std::uint32_t code = 0) {
    ctl::ConsoleSink sink;
    sink.event = [this](ctl::SessionEvent e) {
      events.push_back(std::move(e));
      return true;
    };
    return run(ctl::connect_controller_session(client, std::to_string(code ? code : host_code), std::move(options),
                                               std::move(sink)));
  }
  std::vector<ctl::event::Closed> closed() const { return ctl::events_of<ctl::event::Closed>(events); }

  link::secure::StaticKeypair controller_key = link::secure::generate_static_keypair();
  std::shared_ptr<ctl::ControllerClient> client;
  std::unique_ptr<ctl::ControllerClientHandle> handle;
  std::vector<ctl::ServerState> states;
  std::vector<ctl::SessionEvent> events;
};

TEST_P(ControllerAgainstHost, PairingThenTheKnownKeyEachShowTheHostsSafetyCodeAndTheGoodbyeEndsBoth) {
  ctl::ConnectOptions pair;
  pair.pairing = std::string(kPairingCode);
  auto paired = connect_to_host(pair);
  ASSERT_TRUE(paired) << paired.error().sentence();
  EXPECT_EQ(paired->host_key, host_key());
  ctl::ConnectOptions known;
  known.host_key = paired->host_key;
  auto again = connect_to_host(known);
  ASSERT_TRUE(again) << again.error().sentence();
  run_until([&] { return host_safety.size() == 2; });
  EXPECT_EQ(paired->safety, host_safety[0]);
  EXPECT_EQ(again->safety, host_safety[1]);
  EXPECT_EQ(again->sid, paired->sid + 1);
  run_until([&] { return status.get()->controllers.size() == 2; });

  commands.try_send(HostCommand::KickAll);
  run_until([&] { return closed().size() == 2 && client->session_count() == 0; });
  for (const auto& c : closed()) EXPECT_EQ(c, (ctl::event::Closed{Problem::of(ProblemKind::kicked), false}));
}

TEST_P(ControllerAgainstHost, ANewCodeEndsTheSessionWithCodeChanged) {
  ctl::ConnectOptions pair;
  pair.pairing = std::string(kPairingCode);
  ASSERT_TRUE(connect_to_host(pair));
  run_until([&] { return status.get()->controllers.size() == 1; });
  commands.try_send(HostCommand::NewCode);
  run_until([&] { return closed().size() == 1; });
  EXPECT_EQ(closed()[0], (ctl::event::Closed{Problem::of(ProblemKind::codeChanged), false}));
}

TEST_P(ControllerAgainstHost, EachRefusalIsItsProblem) {
  ctl::ConnectOptions first;
  ctl::ConnectOptions wrong_pairing;
  wrong_pairing.pairing = "445566";
  ctl::ConnectOptions other_key;
  other_key.host_key = std::string(64, 'a');
  struct Case {
    const char* name;
    ctl::ConnectOptions options;
    std::uint32_t code;
    Problem expected;
  };
  const Case cases[] = {
      {"first contact without pairing", first, 0, Problem::of(ProblemKind::pairingRequired)},
      {"a wrong pairing code", wrong_pairing, 0, Problem::of(ProblemKind::pairingFailed)},
      {"a host key the host doesn't have", other_key, 0, Problem::of(ProblemKind::hostKeyChanged)},
      {"a code nobody holds", first, 999999, Problem::of(ProblemKind::codeNotFound)},
  };
  for (const Case& c : cases) {
    auto r = connect_to_host(c.options, c.code);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().sentence();
  }
  EXPECT_EQ(client->session_count(), 0u);
}

TEST_P(ControllerAgainstHost, ALostRelayIsReconnectedAfterItsBackOffAndTheHostReachedAgain) {
  ctl::ConnectOptions pair;
  pair.pairing = std::string(kPairingCode);
  ASSERT_TRUE(connect_to_host(pair));
  test_relay->stop();
  run_until([&] { return states.size() >= 3 && client->session_count() == 0; });
  EXPECT_EQ(states[2].kind, ctl::ServerState::Kind::Disconnected);
  EXPECT_EQ(states[2].problem.kind, ProblemKind::serverLost);
  ASSERT_EQ(closed().size(), 1u);
  EXPECT_TRUE(closed()[0].retry);

  tools::relay::TestRelayConfig config;
  start_relay(config);
  start_host_link();
  // The first wait is 0.5 s and at most a quarter more.
  for (int i = 0; i < 13 && client->server_link() == nullptr; ++i) {
    clock.advance(50ms);
    settle();
  }
  run_until([&] { return client->server_link() != nullptr; });
  EXPECT_EQ(states.at(3), ctl::ServerState::connecting());
  EXPECT_EQ(states.at(4), ctl::ServerState::connected());
  ctl::ConnectOptions known;
  known.host_key = host_key();
  auto back = connect_to_host(known);
  ASSERT_TRUE(back) << back.error().sentence();
}

// Over QUIC the host offers a direct path once the session has begun, the
// controller dials it from its relay socket, and the host moves the media
// there; cutting the direct connection brings the media back to the relay.
// The WebSocket fallback never gets a direct path.
// Seconds of loopback I/O between the manual clock's steps.
class DirectPathAgainstHostSlow : public ControllerAgainstHost {};

TEST_P(DirectPathAgainstHostSlow, TheMediaTakesTheDirectPathOverQuicAndFallsBackWhenItIsCut) {
  log::Capture capture;
  ctl::ConnectOptions pair;
  pair.pairing = std::string(kPairingCode);
  auto reply = connect_to_host(pair);
  ASSERT_TRUE(reply) << reply.error().sentence();
  auto session = client->session(reply->sid);
  ASSERT_NE(session, nullptr);
  const auto stats = [&] { return ctl::events_of<ctl::event::Stats>(events); };
  // The manual clock in probe-sized steps, each taken once the loopback I/O
  // of the last one has gone quiet.
  const auto advance_until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) {
      clock.advance(100ms);
      settle_until_idle();
    }
    return done();
  };

  constexpr std::string_view kHostTarget = "corvane_link::direct::host";
  if (GetParam() == Transport::Wss) {
    const std::size_t seen = stats().size();
    advance_until([&] { return stats().size() >= seen + 2; });
    EXPECT_EQ(session->shared->paths.current_direct_connection(), nullptr);
    for (const auto& s : stats()) EXPECT_FALSE(s.direct);
    EXPECT_EQ(capture.count(kHostTarget, log::Level::debug, "offering a direct path"), 0u);
    return;
  }
  ASSERT_TRUE(advance_until([&] { return !stats().empty() && stats().back().direct; }))
      << "the media never moved to the direct path";
  auto direct = session->shared->paths.current_direct_connection();
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(*session->shared->paths.media().get(), direct);
  EXPECT_EQ(capture.count(kHostTarget, log::Level::debug, "offering a direct path"), 1u);

  // The controller's end of the direct connection goes away.
  auto* quic = dynamic_cast<link::relay::QuicTransport*>(direct.get());
  ASSERT_NE(quic, nullptr);
  quic->close(0, "gone");
  direct.reset();
  const std::size_t seen = stats().size();
  ASSERT_TRUE(advance_until([&] { return stats().size() > seen && !stats().back().direct; }))
      << "the media stayed on the cut direct path";
  EXPECT_EQ(*session->shared->paths.media().get(), nullptr);
  // The controller leaves the path on its own close; the host learns of it
  // from the close that crosses the loopback, which may come later.
  run_until([&] { return capture.contains(kHostTarget, log::Level::info, "direct path closed"); });
}

INSTANTIATE_TEST_SUITE_P(Transports, DirectPathAgainstHostSlow, ::testing::Values(Transport::Wss, Transport::Quic),
                         link::ws::testing::transport_name);

INSTANTIATE_TEST_SUITE_P(Transports, ControllerAgainstHost, ::testing::Values(Transport::Wss, Transport::Quic),
                         link::ws::testing::transport_name);

}  // namespace
}  // namespace corvane::host
