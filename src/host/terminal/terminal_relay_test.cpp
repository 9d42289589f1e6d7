// Remote terminals end to end: the host link's main loop at the test relay
// runs each admitted session through a loop that serves terminal requests
// with real shells; controllers built from the program's own handshake and
// lane code open a shell, lose their connection, resume it by token and
// offset, and see a terminal nobody resumed expire on the test clock.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.h"
#include "link/host/terminal.h"
#include "link/merge.h"
#include "link/secure/controller_handshake.h"
#include "link/secure/keys.h"
#include "link/secure/seal.h"
#include "link/transport.h"
#include "link/wire.h"
#include "link/ws/test_support.h"
#include "src/host/session.h"
#include "src/host/terminal/terminal.h"
#include "src/host/test_controller.h"
#include "tools/relay/server.h"

namespace corvane::host::terminal {
namespace {

namespace asio = boost::asio;
namespace tr = proto::term_request;
namespace te = proto::term_event;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// The terminal part of a host session: the session's terminal events in,
// terminal events out through its send queue.
asio::awaitable<Result<void>> serve_terminal_session(HostSession& s,
                                                     std::shared_ptr<link::host::TerminalRegistry> registry,
                                                     Clock& clock) {
  // Ties the terminals of this session to the controller's key and the session id. It lives in the
  // coroutine's frame, so each way out of the loop runs its destructor.
  link::host::SessionTerminals terminals(registry, s.admitted.controller_key, s.admitted.session_id, s.io.queue,
                                         clock);
  for (;;) {
    auto event = co_await s.io.control_events->receive();
    // The events end with the session, cleanly or not: its terminals are
    // kept for a resume (the destructor detaches them).
    if (!event) co_return Result<void>{};
    if (auto* t = std::get_if<link::host::session_event::Terminal>(&*event)) {
      // Requests are served one at a time and in order: the next event isn't received until this
      // one is done. Events of other kinds are dropped.
      co_await terminals.serve(std::move(t->request));
    }
  }
}

// Sets up a relay, a host link and a terminal registry on one io context and one test clock, so a
// test decides when time passes. Controllers connect through the relay as they would to a real
// host, and the shells are real processes.
class TerminalRelayTest : public link::ws::testing::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    auto r = tools::relay::TestRelay::start(io.get_executor(), {}, clock);
    ASSERT_TRUE(r) << r.error().chain();
    test_relay = std::move(*r);
    pairing = link::host::PairingState::create(link::host::PairingFields{"112233", {}, false}, nullptr, clock);
    // Both keys are paired, so the second controller gets past the gate as well. When its resume
    // is refused, the refusal comes from the terminals and not from the pairing.
    for (auto* key : {&owner_key, &other_key})
      ASSERT_TRUE(pairing->take_attempt(false)->complete(link::secure::public_key_of(*key), "laptop"));
    gate = std::make_shared<link::host::HostGate>(identity, pairing, link::host::GateRules{});
    SpawnerEnv spawn;
    // Fixed answers in place of the process's own: terminals are allowed and run /bin/sh in this
    // process. With `agent` false, the opener doesn't ask for the helper program or the console
    // user.
    spawn.allowed = [] { return true; };
    spawn.command = "/bin/sh";
    spawn.agent = [] { return false; };
    spawn.helper_program = [] { return std::optional<std::string>(); };
    spawn.console_user = [] { return std::optional<platform::UserAccount>(); };
    registry = link::host::TerminalRegistry::create(std::make_shared<TerminalSpawner>(std::move(spawn)),
                                                    io.get_executor(), clock);
    context.status = &status;
    context.pairing = pairing;
    context.clock = &clock;
    context.connect_env.clock = &clock;
    // The host hands over its code here. A controller needs that code to connect, so the end of
    // SetUp waits until it is no longer 0.
    context.store_state = [this](proto::RelaySecret, std::uint32_t code, bool) -> asio::awaitable<void> {
      host_code = code;
      co_return;
    };
    context.forget_code = []() -> asio::awaitable<void> { co_return; };
    context.end_all_remote_terminals = [this] { registry->end_all(); };
    SessionEnv env;
    env.gate = gate;
    env.status = &status;
    env.clock = &clock;
    env.loop = [this](HostSession& s) { return serve_terminal_session(s, registry, clock); };
    env.audit = [](const SessionAuditRecord&) {};
    // `env` is copied into the callback, which outlives SetUp. Fields set on it after this line
    // wouldn't reach the sessions.
    context.run_session = [env](link::host::SessionStart s) { return run_host_session(std::move(s), env); };
    loop_future.emplace(start(link::host::run_link_host(settings(), record, context, commands, true)));
    run_until([&] { return host_code != 0; });
  }
  // Ends the shells, drops the controllers and stops the relay first, so that the host's loop has
  // nothing left to serve when it is waited for.
  void TearDown() override {
    registry->end_all();
    controllers.clear();
    if (test_relay) test_relay->stop();
    // The future is polled with a zero wait, because the loop needs the context and the clock to
    // move on before it can finish. This gives up after 200 rounds of 100 ms, which is 20 seconds
    // of test time.
    for (int i = 0; i < 200 && loop_future && loop_future->wait_for(0s) != std::future_status::ready; ++i) {
      settle();
      clock.advance(100ms);
    }
    settle();
    LinkTest::TearDown();
  }

  std::shared_ptr<const link::relay::RelaySettings> settings() const {
    // The relay listens on the loopback address at a port read from it at run time, and the link
    // pins the fingerprint of that same relay.
    return std::make_shared<const link::relay::RelaySettings>(
        link::relay::RelaySettings{fmt::format("wss://127.0.0.1:{}", test_relay->wss_endpoint().port()), "Ctl",
                                   "TestOS", std::nullopt, link::PinnedSha256{test_relay->fingerprint()}});
  }

  // A test controller: its connection, its session keys and what it received.
  struct Controller {
    std::unique_ptr<host::testing::TestController> tc;
    std::optional<link::secure::ControllerHandshakeOutcome> hs;
    std::unique_ptr<link::Merge> from_host;
    std::string output;  // every Output byte received since its Opened
  };

  asio::awaitable<Result<void>> connect(Controller& c, const link::secure::StaticKeypair& key) {
    c.tc = std::make_unique<host::testing::TestController>(io.get_executor(), settings(), context.connect_env, clock,
                                                           key);
    host::testing::TestControllerOptions options{.host_key = link::secure::public_key_of(identity)};
    options.intro.mode = proto::SessionMode::Terminal;
    auto hs = co_await c.tc->connect(host_code, std::move(options));
    if (!hs) co_return fail(hs.error());
    // The outcome is stored in the controller before the message stream is made from it, so the
    // stream is built on the copy that stays.
    c.hs.emplace(std::move(*hs));
    c.from_host = c.tc->host_messages(*c.hs);
    co_return Result<void>{};
  }
  Controller& connect_controller(const link::secure::StaticKeypair& key) {
    // Each controller is allocated on its own, so the reference returned to a test stays valid
    // when the list grows with the next one.
    controllers.push_back(std::make_unique<Controller>());
    auto r = run(connect(*controllers.back(), key));
    // Throws because the ASSERT macros need a function that returns void.
    if (!r) throw std::runtime_error("can't connect the controller: " + r.error().chain());
    return *controllers.back();
  }

  void send(Controller& c, proto::TermRequest request) {
    auto frame = proto::encode_controller_msg_frame(proto::controller_msg::Terminal{std::move(request)});
    // The frame is sealed in place with the control keys of this session, so it has to be encoded
    // before this and written after it.
    ASSERT_TRUE(link::secure::seal_frame(c.hs->keys.control.seal, frame));
    auto sent = run(link::write_session_frame(*c.hs->control_out, clock, std::move(frame)));
    ASSERT_TRUE(sent) << sent.error().chain();
  }
  // The next terminal event; Output bytes are also kept in `c.output`.
  proto::TermEvent next_event(Controller& c) {
    for (;;) {
      auto m = run(link::recv_host_message(*c.from_host));
      if (!m || !*m) throw std::runtime_error("the host ended the session");
      // Other host messages, and terminal messages without an event, are passed over.
      if (auto* t = std::get_if<proto::host_msg::Terminal>(&**m); t && t->event) {
        // The bytes are added before the event is returned, so the size of `output` already counts
        // them when the caller acknowledges.
        if (auto* o = std::get_if<te::Output>(&*t->event)) c.output.append(o->data.begin(), o->data.end());
        return *t->event;
      }
    }
  }
  template <class E>
  E next(Controller& c) {
    // Takes exactly one event, so an event of another type in between is a failure and not
    // skipped. The test then goes on with an empty E.
    auto e = next_event(c);
    EXPECT_TRUE(std::holds_alternative<E>(e)) << "got variant " << e.index();
    return std::holds_alternative<E>(e) ? std::get<E>(e) : E{};
  }
  // Reads events until the received output holds `text`, acknowledging as it
  // goes when `ack`.
  void read_output_until(Controller& c, std::uint32_t id, std::uint64_t base, std::string_view text, bool ack) {
    while (c.output.find(text) == std::string::npos) {
      auto e = next_event(c);
      // An acknowledgement counts from the start of the terminal, while `output` starts at this
      // connection's offset `base`. After a resume at 40 with 12 bytes received, it says 52.
      if (ack && std::holds_alternative<te::Output>(e)) send(c, tr::Ack{id, base + c.output.size()});
      // Once the shell has exited the text can't come any more, so this stops the wait.
      ASSERT_FALSE(std::holds_alternative<te::Exited>(e));
    }
  }
  // Closes the connection without ending the terminal first, which the host sees as a lost
  // controller. The message stream goes before the test controller it was made from.
  void drop(Controller& c) {
    c.tc->conn()->close(0, "gone");
    c.from_host.reset();
    c.tc.reset();
  }

  std::unique_ptr<tools::relay::TestRelay> test_relay;
  link::secure::StaticKeypair identity = link::secure::generate_static_keypair();
  link::secure::StaticKeypair owner_key = link::secure::generate_static_keypair();
  link::secure::StaticKeypair other_key = link::secure::generate_static_keypair();
  std::shared_ptr<link::host::PairingState> pairing;
  std::shared_ptr<link::host::HostGate> gate;
  std::shared_ptr<link::host::TerminalRegistry> registry;
  link::host::HostStatusCell status{link::host::HostStatus{}};
  link::host::LinkHostContext context;
  link::host::RegistrationRecord record;
  link::host::HostCommandChannel commands{io.get_executor(), link::host::kHostCommandDepth};
  std::optional<std::future<Result<void>>> loop_future;
  // 0 until the host has been given its code by the relay.
  std::uint32_t host_code = 0;
  std::vector<std::unique_ptr<Controller>> controllers;
};

TEST_F(TerminalRelayTest, ResumeAfterALostConnectionContinuesAtTheOffset) {
  log::Capture capture;
  auto& first = connect_controller(owner_key);
  send(first, tr::Open{1, {80, 24}, std::nullopt});
  auto opened = next<te::Opened>(first);
  EXPECT_FALSE(opened.resumed);
  EXPECT_EQ(opened.offset, 0u);
  // Types echo firs''t. The terminal's echo of that line holds the quotes, so "first" is found in
  // what the command prints.
  send(first, tr::Input{1, {'e', 'c', 'h', 'o', ' ', 'f', 'i', 'r', 's', '\'', '\'', 't', '\n'}});
  read_output_until(first, 1, 0, "first", false);
  // The controller has taken in all but the last 5 bytes and loses its connection.
  const std::uint64_t offset = first.output.size() - 5;
  // With 40 bytes received the offset is 35, and the tail is the 5 bytes the host has to send
  // again. Nothing was acknowledged on this connection.
  const std::string tail = first.output.substr(offset);
  drop(first);
  // The resumes below need the host to have noticed the loss, and this log line is the sign that
  // the terminal is now detached.
  run_until([&] {
    return capture.contains("corvane_link::host::terminal", log::Level::info,
                            "keeping a remote terminal for the controller to resume");
  });

  auto& stranger = connect_controller(other_key);
  // The token and the offset are right but the key is another controller's, and the answer is the
  // one for an expired terminal. The resume after it shows that this attempt didn't use the
  // terminal up.
  send(stranger, tr::Open{1, {80, 24}, proto::Resume{opened.token, offset}});
  EXPECT_EQ(next<te::Failed>(stranger).error, proto::TermError::Expired);

  auto& again = connect_controller(owner_key);
  // The new connection uses another id, 4, and another size; the token is what names the terminal.
  send(again, tr::Open{4, {100, 30}, proto::Resume{opened.token, offset}});
  auto resumed = next<te::Opened>(again);
  EXPECT_TRUE(resumed.resumed);
  EXPECT_EQ(resumed.offset, offset);
  EXPECT_EQ(resumed.token, opened.token);
  send(again, tr::Input{4, {'s', 't', 't', 'y', ' ', 's', 'i', 'z', 'e', '\n'}});
  // stty prints rows first, so "30 100" shows that the running shell took on the size given with
  // the resume.
  read_output_until(again, 4, offset, "30 100", true);
  EXPECT_EQ(again.output.substr(0, tail.size()), tail) << "the output continues at the offset";
  send(again, tr::Input{4, {'e', 'x', 'i', 't', ' ', '5', '\n'}});
  // Output may still come before the exit, so events are read until Exited shows up with the
  // shell's own code.
  for (;;) {
    auto e = next_event(again);
    if (auto* x = std::get_if<te::Exited>(&e)) {
      EXPECT_EQ(x->code, 5);
      break;
    }
  }
  run_until([&] { return registry->size() == 0; });
}

TEST_F(TerminalRelayTest, ATerminalNobodyResumesExpiresOnTheClock) {
  log::Capture capture;
  auto& first = connect_controller(owner_key);
  send(first, tr::Open{1, {80, 24}, std::nullopt});
  auto opened = next<te::Opened>(first);
  drop(first);
  // The clock may move only after the host has detached the terminal; time that passed before
  // wouldn't count towards its expiry.
  run_until([&] {
    return capture.contains("corvane_link::host::terminal", log::Level::info,
                            "keeping a remote terminal for the controller to resume");
  });
  // Moves the clock by exactly the grace period, which has to be enough for the expiry.
  clock.advance(link::host::kTerminalDetachGrace);
  run_until([&] { return registry->size() == 0; });
  EXPECT_TRUE(capture.contains("corvane_link::host::terminal", log::Level::info, "a detached remote terminal expired"));
  EXPECT_EQ(registry->find(opened.token), nullptr);
}

}  // namespace
}  // namespace corvane::host::terminal
