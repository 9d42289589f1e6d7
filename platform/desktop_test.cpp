#include "platform/desktop.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/sim/desktop_sim.h"

namespace corvane::platform::desk {
namespace {

using namespace std::chrono_literals;

TEST(SimDesktops, TheLockScreenShowsAfterItsDelay) {
  ManualClock clock;
  sim::SimDesktops desktops(clock);
  desktops.set_lock_delay(300ms);
  ASSERT_TRUE(desktops.lock_workstation());
  EXPECT_EQ(desktops.input_desktop(), kDefaultDesktop);
  clock.advance(299ms);
  EXPECT_EQ(desktops.input_desktop(), kDefaultDesktop);
  clock.advance(1ms);
  EXPECT_EQ(desktops.input_desktop(), kWinlogonDesktop);
  // An opened handle names the desktop that was the input one then.
  auto handle = desktops.open_input_desktop();
  ASSERT_TRUE(handle);
  desktops.set_input_desktop(std::u16string(kDefaultDesktop));  // unlocked
  EXPECT_EQ(desktops.object_name(*handle, 256), std::u16string(kWinlogonDesktop));
  EXPECT_TRUE(desktops.close_desktop(*handle));
  EXPECT_FALSE(desktops.close_desktop(*handle));
}

TEST(SimDesktops, ALockScreenThatNeverShows) {
  ManualClock clock;
  sim::SimDesktops desktops(clock);
  desktops.set_lock_delay(std::nullopt);
  ASSERT_TRUE(desktops.lock_workstation());
  clock.advance(1h);
  EXPECT_EQ(desktops.input_desktop(), kDefaultDesktop);
  EXPECT_EQ(desktops.lock_calls(), 1);
}

TEST(LinuxDesktops, OneDesktopAndALockScreenOnlyWhereLogindRuns) {
  auto& desktops = platform::desk::desktops();
  auto input = desktops.open_input_desktop();
  ASSERT_TRUE(input);
  EXPECT_EQ(desktops.object_name(*input, 256), std::u16string(kDefaultDesktop));
  EXPECT_EQ(desktops.object_name(desktops.thread_desktop(), 256), std::u16string(kDefaultDesktop));
  EXPECT_TRUE(desktops.close_desktop(*input));
  // Where a system bus runs, logind may well lock the screen of whoever runs
  // the tests: the lock itself is tested against a fake logind.
  if (std::filesystem::exists("/run/dbus/system_bus_socket") || std::getenv("DBUS_SYSTEM_BUS_ADDRESS") != nullptr) {
    GTEST_SKIP() << "a system bus runs here";
  }
  auto locked = desktops.lock_workstation();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().chain(), "LockWorkStation: can't reach logind's bus: No such file or directory");
}

}  // namespace
}  // namespace corvane::platform::desk
