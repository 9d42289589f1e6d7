// The all-users road with the real executable under the simulated service
// manager: --install starts the service, the service starts the agent in the
// console's session, a tray of that session gets the agent's status and
// quits once the service stopped, and --uninstall takes everything down.
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/session.h"
#include "platform/sim/service_manager_sim.h"
#include "src/config/test_support.h"
#include "src/shell/program_runs_test_support.h"
#include "src/winsvc/ipc_messages.h"
#include "src/winsvc/service.h"
#include "tests/support/eventually.h"
#include "tests/support/source_paths.h"

namespace corvane::winsvc {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using corvane::testing::eventually;

// The processes whose image is `program`.
std::vector<int> processes_of(const fs::path& program) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    auto exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe == program) found.push_back(std::stoi(entry.path().filename().string()));
  }
  return found;
}

class AllUsersRoadSlow : public ::testing::Test {
 protected:
  AllUsersRoadSlow() {
    for (auto sub : {"bin", "home", "run", "tmp", "machine"}) fs::create_directories(dir_.path / sub);
    fs::permissions(dir_.path / "run", fs::perms::owner_all);
    fs::permissions(dir_.path / "machine", fs::perms(0755));
    program_ = dir_.path / "bin" / "corvane";
    fs::copy_file(corvane::testing::binary_dir() / "src" / "corvane", program_);
    sessions_ = dir_.path / "sessions";
    env_ = {"HOME=" + (dir_.path / "home").string(),
            "XDG_RUNTIME_DIR=" + (dir_.path / "run").string(),
            "XDG_CONFIG_HOME=" + (dir_.path / "home").string(),
            "TMPDIR=" + (dir_.path / "tmp").string(),
            "PATH=/usr/bin:/bin",
            "CORVANE_LOG=info",
            "CORVANE_UI_DIR=" + (dir_.path / "no-ui").string(),
            "CORVANE_MACHINE_DIR=" + (dir_.path / "machine").string(),
            "CORVANE_SIM_SESSIONS=" + sessions_.string(),
            // A relay nobody answers on: the host keeps trying, offline.
            "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1",
            "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"};
    auto run_env = env_;
    run_env.push_back("CORVANE_SIM_SCM=" + (dir_.path / "scm.sock").string());
    runs_.emplace(program_, dir_.path, std::move(run_env));
  }
  ~AllUsersRoadSlow() override {
    simulator_.reset();
    for (int pid : processes_of(program_)) ::kill(pid, SIGKILL);
  }

  using Run = corvane::testing::ProgramRuns::Run;
  Run start(const std::vector<std::string>& args) { return runs_->start(args); }
  static int finish(Run& run) { return corvane::testing::ProgramRuns::finish(run); }
  fs::path pipe() const { return dir_.path / "machine" / "quorbent-host-1"; }

  config::testing::TempDir dir_;
  fs::path program_, sessions_;
  std::vector<std::string> env_;
  std::unique_ptr<platform::scm::sim::ScmSimulator> simulator_;
  std::optional<corvane::testing::ProgramRuns> runs_;
};

TEST_F(AllUsersRoadSlow, InstallRunsTheAgentForTheTrayAndUninstallTakesItAllDown) {
  if (::geteuid() != 0) GTEST_SKIP() << "the tray talks only to a pipe that root serves";
  // The console belongs to session 1, and so does this test with its children.
  ASSERT_TRUE(platform::sim::set_console_session(sessions_, 1));
  auto sessions = platform::sim::make_session_provider(sessions_);
  ASSERT_TRUE(sessions->assign_session(static_cast<int>(::getpid()), 1));
  auto service_env = env_;
  service_env.push_back("CORVANE_LOG=info");
  auto started = platform::scm::sim::ScmSimulator::start(dir_.path / "scm.sock", service_env);
  ASSERT_TRUE(started) << started.error().chain();
  simulator_ = std::move(*started);

  auto install = start({"--install"});
  ASSERT_EQ(finish(install), 0) << install.text();
  EXPECT_THAT(install.text(), HasSubstr("the Corvane service is installed and running (" + program_.string() + ", autostart on)"));
  auto record = simulator_->service(std::string(kServiceName));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->config.binary_path, "\"" + program_.string() + "\" --service");
  EXPECT_EQ(record->config.account, "LocalSystem");
  EXPECT_EQ(record->failure_actions.restart_delays_ms, (std::vector<std::uint32_t>{5000, 5000, 5000}));

  // The service reports running and starts the agent, whose pipe serves.
  ASSERT_TRUE(eventually([&] { return simulator_->service(std::string(kServiceName))->status.state ==
                                      platform::scm::State::Running; },
                         std::chrono::seconds(60)));
  ASSERT_TRUE(eventually([&] { return fs::exists(pipe()); }, std::chrono::seconds(60)));

  // A second --install while it runs only updates it.
  auto again = start({"--install"});
  ASSERT_EQ(finish(again), 0) << again.text();
  EXPECT_EQ(simulator_->service(std::string(kServiceName))->starts, 1);

  // The user's tray connects and gets the agent's status; it quits once the
  // service has stopped.
  auto tray = start({"--background"});
  ASSERT_TRUE(eventually([&] { return processes_of(program_).size() >= 3; }, std::chrono::seconds(60)));
  auto manager = simulator_->client();
  auto service = manager->open(kServiceName);
  ASSERT_TRUE(service);
  // Give the tray its status before the stop: the agent's pipe shows a tray.
  ASSERT_TRUE(eventually([&] {
    std::ifstream in("/proc/net/unix");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t n = 0;
    for (auto at = all.find(pipe().string()); at != std::string::npos; at = all.find(pipe().string(), at + 1)) ++n;
    return n >= 2;  // the listener and one connection
  }, std::chrono::seconds(60))) << tray.text();
  ASSERT_TRUE((*service)->control_stop());
  EXPECT_EQ(finish(tray), 0) << tray.text();
  EXPECT_THAT(tray.text(), HasSubstr("the Corvane service stopped state=Stopped"));
  ASSERT_TRUE(eventually([&] { return simulator_->service(std::string(kServiceName))->pid == 0; },
                         std::chrono::seconds(60)));

  // Uninstall removes the service; nothing of the program runs afterwards.
  ASSERT_TRUE((*service)->start());
  ASSERT_TRUE(eventually([&] { return fs::exists(pipe()); }, std::chrono::seconds(60)));
  auto uninstall = start({"--uninstall"});
  ASSERT_EQ(finish(uninstall), 0) << uninstall.text();
  EXPECT_THAT(uninstall.text(), HasSubstr("the Corvane service is removed"));
  EXPECT_FALSE(simulator_->service(std::string(kServiceName)));
  EXPECT_TRUE(processes_of(program_).empty());
  EXPECT_FALSE(fs::exists(pipe()));
}

}  // namespace
}  // namespace corvane::winsvc
