// The all-users road with the real executable under the simulated service
// manager: --install starts the service, the service starts the agent in the
// console's session, a tray of that session gets the agent's status, which
// its web UI reads, and quits once the service stopped, and --uninstall
// takes everything down.
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/instance.h"
#include "platform/linux/xvfb_fixture.h"
#include "platform/session.h"
#include "platform/sim/service_manager_sim.h"
#include "src/config/test_support.h"
#include "src/shell/program_runs_test_support.h"
#include "src/shell/webview/built_table_test_support.h"
#include "src/winsvc/ipc_messages.h"
#include "src/winsvc/service.h"
#include "tests/support/eventually.h"
#include "tests/support/source_paths.h"

namespace corvane::winsvc {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using corvane::testing::eventually;

// A stand-in for the browser that shows the tray's web UI: it loads the page
// through the shell as Chromium would (the launch page, the page's ticket,
// the cookie it sets, the page it sends on to with that cookie, the bridge's
// token) and then does what the web UI does for the host's status: asks
// host_state once and follows the "host-changed" events, appending each
// status to the file named first as one line.
constexpr std::string_view kStandInPage = R"PY(
import html, json, re, sys, urllib.parse, urllib.request
out = sys.argv[1]
args = sys.argv[2:]
launch = urllib.parse.unquote(next(a for a in args if a.startswith("--app="))[len("--app=file://"):])
proxy = next(a for a in args if a.startswith("--proxy-server="))[len("--proxy-server="):]
url = html.unescape(re.search(r'url=([^"]+)"', open(launch).read()).group(1))
shell = urllib.request.build_opener(urllib.request.ProxyHandler({"http": proxy}))
hop = shell.open(url)
cookie = hop.headers["Set-Cookie"].split(";")[0]
page = shell.open(urllib.request.Request("http://corvane.localhost" + json.loads(re.search(r'location\.replace\(("[^"]*")\)', hop.read().decode()).group(1)), headers={"Cookie": cookie}))
token = json.loads(re.search(r'const token = ("[^"]*");', page.read().decode()).group(1))
headers = {"X-Corvane-Token": token, "Cookie": cookie}
def note(status):
    with open(out, "a") as f:
        f.write(json.dumps(status, separators=(",", ":")) + "\n")
events = shell.open(urllib.request.Request("http://corvane.localhost/__corvane/events", headers=headers))
ask = urllib.request.Request("http://corvane.localhost/__corvane/invoke", method="POST",
    data=json.dumps({"cmd": "host_state", "args": {}}).encode(),
    headers={**headers, "Content-Type": "application/json", "Origin": "http://corvane.localhost"})
note(json.loads(shell.open(ask).read())["value"])
for line in events:
    event = json.loads(line)
    if event["event"] == "host-changed":
        note(event["payload"])
)PY";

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
  Run start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    return runs_->start(args, extra_env);
  }
  static int finish(Run& run) { return corvane::testing::ProgramRuns::finish(run); }
  fs::path pipe() const { return dir_.path / "machine" / "quorbent-host-1"; }
  // The agent's tray pipe's sockets: its listener and its connections,
  // listed under the name the listener was bound to before it took pipe().
  std::size_t pipe_connections() const {
    std::ifstream in("/proc/net/unix");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto bound = pipe().string() + ".new\n";
    std::size_t n = 0;
    for (auto at = all.find(bound); at != std::string::npos; at = all.find(bound, at + 1)) ++n;
    return n;
  }

  config::testing::TempDir dir_;
  fs::path program_, sessions_;
  std::vector<std::string> env_;
  std::unique_ptr<platform::scm::sim::ScmSimulator> simulator_;
  std::optional<corvane::testing::ProgramRuns> runs_;
};

TEST_F(AllUsersRoadSlow, InstallRunsTheAgentForTheTrayAndUninstallTakesItAllDown) {
  if (::geteuid() != 0) GTEST_SKIP() << "the tray talks only to a pipe that root serves";
  if (!platform::testing::Xvfb::installed()) GTEST_SKIP() << "the tray's web UI needs Xvfb (/usr/bin/Xvfb)";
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
  // The user's tray, with its main window open in a stand-in browser on a
  // display of its own.
  platform::testing::Xvfb display(800, 600);
  ASSERT_TRUE(display.running());
  corvane::testing::BuiltTable ui;
  const auto browser = dir_.path / "browser";
  const auto page_log = dir_.path / "page-statuses";
  config::testing::write_file(dir_.path / "page.py", kStandInPage);
  const auto page_errors = dir_.path / "page-errors";
  config::testing::write_file(browser, fmt::format("#!/bin/sh\nexec /usr/bin/python3 '{}' '{}' \"$@\" 2>>'{}'\n",
                                                   (dir_.path / "page.py").string(), page_log.string(),
                                                   page_errors.string()));
  fs::permissions(browser, fs::perms(0755));
  auto tray = start({}, {"DISPLAY=" + display.display(), "CORVANE_CHROMIUM=" + browser.string(),
                         "CORVANE_UI_DIR=" + ui.dir.path.string()});
  ASSERT_TRUE(eventually([&] { return processes_of(program_).size() >= 3; }, std::chrono::seconds(60)));
  auto manager = simulator_->client();
  auto service = manager->open(kServiceName);
  ASSERT_TRUE(service);
  // Give the tray its status before the stop: the agent's pipe shows a tray
  // (the listener and one connection).
  ASSERT_TRUE(eventually([&] { return pipe_connections() >= 2; }, std::chrono::seconds(60))) << tray.text();
  // The web UI shows the agent's host as running: the tray has its status.
  ASSERT_TRUE(eventually([&] {
    return config::testing::read_file(page_log).find("\"runtime\":\"running\"") != std::string::npos;
  }, std::chrono::seconds(60))) << tray.text() << "\nthe page saw:\n" << config::testing::read_file(page_log)
                                 << "\nthe stand-in browser said:\n" << config::testing::read_file(page_errors);
  EXPECT_THAT(config::testing::read_file(page_log), HasSubstr("\"userInstall\":false"));
  ASSERT_TRUE((*service)->control_stop());
  EXPECT_EQ(finish(tray), 0) << tray.text();
  EXPECT_THAT(tray.text(), HasSubstr("the Corvane service stopped state=Stopped"));
  ASSERT_TRUE(eventually([&] { return simulator_->service(std::string(kServiceName))->pid == 0; },
                         std::chrono::seconds(60)));

  // Uninstall removes the service; nothing of the program runs afterwards.
  ASSERT_TRUE((*service)->start());
  ASSERT_TRUE(eventually([&] { return fs::exists(pipe()); }, std::chrono::seconds(60)));

  // A tray that quits while connected ends cleanly: what its pipe client
  // still had under way is done before the client's context goes.
  auto quitting = start({}, {"DISPLAY=" + display.display(), "CORVANE_CHROMIUM=" + browser.string(),
                             "CORVANE_UI_DIR=" + ui.dir.path.string()});
  ASSERT_TRUE(eventually([&] { return pipe_connections() >= 2; }, std::chrono::seconds(60))) << quitting.text();
  ASSERT_TRUE(platform::send_instance_signal(dir_.path / "run" / "corvane", platform::InstanceSignal::Quit));
  EXPECT_EQ(finish(quitting), 0) << quitting.text();
  EXPECT_THAT(quitting.text(), HasSubstr("the installer asked Corvane to quit"));
  EXPECT_THAT(quitting.text(), Not(HasSubstr("AddressSanitizer")));
  auto uninstall = start({"--uninstall"});
  ASSERT_EQ(finish(uninstall), 0) << uninstall.text();
  EXPECT_THAT(uninstall.text(), HasSubstr("the Corvane service is removed"));
  EXPECT_FALSE(simulator_->service(std::string(kServiceName)));
  EXPECT_TRUE(processes_of(program_).empty());
  EXPECT_FALSE(fs::exists(pipe()));
}

}  // namespace
}  // namespace corvane::winsvc
