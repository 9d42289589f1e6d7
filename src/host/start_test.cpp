// The host start end to end: a host started on a temporary config.toml
// registers at the test relay (over QUIC and over WebSocket), shows and
// saves its code and comes back with the same code and identity after a
// restart; controllers built from the program's own handshake are refused,
// paired and admitted, the pairing is found in the file by Python's tomllib
// and every session's audit line by Python's json.
#include "src/host/start.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "link/relay/quic_transport.h"
#include "link/ws/test_support.h"
#include "platform/sim/dpapi_sim.h"
#include "platform/sim/send_input_sim.h"
#include "platform/sim/window_world.h"
#include "src/config/test_fixture.h"
#include "src/host/settings.h"
#include "src/host/test_controller.h"
#include "tools/relay/server.h"

namespace corvane::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using link::host::HostCommand;
using link::host::HostStatusCell;

using link::ws::testing::Transport;

class HostStartTest : public link::ws::testing::LinkTest, public ::testing::WithParamInterface<Transport> {
 protected:
  HostStartTest() {
    system_.program_path(dir_.path / "corvane.exe").ui_language(0x0409).computer_name("test-pc");
    account_ = std::make_unique<platform::sim::SimAccount>(dir_.path / "keys", "pc1", "alice");
    scope_ = std::make_unique<platform::testing::ScopedDataProtection>(*account_);
    reset_process();
  }
  ~HostStartTest() override { reset_process(); }

  // What a new process would start from: nothing loaded yet.
  static void reset_process() {
    config::testing::reset_config_store();
    config::testing::reset_current_config();
    config::testing::reset_ui_language();
    config::testing::reset_relay_settings();
    testing::reset_host_settings();
  }

  void SetUp() override {
    LinkTest::SetUp();
    start_relay({});
  }
  void start_relay(tools::relay::RelayOptions options) {
    if (test_relay) {
      test_relay->stop();
      settle();
      test_relay.reset();
    }
    tools::relay::TestRelayConfig config;
    config.options = options;
    auto r = tools::relay::TestRelay::start(io.get_executor(), config, clock);
    ASSERT_TRUE(r) << r.error().chain();
    test_relay = std::move(*r);
    relay_settings.emplace(*settings());
  }
  void TearDown() override {
    stop_host();
    if (test_relay) test_relay->stop();
    settle();
    LinkTest::TearDown();
  }

  std::shared_ptr<const link::relay::RelaySettings> settings() const {
    return test_relay->client_settings(GetParam() == Transport::Quic, "HostPC");
  }
  link::relay::ConnectEnv connect_env() {
    link::relay::ConnectEnv env;
    env.clock = &clock;
    // QUIC keeps real time (its timers aren't the rules under test).
    env.quic = link::relay::quic_relay_connector(Clock::system());
    return env;
  }

  // Starts the host as a new process would and waits until it shows a code.
  void start_host_process() {
    launch_host();
    run_until([&] {
      auto s = ui->get();
      return s->code && s->server == link::host::ServerState::connected();
    });
  }
  // The host with the real link, each attempt's start and end on the test
  // clock recorded.
  void launch_host() {
    ui = std::make_shared<HostStatusCell>(link::host::HostStatus{});
    HostStartEnv env;
    env.runner.clock = &clock;
    env.runner.seed = 1;
    env.runner.settings = &*relay_settings;
    env.runner.link_context.connect_env = connect_env();
    env.runner.link = [this](std::shared_ptr<const link::relay::RelaySettings> s,
                             link::host::RegistrationRecord& record, const link::host::LinkHostContext& context,
                             link::host::HostCommandChannel& commands,
                             bool keeps_code) -> asio::awaitable<Result<void>> {
      attempts.push_back({clock.now(), {}});
      auto r = co_await link::host::run_link_host(std::move(s), record, context, commands, keeps_code);
      attempts.back().ended = clock.now();
      co_return r;
    };
    handle = start_host(ui, std::make_shared<ControlCodeCell>(), io.get_executor(), std::move(env));
  }
  // Real I/O a little at a time, the test clock in 10 ms steps, until `n`
  // attempts have started.
  void step_until_attempt(std::size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (attempts.size() < n && std::chrono::steady_clock::now() < give_up) {
      for (int i = 0; i < 3; ++i) {
        io.restart();
        io.poll();
      }
      // Between attempts only the runner's timer is waited for: no real time.
      const bool waiting = !attempts.empty() && attempts.back().ended != Clock::time_point{};
      if (!waiting) {
        io.restart();
        io.run_one_for(1ms);
      }
      clock.advance(kStep);
    }
    ASSERT_EQ(attempts.size(), n);
  }
  // The wait between the end of attempt `i` and the start of the next.
  Clock::duration gap_after(std::size_t i) const { return attempts[i + 1].started - attempts[i].ended; }

  static constexpr auto kStep = 10ms;
  struct Attempt {
    Clock::time_point started;
    Clock::time_point ended;
  };
  std::vector<Attempt> attempts;
  void stop_host() {
    if (!handle.runner) return;
    handle.runner->stop();
    run(handle.runner->join());
    handle = {};
    settle();
  }

  std::string python(const std::string& script, const std::filesystem::path& file) const {
    return config::testing::run_python_on(script, file);
  }

  config::testing::TempDir dir_;
  platform::testing::ScopedSystem system_;
  platform::sim::RecordingInput input_;
  platform::input::testing::ScopedInputSystem input_scope_{input_};
  std::unique_ptr<platform::sim::SimAccount> account_;
  std::unique_ptr<platform::testing::ScopedDataProtection> scope_;
  std::unique_ptr<tools::relay::TestRelay> test_relay;
  std::optional<Watch<link::relay::RelaySettings>> relay_settings;
  std::shared_ptr<HostStatusCell> ui;
  HostHandle handle;
};

TEST_P(HostStartTest, RegistersShowsAndSavesItsCodeAndKeepsItAndItsIdentityAfterARestart) {
  log::Capture capture;
  start_host_process();
  // A host killed before this one may have left keys down.
  EXPECT_EQ(input_.left_over_releases(), 1u);
  const std::uint32_t code = *ui->get()->code;
  const auto key = handle.gate->public_key();
  EXPECT_EQ(ui->get()->lock_on_end, false);
  EXPECT_EQ(ui->get()->prevent_sleep, std::nullopt);
  EXPECT_EQ(ui->get()->remote_terminal, true);
  ASSERT_TRUE(ui->get()->pairing);
  EXPECT_EQ(ui->get()->pairing->size(), 6u);
  // The save runs on a thread of its own.
  const std::string kPrintCode =
      "import sys, tomllib\n"
      "d = tomllib.load(open(sys.argv[1], \"rb\"))\n"
      "print(d.get(\"code\", {}).get(\"code\"), \"key\" in d[\"host\"])\n";
  const std::string expected = fmt::format("{} True\n", code);
  run_until([&] { return python(kPrintCode, dir_.path / "config.toml") == expected; });

  stop_host();
  reset_process();
  start_host_process();
  EXPECT_EQ(*ui->get()->code, code);
  EXPECT_EQ(handle.gate->public_key(), key);
  EXPECT_EQ(capture.count("corvane_lib::host::gate", log::Level::info, "created this computer's end-to-end identity"),
            1u);
  EXPECT_EQ(capture.count("corvane_lib::host::gate", log::Level::info, "host identity loaded"), 2u);
}

TEST_P(HostStartTest, EachControllerLeavesOneAuditLineAndAPairingIsSaved) {
  start_host_process();
  const std::uint32_t code = *ui->get()->code;
  const std::string pairing_code = handle.gate->pairing()->snapshot().fields.code;

  testing::TestController unpaired(io.get_executor(), settings(), connect_env(), clock);
  EXPECT_FALSE(run(unpaired.connect(code, {})));
  testing::TestController wrong(io.get_executor(), settings(), connect_env(), clock);
  EXPECT_FALSE(run(wrong.connect(code, {.pairing_digits = "000000" == pairing_code ? "111111" : "000000"})));
  testing::TestController oversize(io.get_executor(), settings(), connect_env(), clock);
  EXPECT_FALSE(run(oversize.connect(code, {.init = link::Bytes(16385, 0)})));
  testing::TestController paired(io.get_executor(), settings(), connect_env(), clock);
  auto admitted = run(paired.connect(code, {.pairing_digits = pairing_code}));
  ASSERT_TRUE(admitted) << admitted.error().chain();

  const std::string kPrintPaired =
      "import sys, tomllib\n"
      "d = tomllib.load(open(sys.argv[1], \"rb\"))\n"
      "for p in d.get(\"paired\", []): print(p[\"key\"], p[\"name\"])\n";
  EXPECT_EQ(python(kPrintPaired, dir_.path / "config.toml"),
            fmt::format("{} laptop\n", link::host::to_hex_string(paired.public_key())));

  run_until([&] { return ui->get()->controllers.size() == 1; });
  handle.commands->try_send(HostCommand::KickAll);
  run_until([&] { return ui->get()->controllers.empty(); });
  const std::string kPrintAudit =
      "import sys, json\n"
      "lines = open(sys.argv[1], encoding=\"utf-8\").read().splitlines()\n"
      "records = [json.loads(l) for l in lines]\n"
      "print(len(lines), len({r[\"sessionId\"] for r in records}), {r[\"transport\"] for r in records})\n"
      "for o in sorted(r[\"outcome\"] for r in records): print(o)\n";
  const std::string transport = GetParam() == Transport::Quic ? "quic" : "wss";
  const std::string expected = fmt::format(
      "4 4 {{'{}'}}\n"
      "error: a controller entered a wrong pairing code\n"
      "error: refused the controller: PairingRequired\n"
      "error: the controller's first handshake message is too large\n"
      "ok\n",
      transport);
  const auto audit = dir_.path / "session-audit.jsonl";
  run_until([&] { return python(kPrintAudit, audit).starts_with("4 "); });
  EXPECT_EQ(python(kPrintAudit, audit), expected);
}

// Application sessions are offered where windows can be captured: on Linux,
// an X server (here the simulated window system, whose support is switched).
TEST_P(HostStartTest, ApplicationSessionsAreAdmittedWhereWindowsCanBeCaptured) {
  platform::sim::SimWindowWorld windows;
  platform::wnd::testing::ScopedWindowSystem window_scope(windows);
  // The sessions end before the window system goes, on every path.
  struct HostStopper {
    std::function<void()> stop;
    ~HostStopper() { stop(); }
  } stopper{[this] { stop_host(); }};
  start_host_process();
  const std::uint32_t code = *ui->get()->code;
  const std::string pairing_code = handle.gate->pairing()->snapshot().fields.code;
  for (const bool supported : {false, true}) {
    SCOPED_TRACE(supported);
    windows.set_capture_supported(supported);
    testing::TestControllerOptions options{.pairing_digits = pairing_code};
    options.intro.mode = proto::SessionMode::Application;
    testing::TestController controller(io.get_executor(), settings(), connect_env(), clock);
    auto admitted = run(controller.connect(code, std::move(options)));
    if (supported) {
      EXPECT_TRUE(admitted) << admitted.error().chain();
    } else {
      ASSERT_FALSE(admitted);
      const auto* problem = admitted.error().find_detail<link::Problem>();
      ASSERT_NE(problem, nullptr) << admitted.error().chain();
      EXPECT_EQ(problem->kind, link::ProblemKind::applicationUnavailable);
    }
  }
}

TEST_P(HostStartTest, RefusedRegistrationsBackOffAndAVersionRefusalWaitsAMinute) {
  start_relay({.close_on_register = tools::relay::RelayOptions::CloseOnRegister{5}});
  launch_host();
  step_until_attempt(5);
  // 0.5 s doubling, each with up to a quarter more.
  const Clock::duration bases[] = {500ms, 1000ms, 2000ms, 4000ms};
  for (std::size_t i = 0; i < std::size(bases); ++i) {
    EXPECT_GE(gap_after(i), bases[i]) << i;
    EXPECT_LE(gap_after(i), bases[i] + bases[i] / 4 + kStep) << i;
  }

  stop_host();
  attempts.clear();
  tools::relay::RelayOptions newer;
  newer.min_version = newer.max_version = proto::kRelayProtocolVersion + 1;
  start_relay(newer);
  launch_host();
  step_until_attempt(3);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_GE(gap_after(i), 60s) << i;
    EXPECT_LE(gap_after(i), 60s + kStep) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, HostStartTest, ::testing::Values(Transport::Wss, Transport::Quic),
                         link::ws::testing::transport_name);

}  // namespace
}  // namespace corvane::host
