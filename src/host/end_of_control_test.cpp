/*
 * Checks the ending state against simulated desktops and a clock that the tests move by hand.
 * EndingWorld fills the Environment with recorders, so a test registers sessions, ends them, lets
 * the threads settle, and then reads the lock calls, the privacy ends and a snapshot. Two tables
 * cover the immediate decisions and the wait for the lock screen; single tests cover reconnect
 * waits, guards, log targets, failed thread starts and the exit. Steps that may start a thread are
 * settled before the clock moves on, or the thread might begin its sleep too late.
 */
#include "src/host/end_of_control.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/sim/desktop_sim.h"
#include "src/host/ending_test_support.h"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using testing::CountingClock;
using testing::ThreadStarter;

constexpr std::string_view kEndingLog = "corvane_lib::host::ending";
constexpr std::string_view kImpTarget = "corvane_lib::host::ending::imp";

// One process's ending state on the test clock and the simulated desktops.
// Ending privacy mode is recorded together with whether the lock screen
// showed by then.
struct EndingWorld {
  // The order matters: desktops is built on clock, and scope on desktops. The threads use nearly
  // all of these members, so the destructor joins them in its body, before the first member goes.
  CountingClock clock;
  platform::sim::SimDesktops desktops{clock};
  platform::desk::testing::ScopedDesktops scope{desktops};
  ThreadStarter threads;
  // Atomic because session-end threads read it while a test may change it.
  std::atomic<bool> lock_on_end{true};
  // Guards privacy_ends, which session-end threads append to, and the count of restores.
  std::mutex mutex;
  std::vector<bool> privacy_ends;  // each: was the screen locked then
  int restores = 0;
  log::Capture logs;
  // Optional because its environment is only put together in the constructor's body.
  std::optional<EndingState> ending;

  EndingWorld() {
    EndingState::Environment env;
    env.clock = &clock;
    env.lock_on_end = [this] { return lock_on_end.load(); };
    env.end_privacy = [this] {
      std::lock_guard lock(mutex);
      // The desktop is looked at during the call, not after settling; that is what proves the
      // order. Had privacy ended before the lock, this would record false even though the screen
      // was locked a moment later.
      privacy_ends.push_back(desktops.input_desktop() == platform::desk::kWinlogonDesktop);
    };
    env.wait_virtual_display_restored = [this] {
      std::lock_guard lock(mutex);
      ++restores;
    };
    env.start_thread = threads.function();
    ending.emplace(std::move(env));
  }
  ~EndingWorld() {
    // Let every wait run out, so each thread ends.
    for (int i = 0; i < 100 && threads.running() > 0; ++i) {
      // 31 s is longer than both the 30 s reconnect wait and the 2 s lock screen wait, so a round
      // wakes whatever sleeps. More rounds are needed because a finished wait may start a thread
      // that locks and polls; the limit of 100 keeps a stuck thread from looping here forever.
      clock.advance(31s);
      testing::settled(threads, clock);
    }
    threads.join();
  }

  // A failed ASSERT_TRUE leaves only this helper: the failure is recorded, but the calling test
  // goes on.
  void settle() { ASSERT_TRUE(testing::settled(threads, clock)); }
  // Moves the clock in a single step, so a thread that wakes and sleeps again needs another call.
  void advance(Clock::duration d) {
    clock.advance(d);
    settle();
  }
  std::vector<bool> ends() {
    std::lock_guard lock(mutex);
    return privacy_ends;
  }
  void control(std::initializer_list<std::uint64_t> ids) {
    for (auto id : ids) ending->add_remote_control(id);
  }
};

// Gives each TEST_F a fresh world whose members it can name directly. The table tests build an
// EndingWorld per row instead, so that no row sees the threads or logs of another.
struct EndingFixture : ::testing::Test, EndingWorld {};

// ---- the decision when a remote control ends ----

enum class LocalPress { None, JustNow, TenSecondsAgo, ThirtySecondsAgo };

// At most one of ended_now, privacy_only and waits is set in a row; none of them means that
// nothing happens at once. waiting_after can be true without waits, when an earlier wait simply
// goes on.
struct DecisionCase {
  std::string name;
  int others = 0;         // sessions that still control the host afterwards
  bool clean = false;
  LocalPress press = LocalPress::None;
  bool wait_pending = false;  // a lost session's wait runs already
  // What follows at once.
  bool ended_now = false;     // lock and privacy on a session-end thread
  bool privacy_only = false;  // privacy ends on the caller's thread
  bool waits = false;         // a new reconnect wait
  bool waiting_after = false;
};

// Sets up the other sessions, the pending wait and the press first and takes the snapshot last, so
// that the differences come from the one removal under test.
void check_decision(const DecisionCase& c) {
  SCOPED_TRACE(c.name);
  EndingWorld w;
  const std::uint64_t ending_id = 1;
  w.control({ending_id});
  for (int i = 0; i < c.others; ++i) w.ending->add_remote_control(100 + i);
  if (c.wait_pending) {
    // Session 99 is registered and lost only to get a wait going. It is out of the set again
    // before the removal, so it doesn't count among the others, and its thread is started before
    // started_before is read.
    w.ending->add_remote_control(99);
    w.ending->remove_remote_control(99, false);
    w.settle();
  }
  // No row combines a press with a pending wait: the press would call that wait off instead of
  // being remembered.
  if (c.press != LocalPress::None) {
    w.ending->local_input_seen();
    if (c.press == LocalPress::TenSecondsAgo) w.advance(10s);
    if (c.press == LocalPress::ThirtySecondsAgo) w.advance(30s);
  }
  const auto before = w.ending->snapshot();
  const int started_before = w.threads.started();

  w.ending->remove_remote_control(ending_id, c.clean);
  w.settle();

  const auto after = w.ending->snapshot();
  EXPECT_FALSE(after.remote_controls.contains(ending_id));
  EXPECT_EQ(after.waiting, c.waiting_after);
  const int new_threads = w.threads.started() - started_before;
  // EndNow and a new wait each take one thread; PrivacyOnly runs on the caller's and takes none.
  EXPECT_EQ(new_threads, (c.ended_now || c.waits) ? 1 : 0);
  if (c.waits) {
    EXPECT_EQ(after.generation, before.generation + 1);
  }
  EXPECT_EQ(w.desktops.lock_calls(), c.ended_now ? 1 : 0);
  std::vector<bool> expected_ends;
  // True means the lock screen was up when privacy mode ended. PrivacyOnly never locks, hence
  // false below.
  if (c.ended_now) expected_ends = {true};
  if (c.privacy_only) expected_ends = {false};
  EXPECT_EQ(w.ends(), expected_ends);
  // Compares both ways, so the line must also be absent after a clean end, without a press, or
  // when the press is 30 s old.
  EXPECT_EQ(w.logs.contains(kEndingLog, log::Level::info,
                            "someone at the computer wants to use it, not waiting for the controller session_id=1"),
            !c.clean && (c.press == LocalPress::TenSecondsAgo || c.press == LocalPress::JustNow));
}

TEST(EndingDecisions, AsTheTableSays) {
  // The last two kinds of press mark the limit: a loss 10 s after the press gives 10 < 30 and ends
  // the control, while 30 < 30 is false and a wait starts. In CleanOthersLeftWhileWaiting session
  // 100 remains and the wait of 99 is running, so the clean end leaves everything to that wait.
  const DecisionCase cases[] = {
      //            name                         others clean  press                       pending now    privacy wait   waiting
      DecisionCase{"CleanLast",                        0, true,  LocalPress::None,             false, true,  false, false, false},
      DecisionCase{"CleanOthersLeft",                  1, true,  LocalPress::None,             false, false, true,  false, false},
      DecisionCase{"CleanOthersLeftWhileWaiting",      1, true,  LocalPress::None,             true,  false, false, false, true},
      DecisionCase{"CleanLastCallsOffTheWait",         0, true,  LocalPress::None,             true,  true,  false, false, false},
      DecisionCase{"LostNoLocalInput",                 0, false, LocalPress::None,             false, false, false, true,  true},
      DecisionCase{"LostOthersLeftStillWaits",         1, false, LocalPress::None,             false, false, false, true,  true},
      DecisionCase{"LostPressJustNow",                 0, false, LocalPress::JustNow,          false, true,  false, false, false},
      DecisionCase{"LostPressTenSecondsAgo",           0, false, LocalPress::TenSecondsAgo,    false, true,  false, false, false},
      DecisionCase{"LostPressTenSecondsAgoOthersLeft", 1, false, LocalPress::TenSecondsAgo,    false, false, true,  false, false},
      DecisionCase{"LostPressThirtySecondsAgo",        0, false, LocalPress::ThirtySecondsAgo, false, false, false, true,  true},
  };
  for (const auto& c : cases) check_decision(c);
}

TEST_F(EndingFixture, AnIdThatIsNotRegisteredChangesNothing) {
  control({1});
  ending->remove_remote_control(1, true);
  settle();
  const auto after_first = ending->snapshot();
  // Reported as lost this time: if the id were still accepted, a wait would start and raise the
  // generation.
  ending->remove_remote_control(1, false);  // reported twice
  ending->remove_remote_control(7, true);   // never added
  settle();
  // The one thread is from the first, clean end.
  EXPECT_EQ(threads.started(), 1);
  EXPECT_EQ(ending->snapshot().generation, after_first.generation);
  EXPECT_FALSE(ending->snapshot().waiting);
}

TEST_F(EndingFixture, ADroppedSessionTaskReportsALostSessionThroughItsGuard) {
  auto services = std::make_shared<EndOfControlServices>(*ending);
  {
    EndingGuard guard(services);
    mark_remote_control(guard, *ending, 4);
    // The guard already holds 4, so 5 must not reach the set.
    mark_remote_control(guard, *ending, 5);  // a guard registers once
    EXPECT_EQ(ending->snapshot().remote_controls, std::set<std::uint64_t>{4});
  }
  settle();
  // The guard went out of scope with no clean end reported, so session 4 counts as lost and a wait
  // begins.
  EXPECT_TRUE(ending->snapshot().waiting);
  EXPECT_TRUE(ending->snapshot().remote_controls.empty());
}

TEST_F(EndingFixture, ASessionLoopsRemoteControlIsRegisteredAndEndedThroughTheServices) {
  auto services = std::make_shared<EndOfControlServices>(*ending);
  services->add_remote_control(6);
  EXPECT_EQ(ending->snapshot().remote_controls, std::set<std::uint64_t>{6});
  services->remove_remote_control(6, false);
  settle();
  EXPECT_TRUE(ending->snapshot().waiting);
  // A lost session is out of the set during its wait; only the waiting flag still stands for it.
  EXPECT_TRUE(ending->snapshot().remote_controls.empty());
}

// ---- the reconnect wait ----

TEST_F(EndingFixture, ALostControllerThatDoesNotComeBackEndsTheControlAfterThirtySeconds) {
  control({1});
  ending->remove_remote_control(1, false);
  settle();
  // One millisecond short of the 30 s, so the wait must still be asleep; the next step completes
  // it.
  advance(29s + 999ms);
  EXPECT_EQ(desktops.lock_calls(), 0);
  EXPECT_TRUE(ends().empty());
  advance(1ms);
  EXPECT_EQ(desktops.lock_calls(), 1);
  EXPECT_EQ(ends(), std::vector<bool>{true});  // locked first, then privacy
  EXPECT_TRUE(logs.contains(kEndingLog, log::Level::info, "the remote control ended"));
  EXPECT_FALSE(ending->snapshot().waiting);
}

TEST_F(EndingFixture, AControllerThatComesBackInsideTheWaitOnlyEndsPrivacy) {
  control({1});
  ending->remove_remote_control(1, false);
  settle();
  advance(12s);
  ending->add_remote_control(2);  // the controller's new session
  // 12 s + 18 s reach the end of the wait. Registering session 2 didn't call it off: the thread
  // wakes, finds the set filled and ends privacy mode without locking.
  advance(18s);
  EXPECT_EQ(desktops.lock_calls(), 0);
  EXPECT_EQ(ends(), std::vector<bool>{false});
  EXPECT_FALSE(ending->snapshot().waiting);
  EXPECT_EQ(ending->snapshot().remote_controls, std::set<std::uint64_t>{2});
}

TEST_F(EndingFixture, ASecondLostSessionMakesTheFirstWaitStale) {
  control({1, 2});
  ending->remove_remote_control(1, false);
  settle();
  advance(10s);
  ending->remove_remote_control(2, false);
  settle();
  // The clock is at 30 s, when the first wait is due. The second began at 10 s and is due at 40 s,
  // which the next advance reaches.
  advance(20s);  // the first wait wakes under an older generation
  EXPECT_EQ(desktops.lock_calls(), 0);
  EXPECT_TRUE(ends().empty());
  EXPECT_TRUE(ending->snapshot().waiting);
  advance(10s);
  EXPECT_EQ(desktops.lock_calls(), 1);
  EXPECT_EQ(ends(), std::vector<bool>{true});
}

TEST_F(EndingFixture, ALocalPressDuringTheWaitEndsTheControlAtOnce) {
  control({1});
  ending->remove_remote_control(1, false);
  settle();
  advance(5s);
  ending->local_input_seen();
  settle();
  EXPECT_TRUE(logs.contains(kEndingLog, log::Level::info,
                            "someone at the computer wants to use it, not waiting for the controller to reconnect"));
  EXPECT_EQ(desktops.lock_calls(), 1);
  EXPECT_EQ(ends(), std::vector<bool>{true});
  const auto s = ending->snapshot();
  EXPECT_FALSE(s.waiting);
  // The press was used up by calling off the wait, so it can't also cut short the wait of a later
  // lost session.
  EXPECT_FALSE(s.last_local_input);
  // 5 s + 25 s bring the clock to the 30 s at which the old thread wakes.
  advance(25s);  // the called-off wait wakes and does nothing
  EXPECT_EQ(desktops.lock_calls(), 1);
  EXPECT_EQ(ends().size(), 1u);
}

TEST_F(EndingFixture, ALocalPressDuringTheWaitWithAnotherControllerOnlyEndsPrivacy) {
  control({1, 2});
  ending->remove_remote_control(1, false);
  settle();
  ending->local_input_seen();
  settle();
  EXPECT_EQ(desktops.lock_calls(), 0);
  // Session 2 is still in the set, so the press ends privacy mode with the screen left unlocked.
  EXPECT_EQ(ends(), std::vector<bool>{false});
}

TEST_F(EndingFixture, ALocalPressWithoutAWaitIsOnlyRemembered) {
  control({1});
  // Sets the time of the press apart from the clock's start; it doesn't move again before the
  // comparison below.
  advance(3s);
  ending->local_input_seen();
  settle();
  EXPECT_EQ(threads.started(), 0);
  EXPECT_EQ(ending->snapshot().last_local_input, clock.now());
  EXPECT_TRUE(ends().empty());
}

// ---- locking the screen ----

struct LockCase {
  std::string name;
  bool lock_on_end = true;
  // Time from the lock call until the lock screen shows; without a value it never does.
  std::optional<Clock::duration> lock_delay;
  bool lock_fails = false;
  // Used only when done_before is false.
  Clock::duration advance{};  // how long the test lets pass
  bool done_before = false;   // ended before that time passed
  int lock_calls = 0;
  bool locked_at_privacy_end = false;
  std::string_view line;  // an INFO line that must be there
};

void check_lock(const LockCase& c) {
  SCOPED_TRACE(c.name);
  EndingWorld w;
  w.lock_on_end = c.lock_on_end;
  w.desktops.set_lock_delay(c.lock_delay);
  if (c.lock_fails) w.desktops.faults().fail("LockWorkStation", 0x80070005);
  w.control({1});
  // A clean end of the only session skips the reconnect wait, so the time that passes from here is
  // spent waiting for the lock screen.
  w.ending->remove_remote_control(1, true);
  w.settle();
  if (c.done_before) {
    // Nothing may wait for time that doesn't pass.
    EXPECT_EQ(w.ends().size(), 1u);
  } else {
    EXPECT_TRUE(w.ends().empty());
    // Stops one poll interval early to show that privacy mode still holds. With a 1 s delay the
    // thread looks at 950 ms, finds no lock screen, sleeps 50 ms and sees it at 1000 ms.
    w.advance(c.advance - 50ms);
    EXPECT_TRUE(w.ends().empty());
    w.advance(50ms);
  }
  ASSERT_EQ(w.ends().size(), 1u);
  EXPECT_EQ(w.ends()[0], c.locked_at_privacy_end);
  EXPECT_EQ(w.desktops.lock_calls(), c.lock_calls);
  if (!c.line.empty()) {
    // The timeout is logged under one target and the other lines under the imp one, so the sum
    // lets a row leave the target out and still asks for exactly one line.
    EXPECT_EQ(w.logs.count(kEndingLog, log::Level::info, c.line) + w.logs.count(kImpTarget, log::Level::info, c.line), 1u);
  }
  EXPECT_EQ(w.logs.contains(kEndingLog, log::Level::info, "the lock screen didn't show up in time"),
            c.line == "the lock screen didn't show up in time");
  // The input desktop is looked at on every poll, so a handle left open by a look would add up
  // here.
  EXPECT_EQ(w.desktops.open_handles(), 0);
}

TEST(EndingLockScreen, LocksThenEndsPrivacy) {
  // LockFails still counts one lock call, but ends privacy mode at once, as there is no lock
  // screen to wait for. In the two rows that time out, privacy mode ends after 2 s with the screen
  // not locked.
  const LockCase cases[] = {
      LockCase{"LockScreenAtOnce", true, Clock::duration::zero(), false, {}, true, 1, true, "locking the screen"},
      LockCase{"LockScreenAfterASecond", true, 1s, false, 1s, false, 1, true, "locking the screen"},
      LockCase{"LockScreenTooSlow", true, 5s, false, 2s, false, 1, false, "the lock screen didn't show up in time"},
      LockCase{"LockScreenNever", true, std::nullopt, false, 2s, false, 1, false,
               "the lock screen didn't show up in time"},
      LockCase{"LockFails", true, Clock::duration::zero(), true, {}, true, 1, false, "can't lock the screen: "},
      LockCase{"LockOnEndOff", false, Clock::duration::zero(), false, {}, true, 0, false, ""},
  };
  for (const auto& c : cases) check_lock(c);
}

TEST_F(EndingFixture, TheLockLogLinesHaveTheirTargets) {
  control({1});
  ending->remove_remote_control(1, true);
  settle();
  EXPECT_TRUE(logs.contains(kImpTarget, log::Level::info, "locking the screen"));
  EXPECT_FALSE(logs.contains(kEndingLog, log::Level::info, "locking the screen"));
}

TEST_F(EndingFixture, AnInputDesktopThatCannotBeNamedCountsAsNoLockScreen) {
  desktops.faults().fail("GetUserObjectInformationW", 0x80070005, -1);
  control({1});
  ending->remove_remote_control(1, true);
  settle();
  // The lock request itself goes through, but no look can name the desktop, so the thread polls
  // until the 2 s deadline and then still ends privacy mode.
  advance(2s);
  EXPECT_TRUE(logs.contains(kEndingLog, log::Level::info, "the lock screen didn't show up in time"));
  EXPECT_EQ(ends().size(), 1u);
  EXPECT_EQ(desktops.open_handles(), 0);
}

// ---- threads and the exit ----

TEST_F(EndingFixture, AThreadThatCannotStartDropsTheDecision) {
  control({1});
  // The start fails inside start_thread, which logs the error and lets the work go, so neither the
  // lock nor the end of privacy mode follows.
  threads.fail_next();
  ending->remove_remote_control(1, true);
  settle();
  EXPECT_TRUE(logs.contains(kEndingLog, log::Level::warn, "can't handle the end of the remote control: "));
  EXPECT_EQ(desktops.lock_calls(), 0);
  EXPECT_TRUE(ends().empty());
}

TEST_F(EndingFixture, StoppingDuringAWaitLocksAndTheWaitDoesNothing) {
  control({1});
  ending->remove_remote_control(1, false);
  settle();
  // Session 1 has already left the set, so it is the pending wait that makes this lock. The lock
  // runs on the calling thread, and the checks below need no settling.
  ending->end_remote_control_at_exit();
  EXPECT_TRUE(logs.contains(kEndingLog, log::Level::info, "stopping with a remote control going on"));
  EXPECT_EQ(desktops.lock_calls(), 1);
  EXPECT_TRUE(ending->snapshot().exiting);
  advance(30s);
  EXPECT_EQ(desktops.lock_calls(), 1);
  EXPECT_TRUE(ends().empty());  // privacy is left to the manager's stop
  // From now on no end of a session triggers anything, and a second exit
  // call does nothing.
  control({2});
  // The id is removed, but the exiting flag stops the call before it picks a decision.
  ending->remove_remote_control(2, true);
  ending->end_remote_control_at_exit();
  settle();
  EXPECT_EQ(desktops.lock_calls(), 1);
  ending->wait_virtual_display_restored();
  EXPECT_EQ(restores, 1);
}

TEST_F(EndingFixture, StoppingWithoutRemoteControlDoesNotLock) {
  // There is neither a session nor a wait, so the call returns after setting the exiting flag.
  ending->end_remote_control_at_exit();
  EXPECT_EQ(desktops.lock_calls(), 0);
  EXPECT_FALSE(logs.contains(kEndingLog, log::Level::info, "stopping with a remote control going on"));
}

TEST_F(EndingFixture, ALocalPressWhileExitingDoesNothing) {
  control({1});
  ending->remove_remote_control(1, false);
  settle();
  // With the setting off the exit doesn't lock or poll, which leaves the press as the only thing
  // that could start a thread.
  lock_on_end = false;
  ending->end_remote_control_at_exit();
  // The exiting check comes before the one for a pending wait, so the press is neither acted on
  // nor remembered.
  ending->local_input_seen();
  settle();
  EXPECT_EQ(threads.started(), 1);  // only the wait
  EXPECT_FALSE(ending->snapshot().last_local_input);
}

}  // namespace
}  // namespace corvane::host
