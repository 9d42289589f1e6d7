// The host link's main loop against the test relay, over the WebSocket link
// and over QUIC: registration and the code kept across restarts, KickAll's
// rekeying, NewCode's release and the connection failures, with a scripted
// session task standing in for the host session.
#include "link/host/main_loop.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/log.h"
#include "link/relay/quic_transport.h"
#include "link/wire.h"
#include "link/ws/test_support.h"
#include "tools/relay/server.h"

namespace corvane::link::host {
namespace {

namespace asio = boost::asio;
namespace cm = proto::client_msg;
using namespace std::chrono_literals;

using ws::testing::Transport;

// One entry per store_state call, in call order. The first registration is stored[0]; each later
// Rekeyed or new registration appends another, so tests compare neighbours by index.
struct Stored {
  proto::RelaySecret secret;
  std::uint32_t code;
  bool changed;
};

// The loop runs as a future on the fixture's executor while the test drives real I/O and a manual
// clock by turns. The call borrows status, record, commands and context from here, so it has to
// return before the fixture goes.
class MainLoopTest : public ws::testing::LinkTest, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    start_relay();
    pairing = PairingState::create(PairingFields{"135790", {}, false}, nullptr, clock);
    context.status = &status;
    context.pairing = pairing;
    context.clock = &clock;
    context.connect_env.clock = &clock;
    // QUIC keeps real time (its timers aren't the rules under test).
    context.connect_env.quic = relay::quic_relay_connector(Clock::system());
    context.store_state = [this](proto::RelaySecret s, std::uint32_t code, bool changed) -> asio::awaitable<void> {
      stored.push_back({s, code, changed});
      co_return;
    };
    context.forget_code = [this]() -> asio::awaitable<void> {
      ++forgotten;
      co_return;
    };
    context.end_all_remote_terminals = [this] { ++terminals_ended; };
    // Stands in for one controller: it reports itself, waits for a single change of the command
    // watch and returns. A goodbye reason and the end of the call are counted apart, so a test can
    // tell which of them ended the session.
    context.run_session = [this](SessionStart s) -> asio::awaitable<void> {
      sessions.push_back(s.session_id);
      publish_host_status(status, [&](HostStatus& st) { st.controllers.push_back({s.session_id, s.peer}); });
      // Waiting from commands_seen means a command issued between the session's start and this
      // line still wakes it, while one from before the session does not.
      auto next = co_await s.commands->changed(s.commands_seen);
      if (next.value->closed) {
        ++watch_closes;
      } else {
        byes.push_back(next.value->reason);
      }
    };
  }
  void TearDown() override {
    // The call holds references to this fixture: it must have returned.
    if (test_relay) test_relay->stop();
    // An empty loop_future means finish_loop already took the result. Otherwise the manual clock
    // moves up to 200 x 100 ms = 20 s, enough for waits like the 5 s session unwind to run out,
    // and the bound keeps a stuck loop from hanging the teardown.
    for (int i = 0; i < 200 && loop_future && !loop_done(); ++i) {
      settle();
      clock.advance(100ms);
    }
    settle();
    LinkTest::TearDown();
  }

  void start_relay(tools::relay::RelayOptions options = {}) {
    tools::relay::TestRelayConfig config;
    config.options = options;
    auto r = tools::relay::TestRelay::start(io.get_executor(), config, clock);
    ASSERT_TRUE(r) << r.error().chain();
    test_relay = std::move(*r);
  }
  // Reads the address from the relay that is running now, so call it after start_relay; settings
  // made before a restart may name the old endpoint.
  std::shared_ptr<const relay::RelaySettings> settings(ServerTrust trust) const {
    const std::string server = GetParam() == Transport::Quic
                                   ? test_relay->quic_server_text()
                                   : fmt::format("wss://127.0.0.1:{}", test_relay->wss_endpoint().port());
    return std::make_shared<const relay::RelaySettings>(
        relay::RelaySettings{server, "HostPC", "TestOS", std::nullopt, std::move(trust)});
  }
  std::shared_ptr<const relay::RelaySettings> settings() const {
    return settings(PinnedSha256{test_relay->fingerprint()});
  }

  // The relay again, misbehaving as `options` say.
  void restart_relay(tools::relay::RelayOptions options) {
    // The old relay is stopped and its pending work settled before it is destroyed, and only then
    // does its successor start.
    test_relay->stop();
    settle();
    test_relay.reset();
    start_relay(options);
  }

  // record and commands go in by reference and outlive the call, so a second start_loop sees what
  // the first run left behind, as with the host runner. The previous run should have been
  // collected by finish_loop first.
  void start_loop() {
    loop_future.emplace(start(run_link_host(settings(), record, context, commands, true)));
  }
  bool loop_done() { return loop_future->wait_for(0s) == std::future_status::ready; }
  // Lets real I/O and the manual clock move until the call has returned.
  Result<void> finish_loop() {
    // The deadline is real time, because the manual clock moves only when the loop below advances
    // it and so could not detect a hang.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!loop_done()) {
      // I/O gets its chance before time moves, and time moves in small steps, so a timeout doesn't
      // overtake a reply already on its way. An 800 ms wait on this clock takes eight rounds.
      settle();
      if (!loop_done()) clock.advance(100ms);
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("the loop didn't end");
    }
    // get() also rethrows an exception that escaped the call. It uses up the future, and the reset
    // tells TearDown that nothing is left to wait for.
    auto r = loop_future->get();
    loop_future.reset();
    return r;
  }
  // n counts all stores since the test began, rekeys included. After a restart pass 2, since the
  // entry of the first run already satisfies 1.
  void wait_registered(std::size_t n = 1) {
    run_until([&] { return stored.size() >= n && status.get()->server == ServerState::connected(); });
  }

  // A controller that asks the relay for a session with `code`.
  relay::ConnectedRelay connect_controller(std::uint32_t code) {
    auto c = run(relay::connect_relay_server(relay::Role::Controller, settings(), make_cert_mismatch_flag(),
                                             std::nullopt, context.connect_env));
    if (!c) throw std::runtime_error(c.error().chain());
    Bytes frame;
    proto::encode_client_msg_frame(frame, cm::Connect{1, code, std::nullopt, Bytes{1, 2, 3}});
    // This proves only that the request was written; callers wait for the session to show up
    // before relying on it.
    EXPECT_TRUE(run(c->control_send->write_all(frame)));
    return std::move(*c);
  }

  std::unique_ptr<tools::relay::TestRelay> test_relay;
  HostStatusCell status{HostStatus{}};
  std::shared_ptr<PairingState> pairing;
  LinkHostContext context;
  // Starts without a code, so the first run registers for a new one.
  RegistrationRecord record;
  HostCommandChannel commands{io.get_executor(), kHostCommandDepth};
  std::optional<std::future<Result<void>>> loop_future;

  std::vector<Stored> stored;
  int forgotten = 0;
  int terminals_ended = 0;
  std::vector<std::uint64_t> sessions;
  std::vector<proto::ByeReason> byes;
  int watch_closes = 0;
};

TEST_P(MainLoopTest, RegistersShowsItsCodeAndKeepsItAfterARestart) {
  log::Capture capture;
  start_loop();
  wait_registered();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].changed);
  EXPECT_TRUE(record.has_code);
  EXPECT_EQ(record.code, stored[0].code);
  EXPECT_EQ(record.secret, stored[0].secret);
  EXPECT_TRUE(capture.contains("corvane_link::host", log::Level::info,
                               fmt::format("host connected to the server code={}", record.code)));

  // The relay goes away and a fresh one comes up: the saved code comes back.
  test_relay->stop();
  auto ended = finish_loop();
  ASSERT_FALSE(ended);
  // Whichever the loop saw first: the close reason or the end of the control stream.
  EXPECT_TRUE(ended.error().chain().starts_with("application closed (0)") ||
              ended.error().chain() == "the server closed the control stream")
      << ended.error().chain();
  test_relay.reset();
  settle();
  start_relay();
  start_loop();
  // Only the record carried the code across: the second Register offers it, and changed == false
  // shows that the relay granted the same registration.
  wait_registered(2);
  EXPECT_EQ(stored[1].code, stored[0].code);
  EXPECT_FALSE(stored[1].changed);
  EXPECT_FALSE(capture.contains("corvane_link::host", log::Level::info, "isn't available anymore"));
}

TEST_P(MainLoopTest, KickAllDuringARekeyGivesExactlyOneMore) {
  log::Capture capture;
  start_loop();
  wait_registered();
  // Both commands are queued before the loop can run, so the second meets a rekey still in flight.
  // The expected total is three stores: one registration and two rekeys.
  commands.try_send(HostCommand::KickAll);
  commands.try_send(HostCommand::KickAll);
  run_until([&] { return stored.size() >= 3; });
  // A surplus fourth store would arrive here, so the exact count below can catch it.
  settle();
  ASSERT_EQ(stored.size(), 3u);
  // A new secret alone counts as a change: the code stays the same through both rekeys.
  EXPECT_TRUE(stored[1].changed && stored[2].changed);
  EXPECT_NE(stored[1].secret, stored[0].secret);
  EXPECT_NE(stored[2].secret, stored[1].secret);
  EXPECT_EQ(stored[2].code, stored[0].code);
  EXPECT_FALSE(record.rekey_pending);
  EXPECT_EQ(record.secret, stored[2].secret);
  EXPECT_EQ(terminals_ended, 2);
  EXPECT_EQ(capture.count("corvane_link::host", log::Level::info, "command from the local user cmd=KickAll"), 2u);
  EXPECT_EQ(capture.count("corvane_link::host", log::Level::info,
                          "the server changed this host's secret, old reconnect tokens are void"),
            2u);
  EXPECT_FALSE(capture.any_contains(encode_hex(record.secret)));
}

TEST_P(MainLoopTest, NewCodeEndsTheSessionsReleasesTheCodeAndComesBackWithANewOne) {
  log::Capture capture;
  start_loop();
  wait_registered();
  // Copied now because NewCode clears the record and the second run fills it again.
  const std::uint32_t first_code = record.code;
  const std::string first_pairing = pairing->snapshot().fields.code;
  auto controller = connect_controller(first_code);
  // The session must be up before NewCode is sent, or there would be nobody to say goodbye to.
  run_until([&] { return sessions.size() == 1 && status.get()->controllers.size() == 1; });

  commands.try_send(HostCommand::NewCode);
  auto r = finish_loop();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(byes, std::vector<proto::ByeReason>{proto::ByeReason::CodeChanged});
  EXPECT_FALSE(record.has_code);
  EXPECT_EQ(forgotten, 1);
  EXPECT_NE(pairing->snapshot().fields.code, first_pairing);
  // The code was given back at the relay too, not just forgotten locally.
  EXPECT_EQ(test_relay->relay().registered_codes(), 0u);

  start_loop();
  wait_registered(2);
  EXPECT_TRUE(stored[1].changed);
  EXPECT_TRUE(record.has_code);
}

TEST_P(MainLoopTest, AWrongCertificateIsACertMismatch) {
  Fingerprint wrong{};
  // Started by hand because start_loop pins the relay's real fingerprint.
  loop_future.emplace(start(run_link_host(settings(PinnedSha256{wrong}), record, context, commands, true)));
  auto r = finish_loop();
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().find_detail<Problem>(), nullptr);
  EXPECT_EQ(r.error().find_detail<Problem>()->kind, ProblemKind::certMismatch);
  EXPECT_TRUE(stored.empty());
}

TEST_P(MainLoopTest, EachWayOfNotRegisteringHasItsText) {
  using Options = tools::relay::RelayOptions;
  // In order: the whole connection is closed with a code, only the control stream ends, and the
  // relay answers with a registration error. Each has to surface as its own text.
  const std::pair<Options, std::string> cases[] = {
      {Options{.close_on_register = Options::CloseOnRegister{5}},
       "the server refused to register: application closed (5): not registering"},
      {Options{.close_on_register = Options::CloseOnRegister{}},
       "the server closed the control stream before registering"},
      {Options{.host_online_first = true}, "registration failed: HostOnline"},
  };
  for (const auto& [options, text] : cases) {
    SCOPED_TRACE(text);
    restart_relay(options);
    start_loop();
    auto r = finish_loop();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().chain().starts_with(text)) << r.error().chain();
    // stored isn't cleared between cases, so this covers the earlier ones as well.
    EXPECT_TRUE(stored.empty());
    EXPECT_NE(status.get()->server, ServerState::connected());
  }
}

TEST_P(MainLoopTest, ASecondRegisteredIsIgnoredWithoutShowingTheSecret) {
  log::Capture capture;
  restart_relay({.repeat_registered = true});
  start_loop();
  wait_registered();
  run_until([&] { return capture.contains("corvane_link::host", log::Level::warn, "ignoring server message"); });
  EXPECT_EQ(capture.count("corvane_link::host", log::Level::warn, "ignoring server message: Registered"), 1u);
  EXPECT_FALSE(capture.any_contains(encode_hex(record.secret)));
  EXPECT_EQ(stored.size(), 1u);
  // Ignoring the message must not end the connection; TearDown stops the loop that is still
  // running.
  EXPECT_FALSE(loop_done());
}

TEST_P(MainLoopTest, MessagesOfANewerVersionAreSkipped) {
  log::Capture capture;
  restart_relay({.newer_variants = true});
  start_loop();
  wait_registered();
  // A rekey round trip after the unknown messages shows that the reader is still in step with the
  // stream.
  commands.try_send(HostCommand::KickAll);
  run_until([&] { return stored.size() == 2; });
  EXPECT_NE(stored[1].secret, stored[0].secret);
  EXPECT_FALSE(loop_done());
}

TEST_P(MainLoopTest, AnIncomingThatDoesNotDecodeEndsTheConnection) {
  restart_relay({.malformed_incoming = true});
  start_loop();
  wait_registered();
  // The controller's Connect is what makes the relay send the malformed Incoming. The reader's
  // failure then surfaces as the end of the control stream, and no session starts.
  auto controller = connect_controller(record.code);
  auto r = finish_loop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "the server closed the control stream");
  EXPECT_TRUE(sessions.empty());
}

TEST_P(MainLoopTest, AConnectionCutMidSessionAbortsTheSession) {
  start_loop();
  wait_registered();
  auto controller = connect_controller(record.code);
  run_until([&] { return sessions.size() == 1; });
  test_relay->relay().cut(proto::RelayRole::Host);
  auto r = finish_loop();
  ASSERT_FALSE(r);
  // Whichever the loop saw first: the close or the end of the control stream.
  EXPECT_TRUE(r.error().chain() == "application closed (3): cut" ||
              r.error().chain() == "the server closed the control stream")
      << r.error().chain();
  // Told that the link ended, not asked to say goodbye.
  EXPECT_TRUE(byes.empty());
  // The count is final here because the call returns only after its session tasks have unwound.
  EXPECT_EQ(watch_closes, 1);
  EXPECT_EQ(test_relay->relay().session_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, MainLoopTest, ::testing::Values(Transport::Wss, Transport::Quic),
                         ws::testing::transport_name);

TEST(MakeRegister, CarriesTheCodeAndTheRekeyOnlyTogether) {
  RegistrationRecord r;
  // A pending rekey without a code has nothing to apply to, so the Register leaves it out; once a
  // code is saved, the same flag is sent.
  r.rekey_pending = true;
  auto reg = make_register(r, true);
  EXPECT_FALSE(reg.saved);
  EXPECT_FALSE(reg.rekey);
  EXPECT_TRUE(reg.persistent);
  r.has_code = true;
  r.code = 123456;
  r.secret.fill(7);
  // persistent follows keeps_code alone, whether or not a code is saved.
  reg = make_register(r, false);
  ASSERT_TRUE(reg.saved);
  EXPECT_EQ(reg.saved->code, 123456u);
  EXPECT_EQ(reg.saved->secret, r.secret);
  EXPECT_TRUE(reg.rekey);
  EXPECT_FALSE(reg.persistent);
}

}  // namespace
}  // namespace corvane::link::host
