// The lock-on-end and prevent-sleep setters against a temporary config.toml:
// what the file holds afterwards (read back by Python's tomllib), the value
// in force, the log line and what the host status shows, for a missing file,
// a broken one, frozen writes and a process without a configuration file.
#include "src/host/settings.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "src/config/test_fixture.h"

namespace corvane::host {
namespace {

using config::testing::ConfigTest;

constexpr const char* kPrintSettings =
    "import sys, tomllib\n"
    "d = tomllib.load(open(sys.argv[1], \"rb\"))\n"
    "print(d.get(\"lock_on_end\"), d.get(\"prevent_sleep\"))\n";

class HostSettingsTest : public ConfigTest {
 protected:
  HostSettingsTest() { testing::reset_host_settings(); }
  ~HostSettingsTest() override { testing::reset_host_settings(); }

  std::string file_settings() const { return config::testing::run_python_on(kPrintSettings, file()); }

  link::host::HostStatusCell status{link::host::HostStatus{}};
  log::Capture capture;
};

constexpr std::string_view kHostLog = "corvane_lib::host";

TEST_F(HostSettingsTest, AMissingFileIsMadeFromTheDefaultsWithTheNewValue) {
  ASSERT_FALSE(exists());
  set_prevent_sleep(status, false);
  EXPECT_EQ(file_settings(), "None False\n");
  EXPECT_TRUE(capture.contains(kHostLog, log::Level::info, "preventing automatic sleep: changed on=false"));
  EXPECT_EQ(status.get()->prevent_sleep, false);
  EXPECT_FALSE(prevent_sleep());

  set_lock_on_end(status, true);
  EXPECT_EQ(file_settings(), "True False\n");
  EXPECT_TRUE(lock_on_end());
  EXPECT_EQ(status.get()->lock_on_end, true);
  EXPECT_TRUE(capture.contains(kHostLog, log::Level::info,
                               "locking the screen when the remote control ends: changed on=true"));
}

TEST_F(HostSettingsTest, ABrokenFileKeepsTheOldValueAndShowsItAgain) {
  write("lock_on_end = false\n");
  EXPECT_FALSE(lock_on_end());
  write("lock_on_end = [broken\n");
  const auto before = status.version();
  set_lock_on_end(status, true);
  EXPECT_TRUE(capture.contains(kHostLog, log::Level::warn,
                               "can't change locking the screen when the remote control ends: "));
  EXPECT_FALSE(capture.contains(kHostLog, log::Level::info, "changed"));
  EXPECT_FALSE(lock_on_end());
  EXPECT_EQ(status.get()->lock_on_end, false);
  EXPECT_GT(status.version(), before);
  EXPECT_EQ(text(), "lock_on_end = [broken\n");
}

TEST_F(HostSettingsTest, WithoutAConfigurationFileTheChangeIsAWarningNotAChange) {
  system_.program_path(std::nullopt);
  set_prevent_sleep(status, true);
  EXPECT_TRUE(capture.contains(kHostLog, log::Level::warn, "can't change preventing automatic sleep: "));
  EXPECT_FALSE(capture.contains(kHostLog, log::Level::info, "preventing automatic sleep: changed"));
  EXPECT_FALSE(prevent_sleep());
  EXPECT_EQ(status.get()->prevent_sleep, false);
}

TEST_F(HostSettingsTest, FrozenWritesChangeTheValueWithoutTouchingTheFile) {
  write("lock_on_end = false\n");
  config::stop_config_writes();
  set_lock_on_end(status, true);
  EXPECT_TRUE(lock_on_end());
  EXPECT_TRUE(capture.contains(kHostLog, log::Level::info, "changed on=true"));
  EXPECT_FALSE(capture.contains(kHostLog, log::Level::warn, ""));
  EXPECT_EQ(text(), "lock_on_end = false\n");
}

TEST_F(HostSettingsTest, TheFirstSetterCallLoadsBeforeItStores) {
  write("lock_on_end = true\n");
  set_lock_on_end(status, false);
  EXPECT_FALSE(lock_on_end());
  EXPECT_EQ(file_settings(), "False None\n");
}

TEST_F(HostSettingsTest, TheSameValueAgainStillSavesLogsAndWakesTheWatchers) {
  set_lock_on_end(status, true);
  const auto before = status.version();
  std::filesystem::remove(file());
  set_lock_on_end(status, true);
  EXPECT_GT(status.version(), before);
  EXPECT_EQ(capture.count(kHostLog, log::Level::info, "locking the screen when the remote control ends: changed"), 2u);
  EXPECT_EQ(file_settings(), "True None\n");
}

}  // namespace
}  // namespace corvane::host
