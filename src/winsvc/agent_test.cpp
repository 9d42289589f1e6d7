// The agent runs as a process of its own: each case runs it in a child of
// the test (GoogleTest's death tests, re-executing this binary), in a sandbox
// of its own, with a fake host, and reads its exit code and log lines.
#include "src/winsvc/agent.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_modes.h"
#include "platform/fd.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/session.h"
#include "platform/system.h"
#include "src/config/test_support.h"
#include "src/host/fs_rights.h"
#include "src/host/terminal/terminal.h"
#include "src/shell/fake_in_process_host.h"
#include "src/winsvc/ipc_messages.h"
#include "src/winsvc/test_tray.h"
#include "tests/support/eventually.h"

namespace corvane::winsvc {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// What an agent of a case is told and what happens once its pipe servers run.
struct AgentCase {
  std::vector<std::string> args;
  std::function<void(const TrayPipeShared&)> started = [](const TrayPipeShared&) {};
  bool clip_pipe = false;  // the program's clipboard-files pipe server
};

// The machine of an agent's process: its machine folder, its sign-in
// session and config.toml beside a program of its own. One per process.
class Sandbox {
 public:
  Sandbox() {
    fs::create_directories(dir_.path / "machine");
    fs::permissions(dir_.path / "machine", fs::perms(0755));
    ::setenv("CORVANE_MACHINE_DIR", (dir_.path / "machine").c_str(), 1);
    ::setenv("CORVANE_LOG", "info", 1);
    // The process has a session of its own, which its trays share.
    const auto sessions = dir_.path / "sessions";
    (void)platform::sim::make_session_provider(sessions)->assign_session(static_cast<int>(::getpid()), 1);
    ::setenv("CORVANE_SIM_SESSIONS", sessions.c_str(), 1);
    log::init_long_running();
    system_.program_path(dir_.path / "corvane");
  }

 private:
  config::testing::TempDir dir_;
  platform::testing::ScopedSystem system_;
};

// Runs one agent with a fake host that says when it starts and goes; its
// exit code.
int run_agent_with_fake_host(const AgentCase& c) {
  AgentEnv env;
  env.start_host = [](shell::UiHandle, boost::asio::any_io_executor) -> std::shared_ptr<shell::InProcessHost> {
    std::fputs("the fake host started\n", stderr);
    auto host = std::make_shared<shell::FakeInProcessHost>();
    return std::shared_ptr<shell::InProcessHost>(host.get(), [host](shell::InProcessHost*) {
      std::fprintf(stderr, "the fake host went, stopped: %d\n", host->stopped.load() ? 1 : 0);
    });
  };
  env.started = c.started;
  if (c.clip_pipe) env.spawn_clip_pipe_server = [] { return clip::spawn_clip_pipe_server(); };
  const int code = run_agent(c.args, env);
  std::fflush(stderr);
  return code;
}

class AgentProcessTest : public ::testing::Test {
 protected:
  AgentProcessTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// An eventfd the agent inherits as its stop event, and the text naming it.
// The agent closes it as it closes every handle of its wait list.
struct StopEvent {
  int fd = ::eventfd(0, EFD_CLOEXEC);
  std::string number() const { return std::to_string(fd); }
  void set() const {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
};

TEST_F(AgentProcessTest, TheStopEventEndsTheAgentAfterItsHostWentAndItsTrayPipeServed) {
  auto body = [] {
    Sandbox sandbox;
    StopEvent stop;
    AgentCase c;
    c.args = {"--stop-event", stop.number()};
    c.started = [&](const TrayPipeShared&) {
      // Terminals and files go through the console user's rights.
      if (host::terminal::agent_mode() && host::session_fs_rights()) std::fputs("in agent mode\n", stderr);
      // A tray of the agent's session gets a status before the stop.
      auto folder = platform::machine_folder();
      const auto pipe = *folder / tray_pipe_name(platform::current_session());
      if (testing::eventually([&] { return TestTray(pipe).connected(); })) {
        TestTray tray(pipe);
        if (auto line = tray.line(); line && read_agent_status(*line)) std::fputs("a tray got a status\n", stderr);
      }
      stop.set();
    };
    return run_agent_with_fake_host(c);
  };
  EXPECT_EXIT(std::exit(body()), ::testing::ExitedWithCode(0),
              ContainsRegex("host started version=.*the fake host started.*in agent mode.*a tray got a status.*stopping the "
                            "host.*the fake host went, stopped: 1"));
}

TEST_F(AgentProcessTest, TheServiceProcessEndingStopsTheAgentAndAStopEventThatDoesNotParseIsNone) {
  auto body = [] {
    Sandbox sandbox;
    int feed[2];
    if (::pipe2(feed, O_CLOEXEC) != 0) return 10;
    platform::UniqueFd feed_read(feed[0]), feed_write(feed[1]);
    platform::SpawnRequest request;
    request.argv = {"/bin/cat"};
    request.stdin_fd = feed_read.get();
    auto service = platform::spawn_process(request);
    if (!service) return 11;
    feed_read.reset();
    AgentCase c;
    c.args = {"--stop-event", "abc", "--parent", "+" + std::to_string((*service)->pid())};
    // The "service" ends once the agent runs.
    c.started = [&](const TrayPipeShared&) { feed_write.reset(); };
    const int code = run_agent_with_fake_host(c);
    (void)(*service)->wait();
    return code;
  };
  EXPECT_EXIT(std::exit(body()), ::testing::ExitedWithCode(0),
              ContainsRegex("the fake host started.*stopping the host.*the fake host went, stopped: 1"));
}

TEST_F(AgentProcessTest, AServiceProcessAlreadyGoneEndsTheAgentWith1BeforeItsHostStarts) {
  auto body = [] {
    Sandbox sandbox;
    platform::SpawnRequest request;
    request.argv = {"/bin/true"};
    auto gone = platform::spawn_process(request);
    if (!gone) return 11;
    const int pid = (*gone)->pid();
    (void)(*gone)->wait();
    return run_agent_with_fake_host({{"--parent", std::to_string(pid)}});
  };
  EXPECT_EXIT(std::exit(body()), ::testing::ExitedWithCode(1),
              AllOf(ContainsRegex("WARN corvane_lib::winsvc::agent: the service process is gone \\(.+\\), exiting"),
                    Not(HasSubstr("the fake host started")), Not(HasSubstr("host started"))));
}

TEST_F(AgentProcessTest, AStopEventThatIsNoDescriptorEndsTheWaitAtOnce) {
  auto body = [] {
    Sandbox sandbox;
    return run_agent_with_fake_host({{"--stop-event", "987654"}});
  };
  EXPECT_EXIT(std::exit(body()), ::testing::ExitedWithCode(0), ContainsRegex("the fake host started.*stopping the host"));
}

TEST_F(AgentProcessTest, ASecondAgentEndsWith1AndLeavesTheFirstRunning) {
  auto body = [] {
    Sandbox sandbox;  // both agents' machine
    StopEvent first_stop;
    std::promise<void> first_runs;
    int first_code = -1;
    std::thread first([&] {
      AgentCase c;
      c.args = {"--stop-event", first_stop.number()};
      c.started = [&](const TrayPipeShared&) { first_runs.set_value(); };
      first_code = run_agent_with_fake_host(c);
    });
    first_runs.get_future().wait();
    // Were the lock not held, this one would stop at once with 0.
    StopEvent second_stop;
    second_stop.set();
    AgentCase second;
    second.args = {"--stop-event", second_stop.number()};
    const int second_code = run_agent_with_fake_host(second);
    std::fputs("the second agent ended\n", stderr);
    first_stop.set();
    first.join();
    std::fprintf(stderr, "the first agent ended with %d\n", first_code);
    return second_code;
  };
  EXPECT_EXIT(std::exit(body()), ::testing::ExitedWithCode(1),
              ContainsRegex("WARN corvane_lib::winsvc::agent: another Corvane host is already running.*the second "
                            "agent ended.*stopping the host.*the first agent ended with 0"));
}

// The names of the agent's pipes in its machine folder, and their lock
// files, joined by blanks.
std::string pipe_files() {
  const auto session = platform::current_session();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(*platform::machine_folder())) {
    const std::string name = entry.path().filename();
    if (name.find(tray_pipe_name(session)) != std::string::npos ||
        name.find(clip::clip_pipe_name(session)) != std::string::npos) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return fmt::format("{}", fmt::join(names, " "));
}

// However the agent is asked to end (its stop event, or the signal systemd
// ends a session's scope with), both pipes' sockets and lock files go.
TEST_F(AgentProcessTest, EveryWayOfEndingTakesThePipesSocketsAndLocksAway) {
  for (const std::string how : {"the stop event", "SIGTERM", "SIGINT"}) {
    SCOPED_TRACE(how);
    auto body = [how] {
      Sandbox sandbox;
      StopEvent stop;
      AgentCase c;
      c.args = {"--stop-event", stop.number()};
      c.clip_pipe = true;
      c.started = [&](const TrayPipeShared&) {
        const auto session = platform::current_session();
        const std::string listening = fmt::format("{0} {0}.lock {1} {1}.lock", clip::clip_pipe_name(session),
                                                  tray_pipe_name(session));
        if (testing::eventually([&] { return pipe_files() == listening; })) std::fputs("both pipes listen\n", stderr);
        if (how == "SIGTERM") {
          ::kill(::getpid(), SIGTERM);
        } else if (how == "SIGINT") {
          ::kill(::getpid(), SIGINT);
        } else {
          stop.set();
        }
      };
      const int code = run_agent_with_fake_host(c);
      std::fprintf(stderr, "left: [%s]\n", pipe_files().c_str());
      return code;
    };
    EXPECT_EXIT(std::exit(body()), ::testing::ExitedWithCode(0),
                ContainsRegex("both pipes listen.*stopping the host.*the fake host went.*left: \\[\\]"));
  }
}

}  // namespace
}  // namespace corvane::winsvc
