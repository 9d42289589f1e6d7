/*
 * Tests the input block at three levels: the pure decision tables, the hook procedures called
 * directly, and the whole thread on simulated hooks and desktops. The thread tests send events
 * through the simulator and move a test clock, so a round ends by timeout only when a test says
 * so. After each event or round the helpers wait until the block thread is back in its message
 * wait, because the loop reports presses and changes hooks between waits.
 */
#include "src/host/privacy_block.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "base/log.h"
#include "platform/sim/desktop_sim.h"
#include "platform/sim/input_hooks_sim.h"
#include "src/host/end_of_control.h"
#include "src/host/ending_test_support.h"
#include "src/host/input/marker.h"
#include "tests/support/eventually.h"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
namespace hk = platform::hooks;
using corvane::testing::eventually;
using input::kInjectedInputMarker;
using V = HookVerdict;

// Has to differ from kInjectedInputMarker, or the cases for other programs would check the marked
// path instead.
constexpr std::uintptr_t kOtherProgram = 0x1234;

// ---- the decision tables ----

struct VerdictCase {
  std::uint32_t message;
  // Expected verdicts for an injected event with the marker, an injected event with other extra
  // information, and an event from a device.
  V marked, other_injected, local;
};

TEST(PrivacyBlockTable, Keyboard) {
  for (const auto& c : {
           VerdictCase{hk::kWmKeyDown, V::Pass, V::SwallowLocalPress, V::SwallowLocalPress},
           VerdictCase{hk::kWmSysKeyDown, V::Pass, V::SwallowLocalPress, V::SwallowLocalPress},
           VerdictCase{hk::kWmKeyUp, V::Pass, V::Pass, V::Pass},
           VerdictCase{hk::kWmSysKeyUp, V::Pass, V::Pass, V::Pass},
           VerdictCase{0x0102 /* WM_CHAR */, V::Pass, V::Swallow, V::Swallow},
       }) {
    EXPECT_EQ(keyboard_verdict(c.message, true, kInjectedInputMarker), c.marked) << c.message;
    EXPECT_EQ(keyboard_verdict(c.message, true, kOtherProgram), c.other_injected) << c.message;
    EXPECT_EQ(keyboard_verdict(c.message, false, 0), c.local) << c.message;
    // The marker without the injected flag is a device's event all the same.
    EXPECT_EQ(keyboard_verdict(c.message, false, kInjectedInputMarker), c.local) << c.message;
  }
}

TEST(PrivacyBlockTable, Mouse) {
  // The message in these three is an unused 0: the table below pairs each real message with one of
  // them.
  constexpr VerdictCase kPress{0, V::Pass, V::SwallowLocalPress, V::SwallowLocalPress};
  constexpr VerdictCase kRelease{0, V::Pass, V::Pass, V::Pass};
  constexpr VerdictCase kOther{0, V::Pass, V::Swallow, V::Swallow};
  const std::pair<std::uint32_t, VerdictCase> cases[] = {
      {hk::kWmLButtonDown, kPress},  {hk::kWmRButtonDown, kPress},  {hk::kWmMButtonDown, kPress},
      {hk::kWmXButtonDown, kPress},  {hk::kWmMouseWheel, kPress},   {hk::kWmMouseHWheel, kPress},
      {hk::kWmLButtonUp, kRelease},  {hk::kWmRButtonUp, kRelease},  {hk::kWmMButtonUp, kRelease},
      {hk::kWmXButtonUp, kRelease},  {hk::kWmMouseMove, kOther},    {hk::kWmLButtonDblClk, kOther},
      {hk::kWmRButtonDblClk, kOther}, {hk::kWmMButtonDblClk, kOther}, {hk::kWmXButtonDblClk, kOther},
  };
  for (const auto& [message, c] : cases) {
    EXPECT_EQ(mouse_verdict(message, true, kInjectedInputMarker), c.marked) << message;
    EXPECT_EQ(mouse_verdict(message, true, kOtherProgram), c.other_injected) << message;
    EXPECT_EQ(mouse_verdict(message, false, 0), c.local) << message;
  }
}

struct HookProcTest : ::testing::Test {
  // The order matters: the hooks use the clock and the scope uses the hooks, and destruction runs
  // in reverse, so the scope ends first.
  testing::CountingClock clock;
  platform::sim::SimInputHooks hooks{clock};
  hk::testing::ScopedInputHooks scope{hooks};
  // The flag is process-wide, so a press left by an earlier test would otherwise show up here.
  HookProcTest() { (void)take_local_input_seen(); }
};

TEST_F(HookProcTest, ProceduresSwallowByReturningOneAndPassThroughTheNextHook) {
  hk::KbdLlHookStruct local_key{0x41, 0x1E, 0, 0, 0};
  hk::KbdLlHookStruct marked_key{0x41, 0x1E, hk::kLlkhfInjected, 0, kInjectedInputMarker};
  hk::MsLlHookStruct local_move{10, 10, 0, 0, 0, 0};
  auto lp = [](auto& e) { return reinterpret_cast<hk::LParam>(&e); };

  // Not HC_ACTION: passed on untouched, even a local key press.
  EXPECT_EQ(keyboard_block_hook(3, hk::kWmKeyDown, lp(local_key)), 0);
  EXPECT_EQ(hooks.next_hook_calls(), 1);
  EXPECT_FALSE(take_local_input_seen());

  EXPECT_EQ(keyboard_block_hook(hk::kHcAction, hk::kWmKeyDown, lp(marked_key)), 0);
  EXPECT_EQ(hooks.next_hook_calls(), 2);
  EXPECT_FALSE(take_local_input_seen());

  EXPECT_EQ(mouse_block_hook(hk::kHcAction, hk::kWmMouseMove, lp(local_move)), 1);
  EXPECT_FALSE(take_local_input_seen());  // blocked, but nobody pressed anything

  EXPECT_EQ(keyboard_block_hook(hk::kHcAction, hk::kWmKeyDown, lp(local_key)), 1);
  // Still 2, from the call with code 3 and the marked key: neither swallowed event was handed to
  // the next hook.
  EXPECT_EQ(hooks.next_hook_calls(), 2);
  EXPECT_TRUE(take_local_input_seen());
  EXPECT_FALSE(take_local_input_seen());  // taken in one step
}

// ---- the thread ----

// The block thread on the simulated hooks and desktops, reporting to an
// ending state on the test clock.
struct PrivacyBlockTest : ::testing::Test {
  testing::CountingClock clock;
  platform::sim::SimInputHooks hooks{clock};
  hk::testing::ScopedInputHooks hooks_scope{hooks};
  platform::sim::SimDesktops desktops{clock};
  platform::desk::testing::ScopedDesktops desktops_scope{desktops};
  testing::ThreadStarter threads;
  std::atomic<int> privacy_ends{0};
  log::Capture logs;
  // Optional because its environment has to be filled in first, in the constructor body.
  std::optional<EndingState> ending;
  PrivacyBlockControl control;
  std::thread block;

  PrivacyBlockTest() {
    EndingState::Environment env;
    env.clock = &clock;
    env.lock_on_end = [] { return true; };
    env.end_privacy = [this] { ++privacy_ends; };
    env.wait_virtual_display_restored = [] {};
    env.start_thread = threads.function();
    ending.emplace(std::move(env));
  }
  ~PrivacyBlockTest() override {
    // The block thread uses `control` and `ending`, and destroying a joinable std::thread
    // terminates the process, so it is stopped before any member goes.
    stop();
    // Threads started by the ending state may be waiting on the test clock, so it moves on by 31 s
    // at a time, at most 100 times, before the join.
    for (int i = 0; i < 100 && threads.running() > 0; ++i) {
      clock.advance(31s);
      testing::settled(threads, clock);
    }
    threads.join();
  }

  void start() {
    block = std::thread([this] { run_privacy_input_block(control, *ending); });
    // Once the thread waits for messages, its first round has already tried to install both hooks,
    // so tests can check them right after this.
    ASSERT_TRUE(eventually([&] { return control.thread_id.load() != 0 && hooks.waiting(control.thread_id.load()); }));
  }
  void stop() {
    stop_privacy_input_block(control);
    // The joinable check lets a test call stop() itself and the destructor call it again.
    if (block.joinable()) block.join();
  }
  // Whether the event reached the desktop; waits until the thread is back
  // in its wait, its round done.
  bool passes(std::shared_future<bool> fate) {
    EXPECT_EQ(fate.wait_for(5s), std::future_status::ready);
    const bool passed = fate.get();
    // The hook only raises a flag and the loop passes it to `ending` after its wait, so a snapshot
    // read earlier could miss the press.
    EXPECT_TRUE(eventually([&] { return hooks.waiting(control.thread_id.load()); }));
    EXPECT_TRUE(testing::settled(threads, clock, 1));
    return passed;
  }
  // The defaults, no injected flag and no extra information, describe a key on the local keyboard.
  bool key(std::uint32_t message, std::uint32_t flags = 0, std::uintptr_t extra = 0) {
    return passes(hooks.keyboard(message, hk::KbdLlHookStruct{0x41, 0x1E, flags, 0, extra}));
  }
  bool mouse(std::uint32_t message, std::uint32_t flags = 0, std::uintptr_t extra = 0) {
    return passes(hooks.mouse(message, hk::MsLlHookStruct{5, 5, 0, flags, 0, extra}));
  }
  // One round that ends by its timeout.
  void round() {
    // Read before the clock moves: if the thread finished its round first, the count would already
    // include the new wait and the check below would keep waiting for one more.
    const int before = hooks.waits();
    clock.advance(kPrivacyBlockRound);
    ASSERT_TRUE(eventually([&] { return hooks.waits() > before && hooks.waiting(control.thread_id.load()); }));
  }
};

TEST_F(PrivacyBlockTest, InstallsBothHooksAndBlocksLocalInputWhileTheProgramsOwnPasses) {
  start();
  EXPECT_EQ(hooks.installed(hk::kWhKeyboardLl), 1);
  EXPECT_EQ(hooks.installed(hk::kWhMouseLl), 1);

  EXPECT_TRUE(key(hk::kWmKeyDown, hk::kLlkhfInjected, kInjectedInputMarker));
  EXPECT_TRUE(mouse(hk::kWmLButtonDown, hk::kLlmhfInjected, kInjectedInputMarker));
  EXPECT_TRUE(mouse(hk::kWmMouseMove, hk::kLlmhfInjected, kInjectedInputMarker));
  // Two of the three marked events were presses, yet none was recorded as local input.
  EXPECT_FALSE(ending->snapshot().last_local_input);

  EXPECT_FALSE(key(hk::kWmKeyDown, hk::kLlkhfInjected, kOtherProgram));
  EXPECT_FALSE(mouse(hk::kWmMouseMove));
  EXPECT_TRUE(key(hk::kWmKeyUp));  // a key held when the block began can be let go
  EXPECT_TRUE(mouse(hk::kWmLButtonUp));
}

TEST_F(PrivacyBlockTest, LocalMouseMovementIsBlockedButDoesNotCount) {
  start();
  ending->add_remote_control(1);
  ending->remove_remote_control(1, false);  // a wait is pending
  EXPECT_FALSE(mouse(hk::kWmMouseMove));
  EXPECT_TRUE(ending->snapshot().waiting);
  EXPECT_FALSE(ending->snapshot().last_local_input);
}

TEST_F(PrivacyBlockTest, ALocalPressWithoutAWaitIsRemembered) {
  start();
  // Moves the clock away from its starting value, so the recorded time can only match if it was
  // taken at the press.
  clock.advance(7s);
  EXPECT_FALSE(key(hk::kWmKeyDown));
  EXPECT_EQ(ending->snapshot().last_local_input, clock.now());
  // With no reconnect wait pending, the press is only recorded and starts no ending thread.
  EXPECT_EQ(threads.started(), 0);
}

TEST_F(PrivacyBlockTest, ALocalPressDuringAReconnectWaitEndsTheRemoteControl) {
  start();
  ending->add_remote_control(1);
  ending->remove_remote_control(1, false);
  ASSERT_TRUE(ending->snapshot().waiting);
  // A wheel turn is enough to end the wait, since the mouse table counts it as a press.
  EXPECT_FALSE(mouse(hk::kWmMouseWheel));
  EXPECT_TRUE(logs.contains("corvane_lib::host::ending", log::Level::info,
                            "someone at the computer wants to use it, not waiting for the controller to reconnect"));
  EXPECT_FALSE(ending->snapshot().waiting);
  EXPECT_EQ(desktops.lock_calls(), 1);
  EXPECT_EQ(privacy_ends.load(), 1);
}

TEST_F(PrivacyBlockTest, FollowsTheLockScreenWithFreshHooks) {
  start();
  EXPECT_EQ(hooks.installs(), 2);
  ASSERT_TRUE(desktops.lock_workstation());
  round();
  EXPECT_EQ(desktops.desktop_of(block.get_id()), platform::desk::kWinlogonDesktop);
  // Two installs at the start plus two after the switch make 4, while one installed hook of each
  // kind shows that the old pair was removed.
  EXPECT_EQ(hooks.installs(), 4);
  EXPECT_EQ(hooks.installed(hk::kWhKeyboardLl), 1);
  EXPECT_EQ(hooks.installed(hk::kWhMouseLl), 1);
  EXPECT_FALSE(key(hk::kWmKeyDown));  // blocked there too
  round();  // no further switch while the desktop stays
  EXPECT_EQ(hooks.installs(), 4);
  stop();
  EXPECT_EQ(desktops.open_handles(), 0);  // the thread's desktop closed with it
}

TEST_F(PrivacyBlockTest, AnInputDesktopThatCannotBeOpenedLeavesTheHooksAlone) {
  start();
  desktops.set_input_desktop(std::u16string(platform::desk::kWinlogonDesktop));
  // The fault hits one call. The round that meets it can't name the input desktop and keeps its
  // two hooks; the following round succeeds and installs two more, which makes 4.
  desktops.faults().fail("OpenInputDesktop", 0x80070005);
  round();
  EXPECT_EQ(hooks.installs(), 2);
  round();  // the next round tries again
  EXPECT_EQ(hooks.installs(), 4);
}

TEST_F(PrivacyBlockTest, AHookThatCannotBeInstalledIsLoggedAndNotRetriedUntilTheDesktopChanges) {
  // The keyboard hook is installed first, so it takes this single fault and the mouse hook still
  // succeeds.
  hooks.faults().fail("SetWindowsHookExW", 0x80070005);
  start();
  EXPECT_TRUE(logs.contains("corvane_lib::host::virtual_display::block", log::Level::warn,
                            "can't block the local input (13): SetWindowsHookExW: Access is denied."));
  EXPECT_EQ(hooks.installed(hk::kWhKeyboardLl), 0);
  EXPECT_EQ(hooks.installed(hk::kWhMouseLl), 1);
  EXPECT_TRUE(key(hk::kWmKeyDown));  // nothing blocks the keyboard now
  // The desktop is unchanged, so the attempt still counts as made and the keyboard hook stays
  // missing.
  round();
  EXPECT_EQ(hooks.installed(hk::kWhKeyboardLl), 0);
  desktops.set_input_desktop(std::u16string(platform::desk::kWinlogonDesktop));
  // The switch removes the mouse hook and clears the attempt, so both hooks are installed afresh.
  round();
  EXPECT_EQ(hooks.installed(hk::kWhKeyboardLl), 1);
  EXPECT_EQ(hooks.installed(hk::kWhMouseLl), 1);
}

TEST_F(PrivacyBlockTest, StoppingRemovesBothHooksWithoutWaitingForTheRound) {
  start();
  stop();  // the clock never moves: the thread message ends the wait
  EXPECT_EQ(hooks.installed(hk::kWhKeyboardLl), 0);
  EXPECT_EQ(hooks.installed(hk::kWhMouseLl), 0);
  // With both hooks gone, even a local key press reaches the desktop.
  EXPECT_TRUE(hooks.keyboard(hk::kWmKeyDown, {}).get());
}

TEST_F(PrivacyBlockTest, AStopThatCameFirstEndsTheThreadBeforeAnyHook) {
  control.stop = true;
  // Runs on the test's own thread, which works because the stop flag is already set and the call
  // returns before its loop.
  run_privacy_input_block(control, *ending);
  EXPECT_EQ(hooks.installs(), 0);
  // The id is stored before the stop flag is checked, so it is set even on this early return.
  EXPECT_NE(control.thread_id.load(), 0u);
}

}  // namespace
}  // namespace corvane::host
