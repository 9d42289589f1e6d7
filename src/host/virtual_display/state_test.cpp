/*
 * Checks the record's rules from both sides, with the tests calling the session methods and, in
 * place of the real manager, the manager's methods too. Time comes from a manual clock, so limits
 * are tested on their exact boundary by advancing it. Most tests leave the manager body empty, and
 * the fixture's start hook runs real threads but can refuse them and notes their names. The last
 * test adds a simulated display machine for looking up the virtual display's name.
 */
#include "src/host/virtual_display/state.h"

#include <atomic>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/sim/display_world.h"
#include "src/host/virtual_display/test_support.h"

namespace corvane::host::virtual_display {
namespace {

using namespace std::chrono_literals;
using ES = proto::ExtensionState;
using PS = proto::PrivacyState;
// Repeats the log target that state.cpp keeps to itself; the two must stay equal or the log checks
// below miss their lines.
constexpr std::string_view kVirtualDisplayLog = "corvane_lib::host::virtual_display";

// A record on a manual clock whose manager thread does nothing (the manager
// counts as running from its start on).
class StateTest : public ::testing::Test {
 protected:
  // The hooks read the fixture's members when called, so a test can change privacy_mode,
  // refuse_threads or manager after the record has been built.
  VirtualDisplayState::Environment env() {
    VirtualDisplayState::Environment e;
    e.clock = &clock;
    e.privacy_mode = [this] { return privacy_mode.load(); };
    e.start_thread = [this](std::string name, std::function<void()> body) {
      if (refuse_threads) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      thread_names.push_back(name);
      return std::thread(std::move(body));
    };
    e.manager = [this](VirtualDisplayState& s) {
      if (manager) manager(s);
    };
    return e;
  }
  PrivacyReport report() { return *state.privacy_watch().get(); }

  ManualClock clock;
  std::atomic<bool> privacy_mode{true};
  bool refuse_threads = false;
  std::vector<std::string> thread_names;
  std::function<void(VirtualDisplayState&)> manager;
  // Declared last on purpose of order: its hooks use the members above, and being destroyed first,
  // it joins the manager thread while they still exist.
  VirtualDisplayState state{env()};
};

TEST_F(StateTest, SessionStartStartsTheManagerOnce) {
  EXPECT_FALSE(state.current_virtual_display_mode());
  state.register_session(1, true);
  state.register_session(2, true);
  // The second registration finds the manager running and starts no other thread.
  EXPECT_EQ(thread_names, std::vector<std::string>{"corvane-virtual-display"});
  EXPECT_TRUE(state.running());
  EXPECT_TRUE(state.current_virtual_display_mode());
  EXPECT_EQ(report().state, PS::Off);
}

TEST_F(StateTest, AManagerThatCantStartIsLoggedNotFatal) {
  refuse_threads = true;
  log::Capture logs;
  state.register_session(1, true);
  EXPECT_FALSE(state.running());
  // The expected text stops at the colon, because the rest is the system's own wording of the
  // error.
  EXPECT_TRUE(logs.contains(kVirtualDisplayLog, log::Level::err, "can't start the virtual display manager: "));
  // Virtual displays were reported as available, yet without a running manager no request could be
  // served.
  EXPECT_EQ(state.track_extension_request(1, false), ES::Unavailable);
}

TEST_F(StateTest, WithoutVirtualDisplaysEverythingIsUnavailable) {
  state.register_session(1, false);
  EXPECT_TRUE(thread_names.empty());
  EXPECT_EQ(report().state, PS::Unavailable);
  state.set_session_extension(1, true);
  EXPECT_EQ(state.track_extension_request(1, false), ES::Unavailable);
  state.set_session_privacy(1, true);
  EXPECT_FALSE(state.read_wishes(clock.now()).privacy);
}

TEST_F(StateTest, PrivacyWinsOverExtension) {
  state.register_session(1, true);
  state.register_session(2, true);
  state.set_session_extension(2, true);
  EXPECT_EQ(state.track_extension_request(2, false), ES::Starting);
  state.set_session_privacy(1, true);
  // The privacy request of session 1 clears the extension requests of all sessions.
  EXPECT_FALSE(state.extension_request(2));  // dropped
  EXPECT_EQ(state.track_extension_request(2, false), ES::Privacy);
  state.set_session_extension(2, true);  // refused while privacy is wanted
  EXPECT_FALSE(state.extension_request(2));
  EXPECT_EQ(report().state, PS::Starting);
  // Controller 2 turns privacy off: it ends for both.
  state.set_session_privacy(2, false);
  EXPECT_FALSE(state.read_wishes(clock.now()).privacy);
  // Off and not Starting: the request dropped for privacy doesn't come back when privacy ends.
  EXPECT_EQ(state.track_extension_request(2, false), ES::Off);
  EXPECT_EQ(report().state, PS::Off);
}

TEST_F(StateTest, AnExtensionThatNeverAppearsFailsAfter15Seconds) {
  state.register_session(1, true);
  state.set_session_extension(1, true);
  log::Capture logs;
  // One millisecond short of the limit. The next step reaches exactly 15 s, which already counts
  // as expired.
  clock.advance(14s + 999ms);
  EXPECT_EQ(state.track_extension_request(1, false), ES::Starting);
  clock.advance(1ms);
  EXPECT_EQ(state.track_extension_request(1, false), ES::Failed);
  // A failed request stays Failed and returns before the warning, hence the single log line
  // counted below.
  EXPECT_EQ(state.track_extension_request(1, false), ES::Failed);
  EXPECT_EQ(logs.count(kVirtualDisplayLog, log::Level::warn, "no independent virtual display appeared session_id=1"), 1u);
  EXPECT_FALSE(state.read_wishes(clock.now()).extension);
  // Asking again restarts it.
  state.set_session_extension(1, true);
  EXPECT_EQ(state.track_extension_request(1, false), ES::Starting);
  EXPECT_TRUE(state.read_wishes(clock.now()).extension);
}

TEST_F(StateTest, ADisplaySeenAndLostRestartsTheClock) {
  state.register_session(1, true);
  state.set_session_extension(1, true);
  clock.advance(10s);
  EXPECT_EQ(state.track_extension_request(1, true), ES::On);
  // The loss is noticed at 20 s and the limit counts from there: 34 s is still Starting, 35 s is
  // Failed.
  clock.advance(10s);
  EXPECT_EQ(state.track_extension_request(1, false), ES::Starting);
  clock.advance(14s);
  EXPECT_EQ(state.track_extension_request(1, false), ES::Starting);
  clock.advance(1s);
  EXPECT_EQ(state.track_extension_request(1, false), ES::Failed);
}

TEST_F(StateTest, PrivacyNotAllowedByTheConfiguration) {
  privacy_mode = false;
  state.register_session(1, true);
  EXPECT_EQ(report().state, PS::NotAllowed);
  // The refused request returns before it publishes, so the watch must keep this version.
  const auto version = state.privacy_watch().version();
  state.set_session_privacy(1, true);
  EXPECT_FALSE(state.read_wishes(clock.now()).privacy);
  EXPECT_EQ(state.privacy_watch().version(), version);
}

TEST_F(StateTest, PublishedStatesFollowTheRecord) {
  log::Capture logs;
  state.register_session(1, true);
  // Taken after the registration, whose step from Unavailable to Off has already moved the
  // counter.
  const auto changes = state.change_watch().version();
  EXPECT_EQ(report(), (PrivacyReport{PS::Off, std::nullopt}));
  state.set_session_privacy(1, true);
  EXPECT_EQ(report().state, PS::Starting);
  EXPECT_EQ(state.change_watch().version(), changes + 1);
  const auto version = state.privacy_watch().version();
  // The state stays Starting, and an equal report isn't written again.
  state.finish_pass(true, true, true);  // a changed pass: not yet on
  EXPECT_EQ(state.privacy_watch().version(), version);
  state.finish_pass(true, true, false);
  EXPECT_EQ(report().state, PS::On);
  EXPECT_TRUE(state.privacy_on());
  EXPECT_TRUE(logs.contains("corvane_lib::host::virtual_display::manager", log::Level::info, "privacy mode is on"));
  state.record_privacy_failure("the virtual display didn't show up");
  EXPECT_EQ(report(), (PrivacyReport{PS::Failed, "the virtual display didn't show up"}));
  EXPECT_FALSE(state.read_wishes(clock.now()).privacy);  // every requester dropped
  // Clears privacy_on_, still true from the earlier pass. Without this call the new request below
  // would read On instead of Starting.
  state.finish_pass(false, true, false);
  EXPECT_FALSE(state.privacy_on());
  // Asking again clears the failure.
  state.set_session_privacy(1, true);
  EXPECT_EQ(report(), (PrivacyReport{PS::Starting, std::nullopt}));
}

TEST_F(StateTest, PrivacyOutlivesItsLastRequesterBy90Seconds) {
  state.register_session(1, true);
  state.register_session(2, true);
  state.set_session_privacy(1, true);
  state.unregister_session(1);
  // One second before the hold ends; at exactly 90 s privacy is no longer wanted.
  clock.advance(89s);
  EXPECT_TRUE(state.read_wishes(clock.now()).privacy);
  // The hold alone, with no requester left, is enough to refuse an extension.
  state.set_session_extension(2, true);
  EXPECT_FALSE(state.extension_request(2));
  clock.advance(1s);
  EXPECT_FALSE(state.read_wishes(clock.now()).privacy);

  state.set_session_privacy(2, true);
  state.unregister_session(2);
  EXPECT_TRUE(state.read_wishes(clock.now()).privacy);
  // Ends the new hold with no time passed on the clock.
  state.end_privacy_with_remote_control();
  EXPECT_FALSE(state.read_wishes(clock.now()).privacy);
}

TEST_F(StateTest, SessionsCountFor30SecondsAfterTheLastLeft) {
  state.register_session(1, true);
  state.unregister_session(1);
  // The grace period ends at exactly 30 s, so 29 s still counts and one second more doesn't.
  clock.advance(29s);
  EXPECT_TRUE(state.read_wishes(clock.now()).sessions);
  clock.advance(1s);
  EXPECT_FALSE(state.read_wishes(clock.now()).sessions);
  state.register_session(2, true);
  // Longer than the grace period, to show that a present session counts without limit.
  clock.advance(60s);
  EXPECT_TRUE(state.read_wishes(clock.now()).sessions);
}

TEST_F(StateTest, RequestsWakeTheManagerAndPeriodsEndItsSleep) {
  state.register_session(1, true);
  // Also uses up that wake, so the sleeper below really has to wait. The clock stands still, so a
  // sleep here would never end.
  state.wait_for_pass(30s);  // the registration left a wake: no sleep at all
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    state.wait_for_pass(30s);
    woke = true;
  });
  // Gives the sleeper time to fall asleep. If it hasn't, the request still leaves wake_ set and
  // the test passes all the same.
  std::this_thread::sleep_for(10ms);
  state.set_session_extension(1, true);
  sleeper.join();
  EXPECT_TRUE(woke);

  woke = false;
  std::thread timed([&] {
    state.wait_for_pass(1s);
    woke = true;
  });
  // The thread sets its deadline from whatever time the clock shows when it gets there, so one
  // single jump could come too early. Small steps, up to 10 s in all, pass the 1 s deadline
  // wherever it starts.
  for (int i = 0; i < 1000 && !woke; ++i) {
    clock.advance(10ms);
    std::this_thread::sleep_for(1ms);
  }
  timed.join();
  EXPECT_TRUE(woke);
}

TEST_F(StateTest, ExitWaitsForTheManagerToRestore) {
  std::atomic<bool> restored{false};
  manager = [&](VirtualDisplayState& s) {
    while (!s.read_wishes(clock.now()).stopping) s.wait_for_pass(30s);
    // Set before manager_stopped, so that the exit wait can't return while it is still false.
    restored = true;
    s.manager_stopped(true);
  };
  state.register_session(1, true);
  // The manual clock doesn't move, so the 5 s limit can't be what ends this wait; only
  // manager_stopped can.
  state.wait_virtual_display_restored();
  EXPECT_TRUE(restored);
  EXPECT_FALSE(state.running());
  // A new session starts a new manager.
  manager = nullptr;
  state.register_session(2, true);
  // The first thread has ended and is joined before the second one starts.
  EXPECT_EQ(thread_names.size(), 2u);
}

TEST_F(StateTest, TheVirtualDisplayIsNamedOnlyWhileSessionsMayShowIt) {
  testing::VirtualDisplayMachine m;
  platform::sim::SimDisplayWorld world;
  platform::gfx::testing::ScopedGraphics graphics(world);
  m.driver.add_local_monitor({.target_id = 1});
  m.driver.attach(world);
  m.driver.restore_saved_layout();
  // The fixture's manager does nothing, so the test switches the virtual display on itself.
  ASSERT_TRUE(set_virtual_display_enabled(true));
  state.register_session(1, true);

  auto [displays, name] = state.locate_virtual_display_in_list();
  EXPECT_EQ(displays.size(), 2u);
  EXPECT_EQ(name, "DISPLAY7");  // the substitute or a leftover: shown as it is
  state.set_session_extension(1, true);
  EXPECT_EQ(state.locate_virtual_display_in_list().second, "DISPLAY7");  // extended beside the local one
  state.set_session_privacy(1, true);
  // The display is still there and no pass has run; the name is withheld as soon as privacy is
  // wanted.
  EXPECT_EQ(state.locate_virtual_display_in_list().second, std::nullopt);
}

}  // namespace
}  // namespace corvane::host::virtual_display
