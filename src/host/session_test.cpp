// Session tasks end to end: the host link's main loop at the test relay
// spawns a session task per incoming controller, which runs the host session
// loop with recording parts and the host's terminal service; a controller
// built from the program's own controller-side handshake connects by key or
// first contact, is greeted by kind, has its file-manager requests answered
// and is said goodbye to; every session leaves exactly one audit record, also
// one that was never admitted and one whose connection went away.
#include "src/host/session.h"


#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/task_set.h"
#include "link/lanes.h"
#include "link/relay/quic_transport.h"
#include "link/secure/controller_handshake.h"
#include "link/secure/keys.h"
#include "link/secure/seal.h"
#include "link/transport.h"
#include "link/wire.h"
#include "link/paths.h"
#include "link/ws/test_support.h"
#include "platform/sim/display_world.h"
#include "platform/sim/window_world.h"
#include "proto/media.h"
#include "src/host/capture/test_support.h"
#include "src/host/encoder/test_support.h"
#include "src/host/session_loop.h"
#include "src/host/session_parts_recording.h"
#include "src/host/terminal/terminal.h"
#include "src/host/test_controller.h"
#include "src/clipboard/reader.h"
#include "src/clipboard/session_clipboard.h"
#include "src/clipboard/writer.h"
#include "src/clipfiles/shell_paste.h"
#include "src/clipfiles/worker.h"
#include "src/config/test_support.h"
#include "link/files/stream.h"
#include "link/host/file_messages_test_support.h"
#include "platform/sim/clipboard_sim.h"
#include "tests/support/finish_then_join.h"
#include "tests/support/scratch_dir.h"
#include "tools/relay/server.h"

namespace corvane::host {
namespace {

namespace asio = boost::asio;
namespace cm = proto::client_msg;
namespace sm = proto::server_msg;
using namespace std::chrono_literals;
using link::host::HostCommand;

using link::ws::testing::Transport;

// Every call a session makes to the rest of the host, in order.
struct RecordedSessionServices : SessionServices {
  // Each call becomes one string that starts with the service's word and the session id, so a test
  // can compare the whole vector at once. That checks the order of the calls and also that nothing
  // else was called.
  void desktop_session_starting(std::uint64_t id) override { calls.push_back(fmt::format("desktop {}", id)); }
  // Being a coroutine, it records its line when the session awaits it, not when the awaitable is
  // made. The mode is written as its number: the tests expect 0 for a desktop and 1 for a terminal
  // session.
  asio::awaitable<void> stop_media(std::uint64_t id, proto::SessionMode kind) override {
    calls.push_back(fmt::format("stop media {} {}", id, static_cast<int>(kind)));
    co_return;
  }
  // `clean` is printed as true or false, which is how the tests tell an orderly end from a failed
  // or dropped session.
  void detach_terminals(std::uint64_t id, bool clean) override {
    calls.push_back(fmt::format("terminals {} {}", id, clean));
  }
  void remove_remote_control(std::uint64_t id, bool clean) override {
    calls.push_back(fmt::format("remote control {} {}", id, clean));
  }
  void release_devices(std::uint64_t id) override { calls.push_back(fmt::format("devices {}", id)); }
  std::vector<std::string> calls;
};

// The real link main loop, gate and session task run here against an in-process relay, and the
// parameter picks the relay transport. Everything in the base fixture runs on the test's own
// thread: `run` and `run_until` drive `io`, and `clock` moves only when a test advances it. A test
// that waits must therefore keep driving `io`, never block on a future.
class SessionTest : public link::ws::testing::LinkTest, public ::testing::WithParamInterface<Transport> {
 protected:
  // The relay comes first because `settings` reads it, and the main loop starts last, when all it
  // calls back into is in place. `gate_rules` goes into the gate here, so a derived fixture that
  // changes the rules does it before calling this.
  void SetUp() override {
    LinkTest::SetUp();
    auto r = tools::relay::TestRelay::start(io.get_executor(), {}, clock);
    ASSERT_TRUE(r) << r.error().chain();
    test_relay = std::move(*r);
    pairing = link::host::PairingState::create(link::host::PairingFields{"112233", {}, false}, nullptr, clock);
    gate = std::make_shared<link::host::HostGate>(identity, pairing, gate_rules);
    context.status = &status;
    context.pairing = pairing;
    context.clock = &clock;
    context.connect_env.clock = &clock;
    // The QUIC connector gets the system clock while the rest of the context has the manual one,
    // so a test's `clock.advance` is not what drives its time.
    context.connect_env.quic = link::relay::quic_relay_connector(Clock::system());
    // The main loop hands over its code through this callback, and that is how the fixture learns
    // it. `host_code` stays 0 until then; controllers use the stored value to reach the host.
    context.store_state = [this](proto::RelaySecret, std::uint32_t code, bool) -> asio::awaitable<void> {
      host_code = code;
      co_return;
    };
    context.forget_code = []() -> asio::awaitable<void> { co_return; };
    // Terminals are opened by the real spawner with a real shell, so the terminal tests need
    // /bin/sh on the machine. No agent, helper program or console user is offered to it.
    terminal::SpawnerEnv spawn;
    spawn.allowed = [] { return true; };
    spawn.command = "/bin/sh";
    spawn.agent = [] { return false; };
    spawn.helper_program = [] { return std::optional<std::string>(); };
    spawn.console_user = [] { return std::optional<platform::UserAccount>(); };
    registry = link::host::TerminalRegistry::create(std::make_shared<terminal::TerminalSpawner>(std::move(spawn)),
                                                    io.get_executor(), clock);
    context.end_all_remote_terminals = [this] { registry->end_all(); };
    // What the recording parts report at a desktop session's start. The hello test compares
    // against exactly these values: one 1920 × 1080 primary display and H.264 as the one codec.
    parts->start_info = DesktopStartInfo{{first_display()}, {proto::Codec::H264}, std::nullopt};
    SessionLoopEnv loop_env;
    loop_env.status = &status;
    loop_env.clock = &clock;
    // Runs for each session. The recording parts are made first and `more_parts` then overwrites
    // some of them, so a fixture needs to supply just the parts it wants real. `parts` is captured
    // as its own shared pointer, while `more_parts` is read through `this` at the time of the
    // call.
    loop_env.make_parts = [this, parts = parts](const SessionPartsInput& in) {
      auto made = parts->make_parts(in.flows);
      if (more_parts) more_parts(made, in);
      return made;
    };
    loop_env.terminals = registry;
    // The loop gets the address of the watch, not its value at setup, so a test can turn terminals
    // off while a session runs.
    loop_env.terminals_allowed = &terminals_allowed;
    loop_env.platform_info = [] { return std::pair<std::string, std::string>("host-pc", "Windows 10 Pro 22H2"); };
    session_loop = make_session_loop(std::move(loop_env));
    SessionEnv env;
    env.gate = gate;
    env.status = &status;
    env.clock = &clock;
    // `loop` is looked up when a session starts, not now. A test may therefore install its own
    // loop after SetUp as long as it does so before the controller connects; an empty `loop` falls
    // back to the host session loop.
    env.loop = [this](HostSession& s) { return loop ? loop(s) : session_loop(s); };
    env.services = services;
    env.audit = [this](const SessionAuditRecord& r) { audits.push_back(r); };
    // The lambda keeps its own copy of `env`, because the local goes away at the end of SetUp
    // while sessions start later.
    context.run_session = [env](link::host::SessionStart s) { return run_host_session(std::move(s), env); };
    loop_future.emplace(start(link::host::run_link_host(settings(), record, context, commands, true)));
    // No controller can connect before the host has its code, so setup is complete only once
    // `store_state` has delivered one.
    run_until([&] { return host_code != 0; });
  }
  // Ends what could hold the main loop open first, shells, controllers and relay, and then waits
  // for the loop. Its remaining waits may be on the manual clock, so each round settles and
  // advances 100 ms: 200 rounds give it up to 20 s of that time. `wait_for(0s)` just polls, since
  // blocking this thread would stop the very `io` the loop runs on.
  void TearDown() override {
    registry->end_all();
    controllers.clear();
    if (test_relay) test_relay->stop();
    for (int i = 0; i < 200 && loop_future && loop_future->wait_for(0s) != std::future_status::ready; ++i) {
      settle();
      clock.advance(100ms);
    }
    settle();
    LinkTest::TearDown();
  }

  // The host and the controllers use the same settings. The name given here, "Ctl", is therefore
  // the peer name the status and audit tests expect.
  std::shared_ptr<const link::relay::RelaySettings> settings() const {
    return test_relay->client_settings(GetParam() == Transport::Quic, "Ctl");
  }

  // A controller's whole connect: relay, connect request, grant, handshake.
  asio::awaitable<Result<link::secure::ControllerHandshakeOutcome>> connect_controller(
      std::optional<link::secure::Bytes32> host_key, proto::SessionMode mode = proto::SessionMode::Desktop) {
    // The fixture owns the controller, so its connection outlives this coroutine. Tests reach the
    // latest one through `controllers.back()`. All of them share `controller_key`, so pairing that
    // key once admits later connections too.
    controllers.push_back(std::make_unique<testing::TestController>(io.get_executor(), settings(),
                                                                    context.connect_env, clock, controller_key));
    // Without a host key the controller comes as a first contact; with one it connects to a host
    // it already knows.
    testing::TestControllerOptions options{.host_key = host_key};
    options.intro.mode = mode;
    co_return co_await controllers.back()->connect(host_code, std::move(options));
  }

  std::unique_ptr<tools::relay::TestRelay> test_relay;
  link::secure::StaticKeypair identity = link::secure::generate_static_keypair();
  // Tests that want a known controller complete a pairing for this key before connecting. Without
  // that step the gate refuses the connection with PairingRequired.
  link::secure::StaticKeypair controller_key = link::secure::generate_static_keypair();
  std::shared_ptr<link::host::PairingState> pairing;
  link::host::GateRules gate_rules;
  std::shared_ptr<link::host::HostGate> gate;
  link::host::HostStatusCell status{link::host::HostStatus{}};
  link::host::LinkHostContext context;
  link::host::RegistrationRecord record;
  link::host::HostCommandChannel commands{io.get_executor(), link::host::kHostCommandDepth};
  // Holds the main loop's result. It is empty until SetUp has started the loop, which TearDown
  // checks before it waits.
  std::optional<std::future<Result<void>>> loop_future;
  std::uint32_t host_code = 0;
  // One record is expected per session, refused and dropped ones included. The records accumulate
  // over a test, so a second session is awaited as size 2.
  std::vector<SessionAuditRecord> audits;
  // Held by pointer so that a reference to one controller stays valid when a later connect makes
  // the vector grow.
  std::vector<std::unique_ptr<testing::TestController>> controllers;
  std::shared_ptr<RecordedSessionServices> services = std::make_shared<RecordedSessionServices>();
  std::shared_ptr<testing::RecordingHost> parts = testing::RecordingHost::create(clock);
  std::shared_ptr<link::host::TerminalRegistry> registry;
  Watch<bool> terminals_allowed{true};
  SessionLoop session_loop;
  // In place of the host session loop when set.
  SessionLoop loop;
  // Replaces some of the recording parts of each session when set.
  std::function<void(SessionParts&, const SessionPartsInput&)> more_parts;

  static proto::DisplayInfo first_display() {
    proto::DisplayInfo d;
    d.name = "DISPLAY1";
    d.width = 1920;
    d.height = 1080;
    d.primary = true;
    return d;
  }
  // The host's next session message; fails the test at the lane's end.
  proto::HostMsg next_message(link::Merge& from_host) {
    auto m = run(link::recv_host_message(from_host));
    // An error and an orderly end of the lane are told apart only for the failure text. The
    // exception is what stops the test: ADD_FAILURE alone would carry on, and the ASSERT macros
    // cannot be used in a function that returns a value.
    if (!m || !*m) {
      ADD_FAILURE() << (m ? "the lane ended" : m.error().chain());
      throw std::runtime_error("no host message");
    }
    return std::move(**m);
  }
  // Skips everything before the next message of kind T.
  template <class T>
  T next_of(link::Merge& from_host) {
    // The loop has no count of its own; when the lane ends without a T, `next_message` throws and
    // so ends it. Skipped messages are gone, so a test that cares about order or about unwanted
    // messages has to use `next_message`.
    for (;;) {
      auto m = next_message(from_host);
      if (auto* v = std::get_if<T>(&m)) return std::move(*v);
    }
  }
  // Encodes, seals with the control lane's key and writes, in the order the host undoes it. The
  // ASSERTs only leave this helper: a failed send marks the test as failed, but the caller goes
  // on.
  void send(link::secure::ControllerHandshakeOutcome& c, proto::ControllerMsg msg) {
    auto frame = proto::encode_controller_msg_frame(msg);
    ASSERT_TRUE(link::secure::seal_frame(c.keys.control.seal, frame));
    auto sent = run(link::write_session_frame(*c.control_out, clock, std::move(frame)));
    ASSERT_TRUE(sent) << sent.error().chain();
  }
};

TEST_P(SessionTest, AKnownControllerRunsItsSessionAndLeavesOneAuditLine) {
  log::Capture capture;
  // Completing a pairing attempt directly in the host's state makes the controller's key a known
  // one, so the connect below needs no pairing of its own.
  ASSERT_TRUE(pairing->take_attempt(false)->complete(link::secure::public_key_of(controller_key), "laptop"));
  auto c = run(connect_controller(link::secure::public_key_of(identity)));
  ASSERT_TRUE(c) << c.error().chain();
  // A session is listed only once its controller has confirmed, which may be after `connect` has
  // returned, so the status is awaited and not read at once.
  run_until([&] { return status.get()->controllers.size() == 1; });
  EXPECT_TRUE(capture.contains("corvane_link::host::session", log::Level::info, "a known controller connected"));
  // The person at the host sees who controls it, from where, and the safety
  // code the controller shows.
  const auto shown = status.get()->controllers[0];
  EXPECT_EQ(shown.peer.name, "Ctl");
  EXPECT_EQ(shown.peer.ip.to_string(), "127.0.0.1");
  EXPECT_EQ(shown.safety, c->keys.safety);
  EXPECT_FALSE(shown.terminal || shown.application || shown.view_only);

  auto host_messages = controllers[0]->host_messages(*c);
  EXPECT_TRUE(std::holds_alternative<proto::host_msg::Hello>(next_message(*host_messages)));
  commands.try_send(HostCommand::KickAll);
  // The session says goodbye with the command's reason, through its send
  // queue, media writer and the relay.
  EXPECT_EQ(next_of<proto::host_msg::Bye>(*host_messages).reason, proto::ByeReason::Kicked);
  run_until([&] { return audits.size() == 1 && status.get()->controllers.empty(); });
  EXPECT_EQ(audits[0].outcome, "ok");
  EXPECT_EQ(audits[0].peer_name, "Ctl");
  EXPECT_EQ(audits[0].peer_ip, "127.0.0.1");
  EXPECT_EQ(audits[0].transport, GetParam() == Transport::Quic ? "quic" : "wss");
  EXPECT_EQ(audits[0].access_mode, "hybrid");
  EXPECT_TRUE(capture.contains("corvane_link::host::streams", log::Level::info, "session ended"));
  // Lets everything still queued run, so that a second audit record for the same session would
  // have arrived before the count is checked again.
  settle();
  EXPECT_EQ(audits.size(), 1u);
}

// The handshake ends at the verdict: the host says hello before the
// controller's confirmation, and a controller that never confirms is ended
// 10 s after the session's start.
TEST_P(SessionTest, AControllerThatNeverConfirmsIsEndedTenSecondsAfterTheStart) {
  ASSERT_TRUE(pairing->take_attempt(false)->complete(link::secure::public_key_of(controller_key), "laptop"));
  controllers.push_back(std::make_unique<testing::TestController>(io.get_executor(), settings(), context.connect_env,
                                                                  clock, controller_key));
  // Connects directly and not through `connect_controller`, because that helper leaves `confirm`
  // at its default and this controller must withhold its confirmation.
  auto c = run(controllers.back()->connect(
      host_code, testing::TestControllerOptions{.host_key = link::secure::public_key_of(identity), .confirm = false}));
  ASSERT_TRUE(c) << c.error().chain();
  auto host_messages = controllers[0]->host_messages(*c);
  EXPECT_TRUE(std::holds_alternative<proto::host_msg::Hello>(next_message(*host_messages)));
  EXPECT_TRUE(status.get()->controllers.empty());
  // The manual clock stood still since the start: 9.9 s later the session
  // still runs, at 10 s it ends.
  for (auto step : {1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s}) {
    // Time moves in small steps with a settle after each, so timers that fall due on the way run
    // and set their next wait before the clock moves on. Nine steps of 1 s and the 900 ms below
    // make 9.9 s; the last 100 ms reach the limit.
    clock.advance(step);
    settle();
  }
  clock.advance(900ms);
  settle();
  EXPECT_TRUE(audits.empty());
  clock.advance(100ms);
  run_until([&] { return !audits.empty(); });
  EXPECT_EQ(audits[0].outcome, "error: the controller didn't confirm the handshake");
  EXPECT_TRUE(status.get()->controllers.empty());
}

// The direct path waits for the session's hello before it offers anything,
// and over the WebSocket fallback it never offers.
TEST_P(SessionTest, TheFirstDirectOfferFollowsTheHelloAndOnlyOverQuic) {
  // The same test body serves both transports: over QUIC it takes one offer first, over the
  // fallback it goes straight to the goodbye.
  ASSERT_TRUE(pairing->take_attempt(false)->complete(link::secure::public_key_of(controller_key), "laptop"));
  auto c = run(connect_controller(link::secure::public_key_of(identity)));
  ASSERT_TRUE(c) << c.error().chain();
  auto host_messages = controllers[0]->host_messages(*c);
  EXPECT_TRUE(std::holds_alternative<proto::host_msg::Hello>(next_message(*host_messages)));
  if (GetParam() == Transport::Quic) {
    const auto offer = next_of<proto::host_msg::Direct>(*host_messages).offer;
    EXPECT_EQ(offer.round, 1u);
    EXPECT_FALSE(offer.token.has_value());
    ASSERT_FALSE(offer.addrs.empty());
    EXPECT_EQ(offer.addrs[0].to_endpoint().address(), asio::ip::make_address("127.0.0.1"));
  }
  commands.try_send(HostCommand::KickAll);
  // Reads with `next_message` so that nothing is skipped unseen. Up to the goodbye no offer may
  // come: over the fallback there is none at all, and over QUIC none after the first round, the
  // manual clock standing still.
  for (;;) {
    auto m = next_message(*host_messages);
    EXPECT_FALSE(std::holds_alternative<proto::host_msg::Direct>(m));
    if (std::holds_alternative<proto::host_msg::Bye>(m)) break;
  }
}

TEST_P(SessionTest, AControllerThatIsNotAdmittedIsAuditedWithTheRefusal) {
  log::Capture capture;
  // Neither side knows the other: no host key is given and no pairing was completed, so the gate's
  // answer is PairingRequired and `connect` itself fails.
  auto c = run(connect_controller(std::nullopt));
  ASSERT_FALSE(c);
  run_until([&] { return audits.size() == 1; });
  EXPECT_EQ(audits[0].outcome, "error: refused the controller: PairingRequired");
  EXPECT_TRUE(capture.contains("corvane_link::host::session", log::Level::warn,
                               "controller not admitted: refused the controller: PairingRequired"));
  // The streams write their closing line for a session that ran. A refused controller never got
  // that far, so only the warning and the audit record remain.
  EXPECT_FALSE(capture.contains("corvane_link::host::streams", log::Level::info, "session ended"));
  settle();
  EXPECT_EQ(audits.size(), 1u);
}

TEST_P(SessionTest, ASessionCutOffByTheRelayStillLeavesItsLine) {
  ASSERT_TRUE(pairing->take_attempt(false)->complete(link::secure::public_key_of(controller_key), "laptop"));
  auto c = run(connect_controller(link::secure::public_key_of(identity)));
  ASSERT_TRUE(c) << c.error().chain();
  run_until([&] { return status.get()->controllers.size() == 1; });
  // The whole relay goes away, so the session cannot say goodbye. The audit record must come from
  // the host's side alone, with the link's end as its reason.
  test_relay->stop();
  run_until([&] { return audits.size() == 1; });
  EXPECT_EQ(audits[0].outcome, "error: the host link ended");
}

TEST_P(SessionTest, ACleanEndEndsRemoteControlCleanlyAndReleasesTheDevices) {
  ASSERT_TRUE(pairing->take_attempt(false)->complete(link::secure::public_key_of(controller_key), "laptop"));
  // The session loop registers the session as a remote control once the
  // controller has confirmed.
  auto c = run(connect_controller(link::secure::public_key_of(identity)));
  ASSERT_TRUE(c) << c.error().chain();
  run_until([&] { return status.get()->controllers.size() == 1; });
  commands.try_send(HostCommand::KickAll);
  run_until([&] { return audits.size() == 1; });
  const auto id = controllers[0]->session_id();
  // The comparison fixes the order of a clean desktop end: media stopped, then remote control
  // ended, then devices released. For a session with id 7 the list reads "desktop 7", "stop media
  // 7 0", "remote control 7 true", "devices 7".
  EXPECT_EQ(services->calls, (std::vector<std::string>{fmt::format("desktop {}", id), fmt::format("stop media {} 0", id),
                                                       fmt::format("remote control {} true", id),
                                                       fmt::format("devices {}", id)}));
  EXPECT_EQ(audits[0].outcome, "ok");
}

TEST_P(SessionTest, AFailedSessionEndsRemoteControlUncleanlyAndKeepsTheDevices) {
  log::Capture capture;
  ASSERT_TRUE(pairing->take_attempt(false)->complete(link::secure::public_key_of(controller_key), "laptop"));
  // The replacement loop arms the guard before it fails, so the session counts as a remote control
  // that has to be ended. Its error then becomes the outcome in the audit record and in the log.
  loop = [](HostSession& s) -> asio::awaitable<Result<void>> {
    s.guard->arm(s.admitted.session_id);
    co_return fail("the controller stopped responding");
  };
  auto c = run(connect_controller(link::secure::public_key_of(identity)));
  ASSERT_TRUE(c) << c.error().chain();
  run_until([&] { return audits.size() == 1; });
  const auto id = controllers[0]->session_id();
  // Media is stopped after a failure too, but remote control ends with false and no "devices" line
  // follows.
  EXPECT_EQ(services->calls, (std::vector<std::string>{fmt::format("desktop {}", id), fmt::format("stop media {} 0", id),
                                                       fmt::format("remote control {} false", id)}));
  EXPECT_EQ(audits[0].outcome, "error: the controller stopped responding");
  EXPECT_TRUE(capture.contains("corvane_link::host::streams", log::Level::warn,
                               "session failed: the controller stopped responding"));
}

TEST_P(SessionTest, AHostStreamsFailureCountsEvenWhenTheLoopEndsWell) {
  log::Capture capture;
  ASSERT_TRUE(pairing->take_attempt(false)->complete(link::secure::public_key_of(controller_key), "laptop"));
  auto c = run(connect_controller(link::secure::public_key_of(identity)));
  ASSERT_TRUE(c) << c.error().chain();
  run_until([&] { return status.get()->controllers.size() == 1; });
  // A frame that isn't sealed: the host streams fail, and the stand-in loop
  // ends as if the controller had left.
  ASSERT_TRUE(run(c->control_out->write_chunk(link::Bytes{4, 0, 0, 0, 1, 2, 3, 4})));
  run_until([&] { return audits.size() == 1; });
  // Only the prefix is checked: what matters is that a failure of the streams wins over the loop's
  // own result, not the wording of the reason.
  EXPECT_TRUE(audits[0].outcome.starts_with("error: ")) << audits[0].outcome;
  EXPECT_TRUE(capture.contains("corvane_link::host::streams", log::Level::warn, "session failed: "));
  EXPECT_FALSE(services->calls.empty());
  // In a clean end "devices" is the last call, so a different last call shows that the session was
  // treated as failed.
  EXPECT_NE(services->calls.back(), fmt::format("devices {}", controllers[0]->session_id()));
}

TEST_P(SessionTest, ATerminalSessionLeavesTheDisplaysAloneAndHandsItsTerminalsOver) {
  ASSERT_TRUE(pairing->take_attempt(false)->complete(link::secure::public_key_of(controller_key), "laptop"));
  auto c = run(connect_controller(link::secure::public_key_of(identity), proto::SessionMode::Terminal));
  ASSERT_TRUE(c) << c.error().chain();
  run_until([&] { return status.get()->controllers.size() == 1; });
  commands.try_send(HostCommand::KickAll);
  run_until([&] { return audits.size() == 1; });
  const auto id = controllers[0]->session_id();
  // Mode 1 is the terminal session. There is no "desktop" line at the start and no "remote
  // control" line at the end; the terminals are handed over in its place, and the devices are
  // still released.
  EXPECT_EQ(services->calls, (std::vector<std::string>{fmt::format("stop media {} 1", id),
                                                       fmt::format("terminals {} true", id),
                                                       fmt::format("devices {}", id)}));
}

TEST_P(SessionTest, ADroppedTaskEndsRemoteControlOnceUncleanlyAndStillLeavesItsLine) {
  log::Capture capture;
  ASSERT_TRUE(pairing->take_attempt(false)->complete(link::secure::public_key_of(controller_key), "laptop"));
  // The loop writes to this local by reference, so the session has to be over before the test
  // returns. Waiting for the audit record below sees to that.
  bool running = false;
  // A loop that doesn't listen to the host link: only dropping the task ends it.
  loop = [this, &running](HostSession& s) -> asio::awaitable<Result<void>> {
    s.guard->arm(s.admitted.session_id);
    running = true;
    // The manual clock never reaches the largest time point, so this wait does not end by itself.
    co_await clock.sleep_until(Clock::time_point::max());
    co_return Result<void>{};
  };
  auto c = run(connect_controller(link::secure::public_key_of(identity)));
  ASSERT_TRUE(c) << c.error().chain();
  run_until([&] { return running; });
  // Cuts the host's connection at the relay. The main loop ends and drops its session tasks, with
  // the coroutine still suspended in its sleep.
  test_relay->relay().cut(proto::RelayRole::Host);
  run_until([&] { return audits.size() == 1; });
  settle();
  const auto id = controllers[0]->session_id();
  // There is no "stop media" here: it has to be awaited, and a dropped coroutine runs only
  // destructors, which cannot wait. What destructors can do, ending remote control and writing the
  // audit record, still happens once each.
  EXPECT_EQ(services->calls,
            (std::vector<std::string>{fmt::format("desktop {}", id), fmt::format("remote control {} false", id)}));
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].outcome, "error: the host link ended");
  // Both log lines belong to a session whose loop returned. This one never did, so neither may
  // appear.
  EXPECT_FALSE(capture.contains("corvane_link::host::streams", log::Level::info, "session ended"));
  EXPECT_FALSE(capture.contains("corvane_link::host::streams", log::Level::warn, "session failed"));
}

TEST_P(SessionTest, ADesktopSessionSaysHelloReportsAndSaysGoodbyeThroughTheRelay) {
  ASSERT_TRUE(pairing->take_attempt(false)->complete(link::secure::public_key_of(controller_key), "laptop"));
  auto c = run(connect_controller(link::secure::public_key_of(identity)));
  ASSERT_TRUE(c) << c.error().chain();
  auto host_messages = controllers[0]->host_messages(*c);
  auto first = next_message(*host_messages);
  ASSERT_TRUE(std::holds_alternative<proto::host_msg::Hello>(first));
  // Refers into `first`, which therefore has to stay as it is while the hello is examined.
  const auto& hello = std::get<proto::host_msg::Hello>(first).hello;
  EXPECT_EQ(hello.hostname, "host-pc");
  EXPECT_EQ(hello.os, "Windows 10 Pro 22H2");
  EXPECT_EQ(hello.version, "0.4.4");
  EXPECT_EQ(hello.displays, std::vector<proto::DisplayInfo>{first_display()});
  EXPECT_EQ(hello.codecs, std::vector<proto::Codec>{proto::Codec::H264});
  EXPECT_EQ(std::vector<std::uint8_t>(hello.shown.begin(), hello.shown.end()), std::vector<std::uint8_t>{0});
  EXPECT_EQ(hello.max_streams, 4);
  // The first reports, in their order.
  EXPECT_TRUE(std::holds_alternative<proto::host_msg::Mic>(next_message(*host_messages)));
  // `next_message` and not `next_of`, so any other message between the reports would fail the
  // test.
  EXPECT_TRUE(std::holds_alternative<proto::host_msg::Privacy>(next_message(*host_messages)));
  EXPECT_TRUE(std::holds_alternative<proto::host_msg::Extension>(next_message(*host_messages)));
  EXPECT_TRUE(std::holds_alternative<proto::host_msg::Gamepad>(next_message(*host_messages)));
  // The controller confirmed in its handshake: it is listed and controls.
  run_until([&] { return status.get()->controllers.size() == 1 && parts->called("input prepare"); });
  // The controller's messages reach the session's parts.
  send(*c, proto::controller_msg::Chat{"hello"});
  // Sent after the chat on the same lane, so seeing the keyframe call also shows that the session
  // read past the chat message.
  send(*c, proto::controller_msg::RequestKeyframe{0, 0});
  run_until([&] { return parts->called("keyframe 0"); });
  commands.try_send(HostCommand::NewCode);
  EXPECT_EQ(next_of<proto::host_msg::Bye>(*host_messages).reason, proto::ByeReason::CodeChanged);
  run_until([&] { return audits.size() == 1; });
  EXPECT_EQ(audits[0].outcome, "ok");
  EXPECT_TRUE(parts->called("input stop"));
}

// The session's file manager answers on the bulk lane; a view-only session
// may look but not change.
TEST_P(SessionTest, TheFileManagerListsTheHostsFoldersAndAViewOnlySessionMayNotChangeThem) {
  ASSERT_TRUE(pairing->take_attempt(false)->complete(link::secure::public_key_of(controller_key), "laptop"));
  const corvane::testing::ScratchDir temp("corvane-session-fs");
  const std::string folder = temp.path().string();
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the five
  // bytes are on disk before the first listing.
  std::ofstream(std::filesystem::path(folder) / "notes.txt") << "12345";
  namespace fr = proto::fs_request;
  namespace fa = proto::fs_response;
  // Both rounds use the same folder and the same paired key, so the only difference between them
  // is the session's mode.
  for (const auto mode : {proto::SessionMode::Desktop, proto::SessionMode::ViewOnly}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto c = run(connect_controller(link::secure::public_key_of(identity), mode));
    ASSERT_TRUE(c) << c.error().chain();
    auto control = controllers.back()->host_messages(*c);
    auto bulk = controllers.back()->host_bulk_messages(*c);
    (void)next_of<proto::host_msg::Hello>(*control);
    // Each side opens the lanes it sends on. `bulk` above carries the host's answers; this one
    // carries the controller's requests.
    auto out = run(link::open_session_lane(*controllers.back()->conn(), clock, controllers.back()->session_id(),
                                           link::LaneKind::bulk()));
    ASSERT_TRUE(out) << out.error().chain();
    // Sends one request and waits for its answer. It seals with the bulk keys, not the control
    // keys that `send` uses, because the frame travels on the bulk lane. An empty response throws,
    // since the lambda returns a value and cannot use ASSERT.
    const auto ask = [&](proto::FsRequest request) {
      auto frame = proto::encode_controller_msg_frame(proto::controller_msg::Fs{std::move(request)});
      EXPECT_TRUE(link::secure::seal_frame(c->keys.bulk.seal, frame));
      auto sent = run(link::write_session_frame(**out, clock, std::move(frame)));
      EXPECT_TRUE(sent) << sent.error().chain();
      auto answer = next_of<proto::host_msg::Fs>(*bulk).response;
      if (!answer) throw std::runtime_error("a file-manager message without an answer");
      return std::move(*answer);
    };
    // `std::get` throws when the host answered with anything but a listing, which ends the test,
    // so the checks below need no test of the alternative.
    const auto listed = std::get<fa::Listed>(ask(fr::List{1, folder}));
    EXPECT_EQ(listed.req_id, 1u);
    ASSERT_EQ(listed.entries.size(), 1u);
    EXPECT_EQ(listed.entries[0].name, "notes.txt");
    EXPECT_EQ(listed.entries[0].size, 5u);
    // The mode's number is part of the name, new0 in the desktop round, so what one round leaves
    // behind cannot be taken for the other round's folder.
    const std::string made = folder + "/new" + std::to_string(static_cast<int>(mode));
    const auto answer = ask(fr::Mkdir{2, made});
    if (mode == proto::SessionMode::ViewOnly) {
      const auto refused = std::get<fa::Error>(answer);
      EXPECT_EQ(refused.req_id, 2u);
      EXPECT_EQ(refused.code, proto::FsErrorCode::Denied);
      // The refusal code alone would not show that nothing was done, so the disk is checked as
      // well.
      EXPECT_FALSE(std::filesystem::exists(made));
    } else {
      EXPECT_EQ(std::get<fa::Ok>(answer).req_id, 2u);
      EXPECT_TRUE(std::filesystem::is_directory(made));
      std::error_code ec;
      std::filesystem::remove(made, ec);  // the next round lists the folder again
    }
    commands.try_send(HostCommand::KickAll);
    // Waits for this round's session to end before the next controller connects. The records add
    // up, so that is one after the desktop round and two after the view-only round.
    run_until([&] { return audits.size() == (mode == proto::SessionMode::Desktop ? 1u : 2u); });
  }
}

TEST_P(SessionTest, ATerminalSessionOpensShellsThroughTheTerminalService) {
  ASSERT_TRUE(pairing->take_attempt(false)->complete(link::secure::public_key_of(controller_key), "laptop"));
  auto c = run(connect_controller(link::secure::public_key_of(identity), proto::SessionMode::Terminal));
  ASSERT_TRUE(c) << c.error().chain();
  auto host_messages = controllers[0]->host_messages(*c);
  auto hello = next_of<proto::host_msg::Hello>(*host_messages).hello;
  EXPECT_TRUE(hello.displays.empty());
  EXPECT_TRUE(hello.codecs.empty());
  EXPECT_EQ(hello.max_streams, 0);
  // The system is kept awake as part of a terminal session's start. The hello has been read by
  // now, so the call must already be recorded.
  EXPECT_TRUE(parts->called("keep system awake"));
  send(*c, proto::controller_msg::Terminal{proto::term_request::Open{1, {80, 24}, std::nullopt}});
  auto answer = next_of<proto::host_msg::Terminal>(*host_messages);
  ASSERT_TRUE(answer.event);
  EXPECT_TRUE(std::holds_alternative<proto::term_event::Opened>(*answer.event));
  // The registry is the one the fixture gave the loop, so the shell opened over the relay can be
  // counted here directly.
  EXPECT_EQ(registry->size(), 1u);
  commands.try_send(HostCommand::KickAll);
  EXPECT_EQ(next_of<proto::host_msg::Bye>(*host_messages).reason, proto::ByeReason::Kicked);
  run_until([&] { return audits.size() == 1; });
  EXPECT_EQ(audits[0].outcome, "ok");
  // A kick ends the shells with the session. None is left in the registry, waiting for a
  // controller to come back.
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_TRUE(parts->called("system may sleep"));
}

TEST_P(SessionTest, ATerminalSessionEndsWhenRemoteTerminalsAreTurnedOff) {
  ASSERT_TRUE(pairing->take_attempt(false)->complete(link::secure::public_key_of(controller_key), "laptop"));
  auto c = run(connect_controller(link::secure::public_key_of(identity), proto::SessionMode::Terminal));
  ASSERT_TRUE(c) << c.error().chain();
  auto host_messages = controllers[0]->host_messages(*c);
  (void)next_of<proto::host_msg::Hello>(*host_messages);
  // The hello has been taken, so the session is up when the switch changes. No time is advanced:
  // the change of the watch itself has to wake the loop.
  terminals_allowed.set(false);
  run_until([&] { return audits.size() == 1; });
  EXPECT_EQ(audits[0].outcome, "error: remote terminals were turned off on this computer");
}

// Runs each SessionTest test once per transport. The suites of the derived fixtures are not
// covered by this and are instantiated separately below.
INSTANTIATE_TEST_SUITE_P(Transports, SessionTest, ::testing::Values(Transport::Wss, Transport::Quic),
                         link::ws::testing::transport_name);

// ---- the controller's files pasted on the host ----
// The session's own clipboard part over a simulated clipboard with the
// virtual-files thread: the controller's offer crosses the session, the part
// places it as virtual files, and a paste streams every file's bytes from
// the controller, whose files server serves them on file lanes it opens.

class SessionPaste : public SessionTest {
 protected:
  // Set in the constructor, so it is in place before SetUp starts the host. The lambda runs only
  // when a session makes its parts; it keeps that session's fetch engine for the test and puts a
  // real clipboard part in place of the recorded one.
  SessionPaste() {
    more_parts = [this](SessionParts& made, const SessionPartsInput& in) {
      host_fetches = in.fetches;
      made.clipboard = clipboard::make_session_clipboard(clipboard::SessionClipboardEnv{
          in.files, in.fetches, in.executor, &clock, &reads, &writer, &board, &worker});
    };
  }
  // The base ends the session first, so no new clipboard work arrives. The writer works on the
  // pool's threads and not on `io`, so yielding is enough to wait for it. The join then lets the
  // pool's last work finish before the members it uses are destroyed.
  void TearDown() override {
    SessionTest::TearDown();
    while (!writer.idle()) std::this_thread::yield();
    pool.join();
  }

  // The reader, writer and worker below hold the address of this clipboard, and two of them the
  // pool's executor. Members are destroyed in reverse order, so the clipboard and the pool have to
  // stay declared ahead of them.
  platform::sim::SimClipboard board;
  asio::thread_pool pool{2};
  clipboard::ClipReadState reads{clipboard::ClipReadEnv{&board, &Clock::system(), pool.get_executor(), [] { return false; }, {}}};
  clipboard::ClipWriter writer{clipboard::ClipWriterEnv{&board, &Clock::system(), pool.get_executor()}};
  clipfiles::ClipFilesWorker worker{&board, Clock::system()};
  // The host's side of the transfer, set when a session makes its parts and null before that. The
  // test needs it to break off a paste that would otherwise keep waiting for bytes.
  std::shared_ptr<link::FilesEngine> host_fetches;
};

TEST_P(SessionPaste, TheControllersCopiedFilesArePastedOnTheHostWithEveryByteFromTheController) {
  config::testing::TempDir dir;
  const auto offered = dir.path / "controller";
  // Covers a top-level file, nested folders, an empty file and one larger than 3 MiB: (3 << 20) +
  // 123 is 3,145,851 bytes.
  std::map<std::string, std::size_t> sizes{
      {"a.txt", 5}, {"docs/x.txt", 3000}, {"docs/sub/empty", 0},
      // Past the fetch's first credit window: the paste's reads renew it.
      {"docs/sub/y.bin", (std::size_t{3} << 20) + 123}};
  for (const auto& [name, size] : sizes) {
    std::filesystem::create_directories((offered / name).parent_path());
    std::ofstream out(offered / name, std::ios::binary);
    // The bytes depend on the position and on the length of the name, so swapped files or
    // misplaced blocks show. a.txt, with a name of 5 characters, holds 5, 12, 19, 26, 33. The term
    // i / 251 breaks the 256-byte period of i * 7: byte 256 is 6 where byte 0 is 5.
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7 + i / 251 + name.size()));
  }
  ASSERT_TRUE(pairing->take_attempt(false)->complete(link::secure::public_key_of(controller_key), "laptop"));
  auto c = run(connect_controller(link::secure::public_key_of(identity)));
  ASSERT_TRUE(c) << c.error().chain();
  auto& controller = *controllers.back();
  auto control = controller.host_messages(*c);
  auto bulk = controller.host_bulk_messages(*c);
  (void)next_of<proto::host_msg::Hello>(*control);
  auto up_bulk = run(link::open_session_lane(*controller.conn(), clock, controller.session_id(), link::LaneKind::bulk()));
  ASSERT_TRUE(up_bulk) << up_bulk.error().chain();

  // The controller's side of the exchange, keyed as the handshake agreed.
  auto ex = io.get_executor();
  // The files server does not write to the lanes itself: its messages go into this channel, and
  // the "up" task below seals and sends them.
  auto outgoing = std::make_shared<Channel<proto::FileMsg>>(ex, 64);
  auto own = std::make_shared<link::files::FilesServer>(
      ex, clock, std::make_unique<link::testing::QueuedFileSink>(outgoing),
      std::make_shared<Watch<std::optional<std::uint32_t>>>(std::nullopt), ex);
  // Sends the contents of the files, on lanes of its own and with the secret for the sending
  // direction. The lambda holds its own pointer to the connection, so the streamer can ask for it
  // at any time.
  auto streamer = std::make_shared<link::files::FetchStreamer>(
      ex, clock, controller.session_id(),
      [conn = link::ConnPtr(controller.conn())] { return link::files::FileLaneConns{nullptr, conn}; },
      c->keys.files_send_secret, ex);
  link::files::attach_fetch_streamer(*own, streamer);
  // The receiving direction of the controller, keyed with the other files secret. The two "down"
  // tasks hand it and the server what the host sends.
  auto tables = std::make_shared<link::FilesEngine>(ex, c->keys.files_receive_secret);
  std::optional<proto::file_msg::Offer> host_offer;
  TaskSet tasks(ex, "controller");
  // From here on this task does the writing on the control lane; the test body sends nothing on it
  // by hand.
  tasks.spawn("up", link::testing::send_file_messages(outgoing, *c->control_out, c->keys.control.seal,
                                                            **up_bulk, c->keys.bulk.seal));
  // File messages from the host may come on the control or the bulk lane, so both are read, into
  // the same tables and server.
  tasks.spawn("down control", link::testing::take_file_messages(*control, tables, own, host_offer));
  tasks.spawn("down bulk", link::testing::take_file_messages(*bulk, tables, own, host_offer));

  // The controller copies; the host places the offer and says it is ready.
  const auto clip = own->offer_clipboard_files(link::files::clip_items_from_paths({offered / "a.txt", offered / "docs"}), false);
  ASSERT_TRUE(clip);
  // The offer leaves a value here until the host has answered that it placed the files. Pasting
  // earlier could find a clipboard without them.
  run_until([&] { return !own->pending_ready().get()->has_value(); });

  // The user pastes on a thread of its own while the session runs here; on
  // every path the paste ends before it is joined.
  const auto pasted = dir.path / "pasted";
  std::filesystem::create_directories(pasted);
  // `hr` and `names` are plain variables written by the paste thread. They are complete before
  // `done` is set, so this thread may read them once it has seen true, and not before.
  std::atomic<bool> done{false};
  platform::com::HResult hr = platform::com::kOk;
  std::vector<clipfiles::testing::PastedName> names;
  // The paste blocks while it waits for bytes that only `io`, driven by this thread, can deliver.
  // That is why it needs its own thread, and why this one must not simply join it.
  std::thread paste([&] {
    hr = clipfiles::testing::shell_paste(board, pasted, &names);
    done = true;
  });
  // Covers leaving the test early, for example by an exception: destroying a thread that is still
  // joinable would end the program. Ending the host's fetches breaks off the paste's reads, and
  // `io` is kept turning until the thread reports that it is done. After a normal paste `done` is
  // already true and the loop is skipped.
  corvane::testing::FinishThenJoin joiner{paste, [&] {
    if (host_fetches) host_fetches->end_session();
    while (!done) {
      // A context that ran out of work stays stopped until it is restarted, and `run_one_for`
      // would return at once. The 10 ms limit makes the loop look at `done` again even when
      // nothing happens.
      io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
  }};
  run_until([&] { return done.load(); });
  EXPECT_EQ(hr, platform::com::kOk);
  std::vector<std::string> listed;
  for (const auto& n : names) listed.push_back(n.path);
  // Whatever order the controller listed its folder in.
  std::ranges::sort(listed);
  // Folders have entries of their own, so four files in two folders give six names. The virtual
  // files name their paths with backslashes, although the map above uses forward slashes.
  EXPECT_EQ(listed, (std::vector<std::string>{"a.txt", "docs", "docs\\sub", "docs\\sub\\empty", "docs\\sub\\y.bin",
                                              "docs\\x.txt"}));
  for (const auto& [name, size] : sizes) {
    EXPECT_EQ(config::testing::read_file(pasted / name), config::testing::read_file(offered / name)) << name;
    EXPECT_EQ(std::filesystem::file_size(pasted / name), size) << name;
  }
  // The last bytes can be pasted before the controller has closed its side of the transfer, so the
  // server is given time to finish serving.
  run_until([&] { return own->serve_count() == 0; });

  // The engines end first, then the tasks that feed them are stopped and joined. The tasks use
  // locals of this test, the lanes, the keys and `host_offer`, so they must be finished before it
  // returns.
  own->end_session();
  tables->end_session();
  tasks.stop();
  run(tasks.join());
  commands.try_send(HostCommand::KickAll);
  run_until([&] { return audits.size() == 1; });
}

INSTANTIATE_TEST_SUITE_P(Transports, SessionPaste, ::testing::Values(Transport::Wss, Transport::Quic),
                         link::ws::testing::transport_name);

// ---- the first picture: the host's own parts on the synthetic display world ----
// A desktop session shows the world's displays with real capture and
// OpenH264; the controller opens each video lane with the session's keys,
// acknowledges every frame, and decodes the frames with OpenH264's own
// decoder to compare them with the world's pattern. Real encoding and a
// quiet spell of real time: over a second.

constexpr std::uint32_t kW = 320, kH = 180;
// With the escapes resolved the name begins with two backslashes, a dot and another backslash. The
// hello is expected to give the display's name without that prefix.
constexpr std::u16string_view kFirst = u"\\\\.\\DISPLAY1";
constexpr std::u16string_view kSecond = u"\\\\.\\DISPLAY2";

// Two kinds of time meet here: the session's timers still follow the manual clock, while waiting
// for frames is measured in real time. The loop over the real parts is installed in `loop`, so the
// base's recording parts stay unused.
class FirstPictureSlow : public SessionTest {
 protected:
  // The displays have to exist before a session can start, so the world is filled first. `loop` is
  // set after the base's SetUp, which is early enough because it is read only when a controller
  // connects.
  void SetUp() override {
    world.add_adapter(u"gpu");
    world.add_output(0, {.name = std::u16string(kFirst), .desktop = {0, 0, kW, kH}, .primary = true});
    // The rectangle gives left, top, right and bottom: 320 to 640 across is a second display of
    // 320 × 180 directly to the right of the first.
    world.add_output(0, {.name = std::u16string(kSecond), .desktop = {static_cast<std::int32_t>(kW), 0, 2 * kW, kH}});
    SessionTest::SetUp();
    HostPartsOptions options;
    // Hardware encoding is refused on every machine, so the pipelines use the software encoder and
    // the result does not depend on the graphics card.
    options.pipelines.hardware = [](auto&&...) -> Result<std::unique_ptr<encoder::VideoEncoder>> {
      return fail("no hardware");
    };
    options.pipelines.available_codecs = [] { return std::vector<proto::Codec>{proto::Codec::H264}; };
    loop = make_session_loop(default_session_loop_env(status, clock, std::move(options)));
    ASSERT_TRUE(pairing->take_attempt(false)->complete(link::secure::public_key_of(controller_key), "laptop"));
  }
  // When no controller was made or the session has already left its record, there is nothing to
  // end, and waiting for one more record would never finish. Otherwise the session is ended here,
  // because the derived members, the world among them, are destroyed before those of the base.
  void TearDown() override {
    // The session ends (and its pipelines with it) before the world goes.
    if (!audits.empty() || controllers.empty()) return SessionTest::TearDown();
    commands.try_send(HostCommand::NewCode);
    run_until([&] { return audits.size() == 1; });
    SessionTest::TearDown();
  }

  // Connects with a view of `shown` and takes the session's video lanes.
  void connect(std::vector<std::uint8_t> shown, proto::SessionMode mode = proto::SessionMode::Desktop) {
    controllers.push_back(std::make_unique<testing::TestController>(io.get_executor(), settings(),
                                                                    context.connect_env, clock, controller_key));
    testing::TestControllerOptions options{.host_key = link::secure::public_key_of(identity)};
    options.intro.settings = {.fps = 30, .bitrate_kbps = 8000, .codec = proto::Codec::H264};
    options.intro.mode = mode;
    // An empty `shown` leaves the view empty, which is what an application session wants. A
    // `max_short` of 0 sets no limit, so the pictures come in the display's own size.
    for (auto d : shown) options.intro.view.push_back(proto::StreamView{.display = d, .max_short = 0});
    auto c = run(controllers.back()->connect(host_code, std::move(options)));
    ASSERT_TRUE(c) << c.error().chain();
    // Set only after a successful connect. The ASSERT above leaves just this function, so each
    // test checks `outcome` before going on.
    outcome.emplace(std::move(*c));
    host_messages = controllers.back()->host_messages(*outcome);
    // Readers for all four streams are made whatever was asked for, matching the limit of four
    // that the hello names.
    for (std::uint8_t n = 0; n < 4; ++n) video[n] = controllers.back()->video(*outcome, n);
    paths.emplace(controllers.back()->conn());
    // Moves the datagram seal out of the stored keys, so from here on `sealer` is its one owner.
    // The control lane's seal stays in `outcome`, where `send` uses it.
    sealer.emplace(std::move(outcome->keys.control_datagram.seal), controllers.back()->session_id());
  }

  struct Frame {
    proto::MediaHeader header;
    std::vector<std::uint8_t> bytes;  // the whole packet
  };
  // The next frame of stream `n`, acknowledged at once; none when the lane
  // ended or nothing came within `limit` of real time (a receive still
  // waiting then goes on with the next call).
  std::optional<Frame> next_frame(std::uint8_t n, std::chrono::milliseconds limit = 20s) {
    // Real time, because the encoder works in real time and the manual clock stands still during
    // the wait.
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // One receive at most is open per stream. After a timeout it stays in `pending`, so the
      // frame it eventually gets is returned by a later call and not lost.
      if (!pending[n]) pending[n] = start(video[n]->next_frame());
      while (pending[n]->wait_for(0s) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
        io.restart();
        io.run_one_for(5ms);
      }
      auto out = pending[n]->get();
      pending[n].reset();
      if (auto* f = std::get_if<link::MergedFrame>(&out)) {
        auto header = proto::MediaHeader::parse(f->plaintext);
        if (!header) return std::nullopt;
        link::send_controller_datagram(*paths, *sealer,
                                       proto::controller_datagram::Ack{header->seq, f->time_us, n});
        return Frame{*header, std::move(f->plaintext)};
      }
      // The lane's end and an error both mean that no further frame comes. Any other output is
      // passed over and the loop starts the next receive.
      if (std::holds_alternative<link::MergeEnd>(out) || std::holds_alternative<Error>(out)) return std::nullopt;
    }
  }
  // Decodes the frame with `decoder` and compares it with the pattern of the
  // frame number it carries, in a picture of w × h.
  void check(encoder::testing::Decoder& decoder, const Frame& frame, std::uint32_t w = kW, std::uint32_t h = kH) {
    EXPECT_EQ(frame.header.width, w);
    EXPECT_EQ(frame.header.height, h);
    // `bytes` is the whole packet, so the header is cut off first; the decoder wants the encoded
    // picture alone.
    auto picture =
        decoder.decode(std::vector<std::uint8_t>(frame.bytes.begin() + frame.header.header_len, frame.bytes.end()));
    ASSERT_TRUE(picture) << picture.error().chain();
    const auto bgra = encoder::testing::to_bgra(*picture, encoder::testing::kBt709);
    // The frame number is read from the decoded picture itself, so the check needs no knowledge of
    // which world frame was captured.
    const auto counter = platform::sim::read_frame_counter(bgra, w, h);
    ASSERT_TRUE(counter);
    std::vector<std::uint8_t> expected(std::size_t{w} * h * 4);
    platform::sim::render_pattern(expected, w, h, *counter);
    // Encoding loses detail, so the pictures are compared by their noise level and not byte for
    // byte. With a peak value of 255, 36 dB allows a mean squared error of about 16, or roughly
    // four levels per value.
    EXPECT_GT(encoder::testing::psnr(bgra, expected), 36.0);
  }

  platform::sim::SimDisplayWorld world;
  // Declared after `world` and therefore undone before it is destroyed.
  platform::gfx::testing::ScopedGraphics scope{world};
  std::optional<link::secure::ControllerHandshakeOutcome> outcome;
  std::unique_ptr<link::Merge> host_messages;
  std::array<std::unique_ptr<link::Merge>, 4> video;
  std::array<std::optional<std::future<link::MergeOutput>>, 4> pending;
  std::optional<link::MediaPaths> paths;
  std::optional<link::ControlDatagramSealer> sealer;
};

TEST_P(FirstPictureSlow, ADesktopSessionSendsItsDisplayAsVideoThatDecodesToThePatternAndKeyframesOnRequest) {
  connect({0});
  ASSERT_TRUE(outcome);
  const auto hello = next_of<proto::host_msg::Hello>(*host_messages).hello;
  ASSERT_EQ(hello.displays.size(), 2u);
  EXPECT_EQ(hello.displays[0].width, kW);
  EXPECT_EQ(hello.displays[0].name, "DISPLAY1");
  EXPECT_EQ(next_of<proto::host_msg::Encoder>(*host_messages).info.stream, 0);

  // Later frames build on earlier ones, so one decoder has to see the stream from its keyframe on
  // and without a gap.
  encoder::testing::Decoder decoder;
  auto first = next_frame(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.flags, proto::kVideoKeyframe);
  check(decoder, *first);
  std::uint32_t newest = first->header.seq;
  for (int i = 0; i < 3; ++i) {
    auto later = next_frame(0);
    ASSERT_TRUE(later);
    // Sequence numbers of a stream are consecutive, so this also shows that no frame was lost
    // between two calls.
    EXPECT_EQ(later->header.seq, newest + 1);
    check(decoder, *later);
    newest = later->header.seq;
  }

  // A still screen, then a keyframe request naming the newest frame: the
  // keyframe decodes on a decoder that saw nothing before.
  world.set_continuous(kFirst, false);
  // The refinement repeats sharpen the still picture, then nothing comes for
  // longer than their 200 ms spacing.
  while (auto repeat = next_frame(0, 450ms)) {
    check(decoder, *repeat);
    // The request below has to name the last frame received, so the repeats count as well.
    newest = repeat->header.seq;
  }
  // A request is turned down when the last keyframe is later than the frame it names. Here the
  // stream's keyframe is older than `newest`, so the request counts, and it must produce a picture
  // although the screen no longer changes.
  send(*outcome, proto::controller_msg::RequestKeyframe{newest, 0});
  encoder::testing::Decoder fresh;
  std::optional<Frame> key;
  // A repeat already on its way may come first.
  for (int i = 0; i < 3 && !key; ++i) {
    auto f = next_frame(0);
    ASSERT_TRUE(f);
    if (f->header.flags == proto::kVideoKeyframe) key = std::move(f);
  }
  ASSERT_TRUE(key) << "no keyframe after the request";
  check(fresh, *key);
}

TEST_P(FirstPictureSlow, ADisplayThatGoesStopsOnlyItsStream) {
  connect({0, 1});
  ASSERT_TRUE(outcome);
  const auto hello = next_of<proto::host_msg::Hello>(*host_messages).hello;
  EXPECT_EQ(std::vector<std::uint8_t>(hello.shown.begin(), hello.shown.end()), (std::vector<std::uint8_t>{0, 1}));
  encoder::testing::Decoder decoder;
  auto first = next_frame(0);
  ASSERT_TRUE(first);
  check(decoder, *first);
  auto second = next_frame(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->header.flags, proto::kVideoKeyframe);

  // The second display goes; the 2 s check finds it gone.
  world.remove_output(kSecond);
  // Moves the manual clock just far enough for the periodic check of the displays to fall due.
  clock.advance(2s);
  // Only the hello has been taken from the lane so far, so the encoder messages from the start of
  // both streams are still to be read and are counted here too.
  std::array<int, 2> encoders{};
  auto next_counted = [&] {
    auto m = next_message(*host_messages);
    // The bound on the stream number protects the two-element array. Every message is passed on,
    // so the callers can look for their own type.
    if (auto* e = std::get_if<proto::host_msg::Encoder>(&m); e && e->info.stream < 2) ++encoders[e->info.stream];
    return m;
  };
  std::optional<proto::host_msg::Displays> changed;
  while (!changed) {
    auto m = next_counted();
    if (auto* d = std::get_if<proto::host_msg::Displays>(&m)) changed = std::move(*d);
  }
  const auto& displays = *changed;
  EXPECT_EQ(displays.displays.size(), 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(displays.shown.begin(), displays.shown.end()), std::vector<std::uint8_t>{0});

  // Stream 0 goes on with the same encoder: its sequence continues and the
  // same decoder keeps decoding it.
  std::uint32_t newest = first->header.seq;
  for (int i = 0; i < 4; ++i) {
    auto f = next_frame(0);
    ASSERT_TRUE(f);
    EXPECT_GT(f->header.seq, newest);
    // The decoder saw only the stream's first keyframe, so good pictures here mean that the stream
    // went on without a break.
    check(decoder, *f);
    newest = f->header.seq;
  }
  // Up to the goodbye, each stream announced one encoder: none restarted.
  commands.try_send(HostCommand::NewCode);
  while (!std::holds_alternative<proto::host_msg::Bye>(next_counted())) {
  }
  // Exactly the one announcement from each stream's start. Restarting stream 0 when its neighbour
  // went away would have made the first count 2.
  EXPECT_EQ(encoders, (std::array<int, 2>{1, 1}));
}

INSTANTIATE_TEST_SUITE_P(Transports, FirstPictureSlow, ::testing::Values(Transport::Wss, Transport::Quic),
                         link::ws::testing::transport_name);

// An application session through the test relay on the simulated window
// system: the controller lists the host's windows, picks one and decodes
// its picture; the window closing ends the stream, and the list comes again
// with the state closed.
constexpr std::uint32_t kWindowW = 320, kWindowH = 240;

// Takes the real parts and the frame checks from the base and adds a simulated window system, with
// a window as the picture's source in place of a display.
class ApplicationWindowSlow : public FirstPictureSlow {
 protected:
  void SetUp() override {
    // Has to come before the base's SetUp, which builds the gate from these rules; application
    // sessions are offered only when this says so.
    gate_rules.applications_available = [] { return true; };
    FirstPictureSlow::SetUp();
    platform::sim::SimWindowConfig c;
    c.title = u"Editor";
    c.frame = {100, 100, 100 + static_cast<std::int32_t>(kWindowW), 100 + static_cast<std::int32_t>(kWindowH)};
    window = windows.create_window(c);
    windows.set_foreground(window);
  }
  // The window stream's next frame: the window draws until one comes.
  std::optional<Frame> next_window_frame() {
    for (int i = 0; i < 100; ++i) {
      // A window that draws nothing gives no new picture, so each attempt draws once and then
      // waits 200 ms. 100 attempts make that up to 20 s of real time.
      windows.present(window);
      if (auto f = next_frame(0, 200ms)) return f;
    }
    return std::nullopt;
  }

  // Declared ahead of the scope that installs it, so that it is still there when the scope is
  // undone.
  platform::sim::SimWindowWorld windows;
  platform::wnd::testing::ScopedWindowSystem window_scope{windows};
  platform::wnd::Hwnd window = 0;
};

TEST_P(ApplicationWindowSlow, ThePickedWindowDecodesToItsPatternAndClosingItEndsItsStream) {
  using AS = proto::ApplicationsState;
  connect({}, proto::SessionMode::Application);
  ASSERT_TRUE(outcome);
  next_of<proto::host_msg::Hello>(*host_messages);
  // Without an id the message asks for the list of windows; with one, as below, it picks that
  // window.
  send(*outcome, proto::controller_msg::Application{std::nullopt});
  const auto listed = next_of<proto::host_msg::Applications>(*host_messages);
  EXPECT_EQ(listed.state, AS::Choose);
  // The iterator points into `listed`, which therefore has to live on until the window has been
  // picked and compared.
  const auto editor = std::ranges::find(listed.windows, std::string("Editor"), &proto::AppWindow::title);
  ASSERT_NE(editor, listed.windows.end());
  EXPECT_EQ(editor->width, kWindowW);
  EXPECT_EQ(editor->height, kWindowH);

  send(*outcome, proto::controller_msg::Application{editor->id});
  const auto chosen = next_of<proto::host_msg::Applications>(*host_messages);
  EXPECT_EQ(chosen.state, AS::Active);
  ASSERT_EQ(chosen.windows.size(), 1u);
  EXPECT_EQ(chosen.windows[0].id, editor->id);
  // The encoder comes with the window's first picture.
  encoder::testing::Decoder decoder;
  auto first = next_window_frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.flags, proto::kVideoKeyframe);
  // The answer to the choice names the sequence number the window's pictures begin with, and the
  // first frame must carry exactly that number.
  EXPECT_EQ(first->header.seq, chosen.first_seq);
  check(decoder, *first, kWindowW, kWindowH);
  auto second = next_window_frame();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->header.seq, first->header.seq + 1);
  check(decoder, *second, kWindowW, kWindowH);

  // The window closes: the next refresh ends the stream and lists the
  // windows again, without it.
  windows.destroy_window(window);
  windows.flush();
  // The periodic refresh has its first tick one period after it started, so a full period is
  // enough to make it due.
  clock.advance(kApplicationRefreshPeriod);
  const auto closed = next_of<proto::host_msg::Applications>(*host_messages);
  EXPECT_EQ(closed.state, AS::Closed);
  // The state alone is not enough: the new list must also have dropped the window, or the
  // controller could pick it again.
  EXPECT_EQ(std::ranges::find(closed.windows, std::string("Editor"), &proto::AppWindow::title), closed.windows.end());
}

INSTANTIATE_TEST_SUITE_P(Transports, ApplicationWindowSlow, ::testing::Values(Transport::Wss, Transport::Quic),
                         link::ws::testing::transport_name);

}  // namespace
}  // namespace corvane::host
