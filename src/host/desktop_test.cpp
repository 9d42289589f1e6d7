/*
 * Runs the desktop-following code against simulated desktops and checks where a thread ends up and
 * how many handles stay open. The kept handle and the cached name are thread-local, so the
 * switching cases each use a new thread; joining it runs the slot's destructor, which lets a test
 * count handles both during and after the thread's life.
 */
#include "src/host/desktop.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "platform/sim/desktop_sim.h"

namespace corvane::host {
namespace {

namespace desk = platform::desk;

struct DesktopTest : ::testing::Test {
  ManualClock clock;
  // Declared before `scope`, which refers to it and so must be destroyed first.
  platform::sim::SimDesktops desktops{clock};
  desk::testing::ScopedDesktops scope{desktops};
  log::Capture logs;

  // Runs `body` on a thread of its own (each starts on "Default") and joins it.
  template <class F>
  void on_thread(F body) {
    std::thread t(body);
    t.join();
  }
};

TEST_F(DesktopTest, AThreadAlreadyOnTheInputDesktopStaysWithoutKeepingAHandle) {
  on_thread([&] {
    EXPECT_TRUE(switch_to_input_desktop());
    // The names match, so the handle opened for the comparison is closed again and no switch is
    // made.
    EXPECT_TRUE(desktops.switches().empty());
    EXPECT_EQ(desktops.open_handles(), 0);
  });
}

TEST_F(DesktopTest, AThreadMovesToTheInputDesktopAndKeepsOnlyItsNewestHandle) {
  on_thread([&] {
    desktops.set_input_desktop(std::u16string(desk::kWinlogonDesktop));
    EXPECT_TRUE(switch_to_input_desktop());
    EXPECT_EQ(desktops.desktop_of(std::this_thread::get_id()), desk::kWinlogonDesktop);
    EXPECT_EQ(desktops.open_handles(), 1);
    EXPECT_TRUE(logs.contains("corvane_lib::host::desktop", log::Level::debug, "switched to the input desktop Winlogon"));

    desktops.set_input_desktop(std::u16string(desk::kDefaultDesktop));
    EXPECT_TRUE(switch_to_input_desktop());
    EXPECT_EQ(desktops.desktop_of(std::this_thread::get_id()), desk::kDefaultDesktop);
    EXPECT_EQ(desktops.open_handles(), 1);  // the earlier one closed
  });
  EXPECT_EQ(desktops.open_handles(), 0);  // closed when its thread ended
}

TEST_F(DesktopTest, AThreadWhoseDesktopHasNoNameMovesAnyway) {
  desktops.faults().fail("GetThreadDesktop", 0x80070005);
  on_thread([&] {
    // With no name of its own to compare, the thread can't tell that it is already there, so it
    // switches.
    EXPECT_TRUE(switch_to_input_desktop());
    EXPECT_EQ(desktops.switches().size(), 1u);
  });
}

TEST_F(DesktopTest, FailuresLeaveTheThreadWhereItWasAndNoHandleOpen) {
  struct Case {
    std::string call;
    bool logged;
  };
  // The first call fails before anything is opened or logged, the second after both the handle and
  // its name were obtained.
  for (const auto& c : {Case{"OpenInputDesktop", false}, Case{"SetThreadDesktop", true}}) {
    logs.clear();
    desktops.set_input_desktop(std::u16string(desk::kWinlogonDesktop));
    desktops.faults().fail(c.call, 0x80070005);
    on_thread([&] {
      EXPECT_FALSE(switch_to_input_desktop()) << c.call;
      EXPECT_EQ(desktops.desktop_of(std::this_thread::get_id()), desk::kDefaultDesktop);
      // Checked while the thread still runs, so the function itself must have closed the handle,
      // not the slot's destructor.
      EXPECT_EQ(desktops.open_handles(), 0);
    });
    EXPECT_EQ(logs.contains("corvane_lib::host::desktop", log::Level::debug,
                            "can't switch to the input desktop Winlogon: SetThreadDesktop: Access is denied."),
              c.logged);
  }
}

TEST(DesktopNames, TheLockScreenIsWinlogonInAnyAsciiCase) {
  EXPECT_TRUE(is_winlogon_desktop(u"Winlogon"));
  EXPECT_TRUE(is_winlogon_desktop(u"WINLOGON"));
  EXPECT_FALSE(is_winlogon_desktop(u"Default"));
  // The whole name must match, not just its start.
  EXPECT_FALSE(is_winlogon_desktop(u"Winlogon2"));
  EXPECT_FALSE(is_winlogon_desktop(u""));
}

TEST_F(DesktopTest, ANameLongerThanTheBufferCannotBeRead) {
  // 256 bytes hold 128 UTF-16 units: 128 letters plus the zero need 258 bytes, while 127 plus the
  // zero fit exactly.
  desktops.set_input_desktop(std::u16string(kDesktopNameBytes / 2, u'x'));  // no room for the zero
  EXPECT_FALSE(input_desktop_name());
  desktops.set_input_desktop(std::u16string(kDesktopNameBytes / 2 - 1, u'x'));
  EXPECT_TRUE(input_desktop_name());
  // The failed read must have closed its handle too.
  EXPECT_EQ(desktops.open_handles(), 0);
}

}  // namespace
}  // namespace corvane::host
