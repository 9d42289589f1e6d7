/*
 * Checks the loop that keeps an agent running in the console's session, and the service's main
 * function around it, with fake agents and a clock moved by hand. The loop runs on its own thread,
 * and a test steers it through the clock, the console session and the signals. The loop's count of
 * waits tells the test when one round is done and the next may begin. What the loop did is read
 * from the recorded starts and from agent states that outlive the loop's own handles.
 */
#include "src/winsvc/service.h"

#include <deque>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/session.h"
#include "tests/support/eventually.h"

namespace corvane::winsvc {
namespace {

namespace scm = platform::scm;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using corvane::testing::eventually;

// An agent the test ends; it reports its exit to the loop as a real one
// does. The test keeps its state after the loop forgot it.
struct AgentState {
  explicit AgentState(LoopSignals& s) : signals(s) {}
  // exited_ is set before the signal, so a loop woken by it already finds exited() true. In the
  // other order it could look too early and go back to waiting.
  void exit() {
    exited_ = true;
    signals.agent_exited();
  }
  LoopSignals& signals;
  std::atomic<bool> exited_{false}, stop_set_{false}, terminated_{false}, obeys_stop_{true};
};

class FakeAgent final : public AgentProcess {
 public:
  explicit FakeAgent(std::shared_ptr<AgentState> state) : state_(std::move(state)) {}
  bool exited() override { return state_->exited_; }
  void set_stop_event() override {
    state_->stop_set_ = true;
    if (state_->obeys_stop_) state_->exit();
  }
  // Gives the answer at once and ignores the timeout. An obedient agent has exited inside
  // set_stop_event, so false after that call means one that ignores its event.
  bool wait_exit(std::chrono::milliseconds) override { return state_->exited_.load(); }
  void terminate() override {
    state_->terminated_ = true;
    state_->exit();
  }

 private:
  std::shared_ptr<AgentState> state_;
};

class SupervisionTest : public ::testing::Test {
 protected:
  struct Start {
    std::uint32_t session;
    Clock::duration at;  // since the test began
  };

  SupervisionTest() : begin_(clock_.now()) {
    env_.clock = &clock_;
    env_.console_session = [this] { return console_.load(); };
    // Runs on the loop's thread, hence the lock. The attempt is recorded before failing_ is looked
    // at, so failed starts show up in starts() and gaps() too.
    env_.start_agent = [this](std::uint32_t session, LoopSignals& s) -> Result<std::unique_ptr<AgentProcess>> {
      std::lock_guard lock(mutex_);
      starts_.push_back({session, clock_.now() - begin_});
      if (failing_) return fail("CreateProcessAsUser: Access is denied.");
      agents_.push_back(std::make_shared<AgentState>(s));
      return std::unique_ptr<AgentProcess>(std::make_unique<FakeAgent>(agents_.back()));
    };
  }
  // The loop uses members of this fixture, so it must be joined before they go, and destroying a
  // joinable std::thread would end the process. A test that joined the loop itself is covered by
  // the joinable() check.
  ~SupervisionTest() override {
    signals_.set_stop();
    if (loop_.joinable()) loop_.join();
  }
  // Starts the loop and lets it reach its first wait.
  void run() {
    loop_ = std::thread([this] { supervise_agents(env_, signals_); });
    ASSERT_TRUE(eventually([&] { return signals_.waits() > 0; }));
  }
  // Does `f` to the waiting loop and lets it reach its next wait.
  template <class F>
  void settle(F f) {
    // The count is taken before `f`. Taken after it, the loop might already be back in its wait,
    // and the test would wait for a further round that doesn't come.
    const auto seen = signals_.waits();
    f();
    ASSERT_TRUE(eventually([&] { return signals_.waits() > seen; }));
  }
  // Moves the clock on by `d` (at least the loop's 1 s wait).
  void step(Clock::duration d) {
    settle([&] { clock_.advance(d); });
  }
  std::vector<Start> starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  std::shared_ptr<AgentState> agent(std::size_t i) {
    std::lock_guard lock(mutex_);
    return i < agents_.size() ? agents_[i] : nullptr;
  }
  std::vector<Clock::duration> gaps() {
    auto s = starts();
    std::vector<Clock::duration> out;
    for (std::size_t i = 1; i < s.size(); ++i) out.push_back(s[i].at - s[i - 1].at);
    return out;
  }

  ManualClock clock_;
  const Clock::time_point begin_;
  SupervisorEnv env_;
  LoopSignals signals_;
  std::atomic<std::uint32_t> console_{1};
  std::mutex mutex_;
  std::vector<Start> starts_;
  std::vector<std::shared_ptr<AgentState>> agents_;
  bool failing_ = false;
  std::thread loop_;
};

TEST_F(SupervisionTest, FailedStartsAreRetriedAfter1_2_4_8_16_AndThen30Seconds) {
  failing_ = true;
  run();
  while (starts().size() < 9) step(1s);
  // Nine attempts give eight gaps. Doubling 16 s would give 32 s, so the sixth gap shows the cap.
  EXPECT_THAT(gaps(), ElementsAre(1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s));
}

TEST_F(SupervisionTest, ARunOfExactly60SecondsKeepsTheDelayAndOneOf61StartsAgainAt1Second) {
  run();
  auto exit_after = [&](std::size_t i, Clock::duration run_for) {
    ASSERT_NE(agent(i), nullptr);
    if (run_for > 0s) step(run_for);
    settle([&] { agent(i)->exit(); });
    while (starts().size() < i + 2) step(1s);
  };
  exit_after(0, 0s);   // a short run: restart after 1 s, delay now 2 s
  exit_after(1, 60s);  // exactly 60 s: the current delay (2 s), then 4 s
  exit_after(2, 61s);  // over 60 s: 1 s, then 2 s
  exit_after(3, 0s);
  // The starts fall at 0, 1, 63, 125 and 127 s. If a run of 60 s reset the delay, the second gap
  // would be 61 s; if one of 61 s didn't, the third would be 65 s.
  EXPECT_THAT(gaps(), ElementsAre(1s, 62s, 62s, 2s));
}

TEST_F(SupervisionTest, AConsoleSessionChangeMovesTheAgentAtOnceAndNoAgentRunsWithoutAConsole) {
  console_ = platform::kNoSession;
  run();
  step(5s);
  step(1s);
  EXPECT_TRUE(starts().empty());
  // Session 0 gets no agent either, just as when nobody is at the console.
  console_ = 0;
  step(1s);
  step(1s);
  EXPECT_TRUE(starts().empty());

  console_ = 1;
  step(1s);
  ASSERT_NE(agent(0), nullptr);
  // Nobody at the console leaves the running agent alone.
  console_ = platform::kNoSession;
  step(1s);
  step(1s);
  EXPECT_FALSE(agent(0)->stop_set_);

  // A change noticed through the session-change event, without the clock moving.
  console_ = 2;
  settle([&] { signals_.set_session_change(); });
  ASSERT_EQ(starts().size(), 2u);
  EXPECT_TRUE(agent(0)->stop_set_);
  EXPECT_FALSE(agent(0)->terminated_);
  EXPECT_EQ(starts()[1].session, 2u);
  EXPECT_EQ(starts()[1].at, starts()[0].at + 2s);  // no delay for a move
}

TEST_F(SupervisionTest, StoppingTheServiceStopsTheAgentAndTerminatesOneThatIgnoresItsEvent) {
  run();
  ASSERT_NE(agent(0), nullptr);
  agent(0)->obeys_stop_ = false;
  signals_.set_stop();
  loop_.join();
  EXPECT_TRUE(agent(0)->stop_set_);
  EXPECT_TRUE(agent(0)->terminated_);
}

class FakeDispatcher final : public scm::ServiceDispatcher {
 public:
  Result<void> run(const std::function<void()>& main) override {
    main();
    return {};
  }
  Result<void> register_handler(std::function<std::uint32_t(std::uint32_t)> h) override {
    if (refuse) return fail(scm::scm_error(scm::kErrorAccessDenied));
    std::lock_guard lock(mutex);
    handler = std::move(h);
    return {};
  }
  void set_status(const scm::ServiceStatus& s) override {
    std::lock_guard lock(mutex);
    reports.push_back(s);
  }
  // The handler is copied and called outside the lock, because it reports through set_status,
  // which takes the same mutex; calling it under the lock would deadlock.
  std::uint32_t control(std::uint32_t c) {
    std::function<std::uint32_t(std::uint32_t)> h;
    {
      std::lock_guard lock(mutex);
      h = handler;
    }
    return h(c);
  }
  bool refuse = false;
  std::mutex mutex;
  std::function<std::uint32_t(std::uint32_t)> handler;
  std::vector<scm::ServiceStatus> reports;
};

TEST(ServiceMainTest, ReportsRunningAnswersControlsAndReportsStoppedAtTheEnd) {
  ManualClock clock;
  FakeDispatcher dispatcher;
  ServiceEnv env;
  env.supervisor.clock = &clock;
  env.supervisor.console_session = [] { return platform::kNoSession; };
  env.supervisor.start_agent = [](std::uint32_t, LoopSignals&) -> Result<std::unique_ptr<AgentProcess>> {
    return fail("unused");
  };
  int autostart_applied = 0;
  // Fails on purpose: the service must still report Running and end normally when the autostart
  // can't be applied.
  env.apply_autostart = [&]() -> Result<void> {
    ++autostart_applied;
    return fail("the Corvane service isn't installed");
  };
  std::thread main([&] { service_main(dispatcher, env); });
  // The first report shows that the handler is registered; before that, control() would call an
  // empty function and throw.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(dispatcher.mutex);
    return !dispatcher.reports.empty();
  }));
  EXPECT_EQ(dispatcher.control(scm::kControlInterrogate), 0u);
  EXPECT_EQ(dispatcher.control(scm::kControlSessionChange), 0u);
  EXPECT_EQ(dispatcher.control(2), scm::kErrorCallNotImplemented);  // pause
  EXPECT_EQ(dispatcher.control(scm::kControlStop), 0u);
  main.join();
  // The dispatcher still holds the handler after service_main has returned, so whatever the
  // handler captured must live on.
  EXPECT_EQ(dispatcher.control(scm::kControlShutdown), 0u);  // a late one reports again
  EXPECT_EQ(autostart_applied, 1);
  std::lock_guard lock(dispatcher.mutex);
  // The interrogate, session-change and refused controls add no report. The fourth field of the
  // two StopPending reports goes from 0 to 1.
  ASSERT_EQ(dispatcher.reports.size(), 4u);
  EXPECT_EQ(dispatcher.reports[0], (scm::ServiceStatus{scm::State::Running, 0x85, 0, 0, 0}));
  EXPECT_EQ(dispatcher.reports[1], (scm::ServiceStatus{scm::State::StopPending, 0, 0, 0, 10000}));
  EXPECT_EQ(dispatcher.reports[2], scm::ServiceStatus{});
  EXPECT_EQ(dispatcher.reports[3], (scm::ServiceStatus{scm::State::StopPending, 0, 0, 1, 10000}));
}

TEST(ServiceMainTest, AHandlerThatCantBeRegisteredEndsTheServiceWithoutAReport) {
  FakeDispatcher dispatcher;
  dispatcher.refuse = true;
  ServiceEnv env;
  service_main(dispatcher, env);
  EXPECT_TRUE(dispatcher.reports.empty());
}

TEST(ServiceTextTest, RunTimesAndTheAgentsCommandLine) {
  EXPECT_EQ(run_time_text(62s), "62s");
  EXPECT_EQ(run_time_text(850ms), "850ms");
  EXPECT_EQ(run_time_text(1499ms), "1s");
  EXPECT_EQ(agent_command_line("/opt/v/corvane", 1234, 5678), "\"/opt/v/corvane\" --agent --stop-event 1234 --parent 5678");
  // Splitting the built line back shows that the quotes keep a path with a space as one argument.
  EXPECT_THAT(scm::split_command_line(agent_command_line("/opt/my v/corvane", 0, 7)),
              ElementsAre("/opt/my v/corvane", "--agent", "--stop-event", "0", "--parent", "7"));
}

}  // namespace
}  // namespace corvane::winsvc
