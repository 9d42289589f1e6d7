// A user's tray among other users, with the real executable: root's
// installer modes make it quit wherever the user keeps its runtime folder,
// and a folder of its name that another user made first stops its start
// with words instead of in silence.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/instance.h"
#include "platform/process.h"
#include "platform/sim/service_manager_sim.h"
#include "src/config/test_support.h"
#include "src/shell/program_runs_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/source_paths.h"
#include "tests/support/test_user.h"

namespace corvane::winsvc {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using corvane::testing::eventually;

class UserTraySlow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto user = corvane::testing::TestUser::make();
    if (!user) GTEST_SKIP() << user.error();
    user_ = std::move(*user);
    auto account = platform::lookup_user(user_->uid());
    ASSERT_TRUE(account) << account.error().chain();
    // The user's copy of the program keeps config.toml beside it.
    fs::permissions(dir_.path, fs::perms(0755));
    for (auto sub : {"bin", "machine", "root-home"}) fs::create_directories(dir_.path / sub);
    fs::permissions(dir_.path / "machine", fs::perms(0755));
    ASSERT_EQ(::chown((dir_.path / "bin").c_str(), user_->uid(), user_->gid()), 0);
    program_ = dir_.path / "bin" / "corvane";
    fs::copy_file(corvane::testing::binary_dir() / "src" / "corvane", program_);
    for (auto sub : {"run", "tmp"}) {
      fs::create_directories(user_->home() / sub);
      ASSERT_EQ(::chown((user_->home() / sub).c_str(), user_->uid(), user_->gid()), 0);
      fs::permissions(user_->home() / sub, fs::perms::owner_all);
    }
    // No service is installed: the installer modes only end the trays.
    auto simulator = platform::scm::sim::ScmSimulator::start(dir_.path / "scm.sock");
    ASSERT_TRUE(simulator) << simulator.error().chain();
    simulator_ = std::move(*simulator);
    fs::permissions(dir_.path / "scm.sock", fs::perms(0666));

    const std::vector<std::string> common = {
        "PATH=/usr/bin:/bin", "CORVANE_LOG=info", "CORVANE_UI_DIR=" + (dir_.path / "no-ui").string(),
        "CORVANE_MACHINE_DIR=" + (dir_.path / "machine").string(),
        "CORVANE_SIM_SCM=" + (dir_.path / "scm.sock").string(),
        "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1",
        "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"};
    auto user_env = common;
    user_env.push_back("HOME=" + user_->home().string());
    user_env.push_back("TMPDIR=" + (user_->home() / "tmp").string());
    as_user_.emplace(program_, dir_.path, user_env, *account);
    auto root_env = common;
    root_env.push_back("HOME=" + (dir_.path / "root-home").string());
    root_env.push_back("XDG_RUNTIME_DIR=" + (dir_.path / "root-home").string());
    as_root_.emplace(program_, dir_.path / "root-home", root_env);

    auto install = as_user_->start({"--install-user"});
    ASSERT_EQ(finish(install), 0) << install.text();
  }
  void TearDown() override {
    std::error_code ignored;
    if (user_) fs::remove_all(squatted(), ignored);
  }

  static int finish(corvane::testing::ProgramRuns::Run& run) { return corvane::testing::ProgramRuns::finish(run); }
  // The runtime folder's name when the user's session has no XDG_RUNTIME_DIR.
  fs::path squatted() const { return fmt::format("/tmp/corvane-{}", user_->uid()); }

  config::testing::TempDir dir_;
  std::unique_ptr<corvane::testing::TestUser> user_;
  fs::path program_;
  std::unique_ptr<platform::scm::sim::ScmSimulator> simulator_;
  std::optional<corvane::testing::ProgramRuns> as_user_, as_root_;
};

TEST_F(UserTraySlow, RootsStopAndUninstallEndAUsersTrayWhereverItsRuntimeFolderIs) {
  for (const std::string mode : {"--stop", "--uninstall"}) {
    SCOPED_TRACE(mode);
    const fs::path runtime = user_->home() / "run";
    auto tray = as_user_->start({"--background"}, {"XDG_RUNTIME_DIR=" + runtime.string()});
    ASSERT_TRUE(eventually([&] { return fs::exists(runtime / "corvane" / "instance.sock"); }, std::chrono::seconds(60)))
        << tray.text();
    auto stop = as_root_->start({mode});
    EXPECT_EQ(finish(stop), 0) << stop.text();
    EXPECT_THAT(stop.text(), Not(HasSubstr("still running")));
    EXPECT_EQ(finish(tray), 0) << tray.text();
    EXPECT_THAT(tray.text(), HasSubstr("the installer asked Corvane to quit"));
  }
}

TEST_F(UserTraySlow, AFolderOfTheTraysNameThatAnotherUserMadeStopsItsStartWithAClearError) {
  // Without XDG_RUNTIME_DIR the tray's folder has a name in /tmp, which root
  // (any other user would do) takes first.
  ASSERT_EQ(::mkdir(squatted().c_str(), 0700), 0);
  auto refused = as_user_->start({"--background"});
  EXPECT_EQ(finish(refused), 1) << refused.text();
  EXPECT_THAT(refused.text(), HasSubstr(fmt::format("can't start: {} belongs to another user (uid 0)",
                                                    squatted().string())));

  // Once it's gone, the user's tray makes its own and runs.
  fs::remove_all(squatted());
  auto tray = as_user_->start({"--background"});
  ASSERT_TRUE(eventually([&] { return fs::exists(squatted() / "instance.sock"); }, std::chrono::seconds(60)))
      << tray.text();
  struct stat st {};
  ASSERT_EQ(::stat(squatted().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user_->uid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto sent = platform::send_instance_signal(squatted(), platform::InstanceSignal::Quit);
  ASSERT_TRUE(sent) << sent.error().chain() << "\n" << tray.text();
  EXPECT_EQ(finish(tray), 0) << tray.text();
}

}  // namespace
}  // namespace corvane::winsvc
