// Session tasks end to end: the host link's main loop at the test relay
// spawns a session task per incoming controller; a controller built from the
// program's own controller-side handshake connects by key or first contact;
// every session leaves exactly one audit record, also one that was never
// admitted and one whose connection went away.
#include "src/host/session.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "link/relay/quic_transport.h"
#include "link/secure/controller_handshake.h"
#include "link/secure/keys.h"
#include "link/wire.h"
#include "link/ws/test_support.h"
#include "src/host/test_controller.h"
#include "tools/relay/server.h"

namespace corvane::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using link::host::HostCommand;

enum class Transport { Wss, Quic };

class SessionTest : public link::ws::testing::LinkTest, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    auto r = tools::relay::TestRelay::start(io.get_executor(), {}, clock);
    ASSERT_TRUE(r) << r.error().chain();
    test_relay = std::move(*r);
    pairing = link::host::PairingState::create(link::host::PairingFields{"112233", {}, false}, nullptr, clock);
    gate = std::make_shared<link::host::HostGate>(identity, pairing, link::host::GateRules{});
    context.status = &status;
    context.pairing = pairing;
    context.clock = &clock;
    context.connect_env.clock = &clock;
    context.connect_env.quic = link::relay::quic_relay_connector(Clock::system());
    context.store_state = [this](proto::RelaySecret, std::uint32_t code, bool) -> asio::awaitable<void> {
      host_code = code;
      co_return;
    };
    context.forget_code = []() -> asio::awaitable<void> { co_return; };
    SessionEnv env;
    env.gate = gate;
    env.status = &status;
    env.clock = &clock;
    env.loop = [this](link::host::AdmittedSession& s, const link::host::SessionStart& start) {
      return scripted_session_loop(status, s, start);
    };
    env.audit = [this](const SessionAuditRecord& r) { audits.push_back(r); };
    context.run_session = [env](link::host::SessionStart s) { return run_host_session(std::move(s), env); };
    loop_future.emplace(start(link::host::run_link_host(settings(), record, context, commands, true)));
    run_until([&] { return host_code != 0; });
  }
  void TearDown() override {
    controller_conns.clear();
    if (test_relay) test_relay->stop();
    for (int i = 0; i < 200 && loop_future && loop_future->wait_for(0s) != std::future_status::ready; ++i) {
      settle();
      clock.advance(100ms);
    }
    settle();
    LinkTest::TearDown();
  }

  std::shared_ptr<const link::relay::RelaySettings> settings() const {
    const std::string server = GetParam() == Transport::Quic
                                   ? test_relay->quic_server_text()
                                   : fmt::format("wss://127.0.0.1:{}", test_relay->wss_endpoint().port());
    return std::make_shared<const link::relay::RelaySettings>(link::relay::RelaySettings{
        server, "Ctl", "TestOS", std::nullopt, link::PinnedSha256{test_relay->fingerprint()}});
  }

  // A controller's whole connect: relay, connect request, grant, handshake.
  asio::awaitable<Result<link::secure::ControllerHandshakeOutcome>> connect_controller(
      std::optional<link::secure::Bytes32> host_key) {
    testing::TestControllerDial dial{io.get_executor(), settings(), context.connect_env, &clock, controller_key,
                                     host_key, host_code, {}};
    dial.intro.name = "laptop";
    dial.intro.settings.fps = 30;
    dial.intro.settings.bitrate_kbps = 4000;
    controller_conns.push_back(std::make_unique<testing::TestControllerConn>());
    co_return co_await testing::connect_test_controller(dial, *controller_conns.back());
  }

  std::unique_ptr<tools::relay::TestRelay> test_relay;
  link::secure::StaticKeypair identity = link::secure::generate_static_keypair();
  link::secure::StaticKeypair controller_key = link::secure::generate_static_keypair();
  std::shared_ptr<link::host::PairingState> pairing;
  std::shared_ptr<link::host::HostGate> gate;
  link::host::HostStatusCell status{link::host::HostStatus{}};
  link::host::LinkHostContext context;
  link::host::RegistrationRecord record;
  link::host::HostCommandChannel commands{io.get_executor(), link::host::kHostCommandDepth};
  std::optional<std::future<Result<void>>> loop_future;
  std::uint32_t host_code = 0;
  std::vector<SessionAuditRecord> audits;
  std::vector<std::unique_ptr<testing::TestControllerConn>> controller_conns;
};

TEST_P(SessionTest, AKnownControllerRunsItsSessionAndLeavesOneAuditLine) {
  log::Capture capture;
  ASSERT_TRUE(pairing->take_attempt(false)->complete(link::secure::public_key_of(controller_key), "laptop"));
  auto c = run(connect_controller(link::secure::public_key_of(identity)));
  ASSERT_TRUE(c) << c.error().chain();
  run_until([&] { return status.get()->controllers.size() == 1; });
  EXPECT_TRUE(capture.contains("corvane_link::host::session", log::Level::info, "a known controller connected"));

  commands.try_send(HostCommand::KickAll);
  run_until([&] { return audits.size() == 1 && status.get()->controllers.empty(); });
  EXPECT_EQ(audits[0].outcome, "ok");
  EXPECT_EQ(audits[0].peer_name, "Ctl");
  EXPECT_EQ(audits[0].peer_ip, "127.0.0.1");
  EXPECT_EQ(audits[0].transport, GetParam() == Transport::Quic ? "quic" : "wss");
  EXPECT_EQ(audits[0].access_mode, "hybrid");
  EXPECT_TRUE(capture.contains("corvane_link::host::streams", log::Level::info, "session ended"));
  settle();
  EXPECT_EQ(audits.size(), 1u);
}

TEST_P(SessionTest, AControllerThatIsNotAdmittedIsAuditedWithTheRefusal) {
  log::Capture capture;
  auto c = run(connect_controller(std::nullopt));
  ASSERT_FALSE(c);
  run_until([&] { return audits.size() == 1; });
  EXPECT_EQ(audits[0].outcome, "error: refused the controller: PairingRequired");
  EXPECT_TRUE(capture.contains("corvane_link::host::session", log::Level::warn,
                               "controller not admitted: refused the controller: PairingRequired"));
  EXPECT_FALSE(capture.contains("corvane_link::host::streams", log::Level::info, "session ended"));
  settle();
  EXPECT_EQ(audits.size(), 1u);
}

TEST_P(SessionTest, ASessionCutOffByTheRelayStillLeavesItsLine) {
  ASSERT_TRUE(pairing->take_attempt(false)->complete(link::secure::public_key_of(controller_key), "laptop"));
  auto c = run(connect_controller(link::secure::public_key_of(identity)));
  ASSERT_TRUE(c) << c.error().chain();
  run_until([&] { return status.get()->controllers.size() == 1; });
  test_relay->stop();
  run_until([&] { return audits.size() == 1; });
  EXPECT_EQ(audits[0].outcome, "error: the host link ended");
}

INSTANTIATE_TEST_SUITE_P(Transports, SessionTest, ::testing::Values(Transport::Wss, Transport::Quic),
                         [](const auto& info) { return info.param == Transport::Quic ? "Quic" : "Wss"; });

}  // namespace
}  // namespace corvane::host
