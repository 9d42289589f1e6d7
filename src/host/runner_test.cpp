// The host runner on a manual clock with a scripted link in place of the
// relay: the waits between attempts, the 60 s after a version refusal, the
// immediate reconnect after NewCode, commands reaching the next attempt, and
// a settings change cutting a wait short.
#include "src/host/runner.h"

#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "src/host/virtual_display/test_support.h"

namespace corvane::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using link::Problem;
using link::ProblemKind;
using link::host::HostCommand;
using link::host::ServerState;

TEST(Backoff, DoublesToTenSecondsWithAQuarterOfJitter) {
  Backoff b(42);
  const Problem lost = Problem::with_detail(ProblemKind::serverLost, "x");
  const std::int64_t bases[] = {500, 1000, 2000, 4000, 8000, 10000, 10000};
  for (std::int64_t base : bases) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(b.after_failure(lost, 1s)).count();
    EXPECT_GE(ms, base);
    EXPECT_LE(ms, base + base / 4);
  }
  // A long connection starts again from 0.5 s; exactly 20 s does not count.
  Backoff c(7);
  for (int i = 0; i < 4; ++i) c.after_failure(lost, 1s);
  EXPECT_EQ(c.delay(), 8s);
  c.after_failure(lost, 20s);
  EXPECT_EQ(c.delay(), 10s);
  const auto after_long = c.after_failure(lost, 20s + 500ms);
  EXPECT_GE(after_long, 500ms);
  EXPECT_LE(after_long, 625ms);
  // A version refusal waits exactly 60 s and leaves the delay alone.
  EXPECT_EQ(c.after_failure(Problem::incompatible_versions(11, 10), 1s), 60s);
  EXPECT_EQ(c.delay(), 1s);
}

TEST(Backoff, TheSameSeedGivesTheSameWaits) {
  Backoff a(99), b(99);
  const Problem lost = Problem::of(ProblemKind::serverLost);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(a.after_failure(lost, 0s), b.after_failure(lost, 0s));
}

struct RunnerTest : ::testing::Test {
  RunnerTest() {
    env.clock = &clock;
    env.seed = 1;
    env.settings = &settings;
    env.load_code = [] { return std::nullopt; };
    env.save_code = [this](const std::optional<config::SavedControlCode>& v) -> Result<void> {
      std::lock_guard lock(saves_mutex);
      saves.push_back(v);
      return {};
    };
    env.link = [this](std::shared_ptr<const link::relay::RelaySettings> s, link::host::RegistrationRecord& record,
                      const link::host::LinkHostContext& ctx, link::host::HostCommandChannel& commands,
                      bool) -> asio::awaitable<Result<void>> {
      calls.push_back({clock.now(), s->server, record.has_code});
      statuses.push_back(status.get()->server);
      if (outcomes.empty()) {
        // Holds the connection until a command arrives.
        auto c = co_await commands.receive();
        if (c) received.push_back(*c);
        co_return fail("the server closed the control stream");
      }
      auto next = outcomes.front();
      outcomes.pop_front();
      if (next.kind == ProblemKind::noSession) {  // stands for a NewCode
        co_await ctx.forget_code();
        co_return Result<void>{};
      }
      co_return std::unexpected(next.to_error());
    };
  }
  ~RunnerTest() override {
    stop.emit(asio::cancellation_type::all);
    // A save still running on the blocking pool comes back to `io` when it
    // ends: run until nothing is outstanding, so it never reaches a context
    // that is gone.
    io.restart();
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!io.stopped() && std::chrono::steady_clock::now() < give_up) io.run_one_for(10ms);
  }
  void poll() {
    for (int i = 0; i < 100; ++i) {
      io.restart();
      if (io.poll() == 0) break;
    }
  }
  // Saves finish on a thread of their own: real time may pass.
  template <class Pred>
  void poll_until(Pred pred) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!pred() && std::chrono::steady_clock::now() < give_up) {
      io.restart();
      io.run_one_for(10ms);
    }
  }
  void start() {
    asio::co_spawn(io, run_host(status, cell, commands, env),
                   asio::bind_cancellation_slot(stop.slot(), asio::detached));
    poll();
  }
  // Moves the clock in small steps until `n` attempts were made.
  void advance_to_call(std::size_t n) {
    for (int i = 0; i < 100000 && calls.size() < n; ++i) {
      clock.advance(5ms);
      poll();
    }
    ASSERT_EQ(calls.size(), n);
  }

  struct Call {
    Clock::time_point at;
    std::string server;
    bool had_code;
  };
  ManualClock clock;
  asio::io_context io;
  asio::cancellation_signal stop;
  Watch<link::relay::RelaySettings> settings{link::relay::RelaySettings{"relay-a:4433", "", "", std::nullopt, {}}};
  link::host::HostStatusCell status{link::host::HostStatus{}};
  std::shared_ptr<ControlCodeCell> cell = std::make_shared<ControlCodeCell>();
  link::host::HostCommandChannel commands{io.get_executor(), link::host::kHostCommandDepth};
  RunnerEnv env;
  std::deque<Problem> outcomes;
  std::vector<Call> calls;
  std::vector<ServerState> statuses;
  std::vector<HostCommand> received;
  std::mutex saves_mutex;
  std::vector<std::optional<config::SavedControlCode>> saves;
};

// A crash in privacy mode left the virtual display on and the local
// displays off: the host's own runner puts them back before it connects.
TEST_F(RunnerTest, TheDefaultRunnerRepairsTheVirtualDisplayBeforeConnecting) {
  virtual_display::testing::VirtualDisplayMachine machine;
  machine.driver.add_local_monitor({.target_id = 1});
  machine.driver.restore_saved_layout();
  ASSERT_TRUE(virtual_display::set_virtual_display_enabled(true));
  virtual_display::record_privacy_isolated(true);
  env.repair_virtual_displays = default_runner_env().repair_virtual_displays;
  std::optional<bool> enabled_at_first_attempt;
  env.link = [&, link = env.link](std::shared_ptr<const link::relay::RelaySettings> s,
                                  link::host::RegistrationRecord& record, const link::host::LinkHostContext& ctx,
                                  link::host::HostCommandChannel& commands, bool keeps) {
    if (!enabled_at_first_attempt) enabled_at_first_attempt = machine.driver.device_enabled();
    return link(std::move(s), record, ctx, commands, keeps);
  };
  start();
  poll_until([&] { return !calls.empty(); });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(enabled_at_first_attempt, false);
  EXPECT_FALSE(machine.driver.registry_value(virtual_display::kRecordsKey, u"Isolated"));
  stop.emit(asio::cancellation_type::all);
  poll();
}

TEST_F(RunnerTest, QuickFailuresWaitLongerEachTime) {
  log::Capture capture;
  for (int i = 0; i < 7; ++i) outcomes.push_back(Problem::with_detail(ProblemKind::serverUnreachable, "no"));
  start();
  advance_to_call(8);
  const std::int64_t bases[] = {500, 1000, 2000, 4000, 8000, 10000, 10000};
  for (std::size_t i = 0; i < 7; ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(calls[i + 1].at - calls[i].at).count();
    EXPECT_GE(gap, bases[i]) << i;
    EXPECT_LE(gap, bases[i] + bases[i] / 4 + 5) << i;
  }
  EXPECT_EQ(statuses[0], ServerState::connecting());
  EXPECT_EQ(status.get()->server, ServerState::connecting());
  EXPECT_EQ(capture.count("corvane_link::net", log::Level::warn, "host disconnected from the server: "), 7u);
}

TEST_F(RunnerTest, AVersionRefusalWaitsSixtySeconds) {
  outcomes.push_back(Problem::incompatible_versions(11, 10));
  outcomes.push_back(Problem::of(ProblemKind::serverLost));
  start();
  advance_to_call(2);
  EXPECT_EQ(calls[1].at - calls[0].at, 60s);
  advance_to_call(3);
  EXPECT_LE(calls[2].at - calls[1].at, 625ms);  // the delay was left alone
}

TEST_F(RunnerTest, NewCodeReconnectsAtOnceWithoutACode) {
  outcomes.push_back(Problem::of(ProblemKind::noSession));
  start();
  poll_until([&] { return calls.size() >= 2; });
  ASSERT_EQ(calls.size(), 2u);  // no wait
  EXPECT_EQ(calls[1].at, calls[0].at);
  std::lock_guard lock(saves_mutex);
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_FALSE(saves[0]);
}

TEST_F(RunnerTest, ACommandSentBetweenAttemptsReachesTheNextOne) {
  outcomes.push_back(Problem::of(ProblemKind::serverLost));
  start();
  ASSERT_EQ(calls.size(), 1u);
  commands.try_send(HostCommand::KickAll);  // while waiting
  poll();
  advance_to_call(2);
  poll();
  EXPECT_EQ(received, std::vector<HostCommand>{HostCommand::KickAll});
}

TEST_F(RunnerTest, ASettingsChangeEndsTheWaitAndReconnectsAtOnce) {
  log::Capture capture;
  for (int i = 0; i < 5; ++i) outcomes.push_back(Problem::of(ProblemKind::serverLost));
  start();
  advance_to_call(5);  // now waiting about 8 s
  settings.set(link::relay::RelaySettings{"relay-b:4433", "", "", std::nullopt, {}});
  poll();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[5].at, clock.now());
  EXPECT_EQ(calls[5].server, "relay-b:4433");
  EXPECT_TRUE(capture.contains("corvane_lib::host", log::Level::info,
                               "the relay server settings changed, reconnecting the host"));
}

}  // namespace
}  // namespace corvane::host
