#include "src/winsvc/user.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/log.h"
#include "base/utf16.h"
#include "platform/dialog.h"
#include "src/config/test_fixture.h"
#include "src/winsvc/modes.h"

namespace corvane::winsvc {
namespace {

using ::testing::HasSubstr;

class UserInstallTest : public config::testing::ConfigTest {
 protected:
  UserInstallTest() : registry_(dir_.path / "registry") { config::testing::write_file(program(), "program"); }
  std::filesystem::path program() const { return dir_.path / "corvane.exe"; }
  std::optional<std::string> run_value() const {
    auto v = platform::registry(platform::RegistryRoot::CurrentUser).query_value(kRunKey, kRunValue);
    if (!v) return std::nullopt;
    return utf16_to_utf8(*platform::registry_string_of(*v));
  }
  platform::testing::ScopedRegistry registry_;
};

TEST_F(UserInstallTest, InstallRecordsTheProgramAndAppliesAutostartAndUninstallUndoesIt) {
  ASSERT_TRUE(install_user());
  ASSERT_TRUE(install_user());  // twice is fine
  auto record = read_user_install_record();
  ASSERT_TRUE(record && *record);
  EXPECT_TRUE(same_exe_path(**record, program()));
  EXPECT_EQ(run_value(), "\"" + program().string() + "\" --background");
  EXPECT_TRUE(exists());  // config.toml beside the program

  ASSERT_TRUE(remove_user_install());
  EXPECT_FALSE(*read_user_install_record());
  EXPECT_FALSE(run_value());
  // Autostart off without a Run value is no error.
  EXPECT_TRUE(set_user_autostart(false));
}

TEST_F(UserInstallTest, AnotherCopysRecordStays) {
  const auto other = dir_.path / "other.exe";
  config::testing::write_file(other, "other");
  auto& reg = platform::registry(platform::RegistryRoot::CurrentUser);
  ASSERT_TRUE(reg.create_key(kUserInstallKey));
  ASSERT_TRUE(reg.set_value(kUserInstallKey, kUserInstallValue, platform::registry_string(utf8_to_utf16(other.string()))));
  ASSERT_TRUE(remove_user_install());
  EXPECT_TRUE(*read_user_install_record());
  // A record whose program is gone is removed.
  std::filesystem::remove(other);
  ASSERT_TRUE(remove_user_install());
  EXPECT_FALSE(*read_user_install_record());
}

TEST_F(UserInstallTest, StepAsideTurnsAutostartOffAndAsksInTheUiLanguage) {
  ASSERT_TRUE(set_user_autostart(true));
  platform::testing::ScopedMessageBoxes boxes(platform::BoxAnswer::Yes);
  log::Capture capture;
  show_step_aside_message();
  EXPECT_FALSE(run_value());
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].caption, "Vantorel");
  EXPECT_THAT(boxes.shown()[0].text, HasSubstr("Uninstall the copy installed just for you now?"));
  EXPECT_TRUE(capture.contains("corvane_lib::winsvc::user", log::Level::warn, "the uninstaller is missing"));
}

TEST(SameExePath, ComparesCanonicalPathsIgnoringAsciiCase) {
  config::testing::TempDir dir;
  config::testing::write_file(dir.path / "Prog", "x");
  std::filesystem::create_symlink(dir.path / "Prog", dir.path / "link");
  EXPECT_TRUE(same_exe_path(dir.path / "Prog", dir.path / "link"));
  EXPECT_TRUE(same_exe_path(dir.path / "Prog", dir.path / "." / "Prog"));
  EXPECT_FALSE(same_exe_path(dir.path / "Prog", dir.path / "missing"));
}

TEST(Modes, OnlyExactNamesAreModes) {
  for (std::string arg : {"--background", "--Install", "-install", "--install-user=1", ""}) {
    std::vector<std::string> args{arg};
    EXPECT_FALSE(run_command_line_mode(args).handled) << arg;
  }
  EXPECT_FALSE(run_command_line_mode({}).handled);
  ServiceModes service;
  std::vector<std::string> seen;
  service.install = [&](std::span<const std::string> rest) -> Result<int> {
    seen.assign(rest.begin(), rest.end());
    return 0;
  };
  std::vector<std::string> args{"--install", "extra"};
  const auto outcome = run_command_line_mode(args, service);
  EXPECT_TRUE(outcome.handled);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(seen, std::vector<std::string>{"extra"});
  service.install = [](std::span<const std::string>) -> Result<int> { return fail("StartService"); };
  EXPECT_EQ(run_command_line_mode(args, service).exit_code, 1);
  log::init_from_env();
}

}  // namespace
}  // namespace corvane::winsvc
