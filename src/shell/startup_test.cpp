// The program started as a person would: in a sandbox of its own (home,
// runtime and temporary folders), without a display, so windows stay
// records of the shell.
#include <fcntl.h>
#include <signal.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/instance.h"
#include "platform/process.h"
#include "src/config/test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/source_paths.h"

namespace corvane::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class StartUpSlow : public ::testing::Test {
 protected:
  StartUpSlow() {
    for (auto sub : {"bin", "home", "run", "tmp"}) std::filesystem::create_directories(dir_.path / sub);
    std::filesystem::permissions(dir_.path / "run", std::filesystem::perms::owner_all);
    // The program keeps config.toml beside itself: a copy of its own.
    program_ = dir_.path / "bin" / "corvane";
    std::filesystem::copy_file(corvane::testing::binary_dir() / "src" / "corvane", program_);
  }

  struct Run {
    std::shared_ptr<platform::ChildProcess> child;
    std::filesystem::path log;
    std::string text() const { return config::testing::read_file(log); }
  };

  Run start(std::vector<std::string> args) {
    const auto log = dir_.path / ("log" + std::to_string(runs_++));
    platform::UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    platform::SpawnRequest request;
    request.argv = {program_.string()};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.env = {"HOME=" + (dir_.path / "home").string(), "XDG_RUNTIME_DIR=" + (dir_.path / "run").string(),
                   "TMPDIR=" + (dir_.path / "tmp").string(), "PATH=/usr/bin:/bin", "CORVANE_LOG=info",
                   "CORVANE_UI_DIR=" + (dir_.path / "no-ui").string(),
                   "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1",
                   "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"};
    request.stderr_fd = out.get();
    request.stdout_fd = out.get();
    auto child = platform::spawn_process(request);
    EXPECT_TRUE(child) << (child ? "" : child.error().chain());
    return Run{child ? *child : nullptr, log};
  }
  int finish(Run& run, std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (!run.child->wait_for_exit(limit)) {
      run.child->signal(SIGKILL);
      ADD_FAILURE() << "the program didn't end:\n" << run.text();
    }
    return run.child->wait().value_or(-1);
  }
  std::filesystem::path runtime() const { return dir_.path / "run" / "corvane"; }

  config::testing::TempDir dir_;
  std::filesystem::path program_;
  int runs_ = 0;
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
