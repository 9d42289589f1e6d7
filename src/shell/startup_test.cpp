// The program started as a person would: in a sandbox of its own (home,
// runtime and temporary folders), without a display, so windows stay
// records of the shell.

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/instance.h"
#include "src/config/test_support.h"
#include "src/shell/program_runs_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/source_paths.h"

namespace corvane::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class StartUpSlow : public ::testing::Test {
 protected:
  StartUpSlow() {
    for (auto sub : {"bin", "home", "run", "tmp", "machine"}) std::filesystem::create_directories(dir_.path / sub);
    std::filesystem::permissions(dir_.path / "run", std::filesystem::perms::owner_all);
    std::filesystem::copy_file(corvane::testing::binary_dir() / "src" / "corvane", program_);
  }

  using Run = testing::ProgramRuns::Run;
  Run start(const std::vector<std::string>& args) { return runs_.start(args); }
  static int finish(Run& run) { return testing::ProgramRuns::finish(run); }
  std::filesystem::path runtime() const { return dir_.path / "run" / "corvane"; }

  config::testing::TempDir dir_;
  // The program keeps config.toml beside itself: a copy of its own.
  std::filesystem::path program_ = dir_.path / "bin" / "corvane";
  testing::ProgramRuns runs_{program_, dir_.path,
                             {"HOME=" + (dir_.path / "home").string(), "XDG_RUNTIME_DIR=" + (dir_.path / "run").string(),
                              "TMPDIR=" + (dir_.path / "tmp").string(), "PATH=/usr/bin:/bin", "CORVANE_LOG=info",
                              "CORVANE_UI_DIR=" + (dir_.path / "no-ui").string(),
                              // A machine of its own: whatever this one has installed for all users.
                              "CORVANE_MACHINE_DIR=" + (dir_.path / "machine").string(),
                              "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1",
                              "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"}};
};

TEST_F(StartUpSlow, WithoutInstallationTheInstallTextShowsAndTheStartEnds) {
  auto run = start({});
  EXPECT_EQ(finish(run), 0);
  EXPECT_THAT(run.text(), HasSubstr("Vantorel needs to be installed: please run the Vantorel installer."));
  EXPECT_FALSE(std::filesystem::exists(runtime() / "instance.lock"));
}

TEST_F(StartUpSlow, InstalledForTheUserASecondStartActivatesTheFirstAndQuitEndsIt) {
  auto install = start({"--install-user"});
  ASSERT_EQ(finish(install), 0) << install.text();
  EXPECT_THAT(install.text(), HasSubstr("Corvane is installed for this user (" + program_.string() + ", autostart on)"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path / "bin" / "config.toml"));

  // A leftover web-view folder of an earlier run goes at start.
  std::filesystem::create_directories(dir_.path / "tmp" / "corvane-webview-00000000000000ab");
  auto first = start({});
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(runtime() / "instance.sock"); },
                                  std::chrono::seconds(60)))
      << first.text();
  EXPECT_FALSE(std::filesystem::exists(dir_.path / "tmp" / "corvane-webview-00000000000000ab"));

  auto second = start({});
  EXPECT_EQ(finish(second), 0);
  EXPECT_THAT(second.text(), Not(HasSubstr("needs to be installed")));
  ASSERT_TRUE(testing::eventually([&] { return first.text().find("asked for the main window") != std::string::npos; },
                                  std::chrono::seconds(30)))
      << first.text();

  ASSERT_TRUE(platform::send_instance_signal(runtime(), platform::InstanceSignal::Quit));
  EXPECT_EQ(finish(first), 0) << first.text();
  EXPECT_THAT(first.text(), HasSubstr("the installer asked Corvane to quit"));
}

TEST_F(StartUpSlow, ModesMatchExactly) {
  auto service = start({"--service"});
  EXPECT_EQ(finish(service), 1);
  EXPECT_THAT(service.text(), HasSubstr("--service is only for the service manager ("));
  auto vdd = start({"--install-vdd"});
  EXPECT_EQ(finish(vdd), 1);
  EXPECT_THAT(vdd.text(), HasSubstr("--install-vdd failed: "));
  // Another letter case is no mode: the tray/UI start, not installed here.
  auto other = start({"--Install"});
  EXPECT_EQ(finish(other), 0);
  EXPECT_THAT(other.text(), HasSubstr("needs to be installed"));
}

}  // namespace
}  // namespace corvane::shell
