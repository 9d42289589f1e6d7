// What a controller gets from the real host agent (`corvane --agent`, root)
// when a user made for the test is at the console: a terminal that is that
// user's shell, and a file manager with that user's rights and home; with
// nobody at the console, neither. The agent runs in a mount namespace of its
// own whose /run holds the console's sign-in as logind records it; the test
// reaches the host through the test relay as a controller would, after
// reading the code and pairing code from the agent's tray pipe.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "link/lanes.h"
#include "link/secure/seal.h"
#include "link/transport.h"
#include "link/ws/test_support.h"
#include "platform/process.h"
#include "platform/session.h"
#include "src/config/test_support.h"
#include "src/host/test_controller.h"
#include "src/winsvc/ipc.h"
#include "src/winsvc/test_tray.h"
#include "tests/support/eventually.h"
#include "tests/support/source_paths.h"
#include "tests/support/test_user.h"
#include "tools/relay/server.h"

namespace corvane::winsvc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace tr = proto::term_request;
namespace te = proto::term_event;
namespace fr = proto::fs_request;
namespace fa = proto::fs_response;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The console's sign-in as logind keeps it under /run: seat0's active
// session and its user, or nobody at all.
std::string seat_file(std::string_view session, std::optional<uid_t> uid) {
  if (!uid) return "ACTIVE=\nSESSIONS=\nUIDS=\n";
  return fmt::format("ACTIVE={0}\nACTIVE_UID={1}\nSESSIONS={0}\nUIDS={1}\n", session, *uid);
}

// logind's record of a session signed in to by `uid`, of class `kind`.
std::string session_file(uid_t uid, std::string_view kind) {
  return fmt::format("UID={}\nACTIVE=1\nSTATE=active\nCLASS={}\nTYPE=x11\nSEAT=seat0\n", uid, kind);
}

// Mounts an empty /run in a new mount namespace, lays out the console's
// sign-in in it (the user in session 1, the agent's) and runs the rest of the
// arguments there.
std::string namespace_script(const corvane::testing::TestUser& user) {
  return fmt::format(
      "set -e\n"
      "mount -t tmpfs -o mode=0755 corvane-run /run\n"
      "mkdir -p /run/systemd/seats /run/systemd/sessions /run/systemd/users\n"
      "printf '{0}' > /run/systemd/seats/seat0\n"
      "printf '{1}' > /run/systemd/sessions/1\n"
      "printf 'NAME={3}\\nSTATE=active\\n' > /run/systemd/users/{2}\n"
      "exec \"$@\"\n",
      seat_file("1", user.uid()), session_file(user.uid(), "user"), user.uid(), user.name());
}

class AgentRightsSlow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto user = corvane::testing::TestUser::make();
    if (!user) GTEST_SKIP() << user.error();
    user_ = std::move(*user);
    if (std::system("/usr/bin/unshare --mount --propagation private /bin/true 2>/dev/null") != 0) {
      GTEST_SKIP() << "no mount namespaces here (unshare --mount)";
    }
    // The user runs the program's terminal helper: the folders on its way
    // may be entered by anyone.
    fs::permissions(dir_.path, fs::perms(0755));
    for (auto sub : {"bin", "home", "machine", "tmp"}) fs::create_directories(dir_.path / sub);
    fs::permissions(dir_.path / "machine", fs::perms(0755));
    fs::permissions(dir_.path / "bin", fs::perms(0755));
    program_ = dir_.path / "bin" / "corvane";
    fs::copy_file(corvane::testing::binary_dir() / "src" / "corvane", program_);

    // The console belongs to session 1, and so do this test and the agent.
    sessions_ = dir_.path / "sessions";
    ASSERT_TRUE(platform::sim::set_console_session(sessions_, 1));
    ASSERT_TRUE(platform::sim::make_session_provider(sessions_)->assign_session(static_cast<int>(::getpid()), 1));

    io_thread_ = std::thread([this] { io_.run(); });
    relay_ = on_io([this] {
      auto r = tools::relay::TestRelay::start(io_.get_executor(), {}, Clock::system());
      if (!r) throw std::runtime_error(r.error().chain());
      return std::move(*r);
    });
    config::testing::write_file(dir_.path / "bin" / "config.toml",
                                fmt::format("server = \"wss://127.0.0.1:{}\"\nserver_fp = \"{}\"\n",
                                            relay_->wss_endpoint().port(), encode_hex(relay_->fingerprint())));
  }

  void TearDown() override {
    if (agent_) {
      agent_->signal(SIGKILL);
      (void)agent_->wait();
    }
    if (io_thread_.joinable()) {
      // What lives on the context goes on its thread.
      on_io([this] {
        controllers_.clear();
        if (relay_) relay_->stop();
        return 0;
      });
      if (relay_) run(relay_->join());
      on_io([this] {
        relay_.reset();
        return 0;
      });
      work_.reset();
      io_.stop();
      io_thread_.join();
    }
  }

  // Runs `f` on the context's thread and returns its result.
  template <class F>
  std::invoke_result_t<F> on_io(F f) {
    std::packaged_task<std::invoke_result_t<F>()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }
  // Runs `a` on the context's thread: its result, or a failure of the test
  // after 60 s.
  template <class T>
  T run(asio::awaitable<T> a) {
    auto result = link::ws::testing::spawn_to_future(io_, std::move(a));
    if (result.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "a step with the host didn't end:\n" << agent_log();
      throw std::runtime_error("timed out");
    }
    return result.get();
  }

  void start_agent() {
    log_ = dir_.path / "agent.log";
    platform::UniqueFd out(::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    platform::SpawnRequest request;
    request.argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                    namespace_script(*user_), "sh", program_.string(), "--agent"};
    request.env = {"HOME=" + (dir_.path / "home").string(),
                   "TMPDIR=" + (dir_.path / "tmp").string(),
                   "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                   "CORVANE_LOG=info",
                   "CORVANE_MACHINE_DIR=" + (dir_.path / "machine").string(),
                   "CORVANE_SIM_SESSIONS=" + sessions_.string(),
                   "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1",
                   "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"};
    request.stdout_fd = out.get();
    request.stderr_fd = out.get();
    auto child = platform::spawn_process(request);
    ASSERT_TRUE(child) << child.error().chain();
    agent_ = *child;
  }
  std::string agent_log() const { return config::testing::read_file(log_); }
  // logind's record `name` (seats/seat0, sessions/1) as the agent sees it:
  // `text`, or none.
  void set_record(const std::string& name, std::optional<std::string> text) {
    const auto path = fs::path("/proc") / std::to_string(agent_->pid()) / "root/run/systemd" / name;
    if (text) {
      config::testing::write_file(path, *text);
    } else {
      fs::remove(path);
    }
  }
  // Who is at the console, as the agent sees it.
  void set_console(std::string_view session, std::optional<uid_t> uid) {
    set_record("seats/seat0", seat_file(session, uid));
  }

  // The host's code and pairing code, once the agent's tray pipe shows it
  // registered.
  std::pair<std::uint32_t, std::string> host_code() {
    const auto pipe = dir_.path / "machine" / tray_pipe_name(1);
    EXPECT_TRUE(corvane::testing::eventually([&] { return TestTray(pipe).connected(); }, 60s)) << agent_log();
    TestTray tray(pipe);
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      auto line = tray.line();
      if (!line) continue;
      auto status = read_agent_status(*line);
      if (status && status->host.code && status->host.pairing) return {*status->host.code, *status->host.pairing};
    }
    ADD_FAILURE() << "the host never showed a code:\n" << agent_log();
    throw std::runtime_error("no code");
  }

  // A controller admitted to a terminal session with the pairing code.
  struct Controller {
    std::unique_ptr<host::testing::TestController> link;
    link::secure::ControllerHandshakeOutcome session;
    std::unique_ptr<link::Merge> control;
    std::unique_ptr<link::Merge> bulk;
    link::SendStreamPtr bulk_out;
    std::string output;
  };
  Controller& connect() {
    const auto [code, pairing] = host_code();
    auto link = std::make_unique<host::testing::TestController>(
        io_.get_executor(), relay_->client_settings(false, "laptop"), connect_env(), Clock::system());
    host::testing::TestControllerOptions options{.pairing_digits = pairing};
    options.intro.mode = proto::SessionMode::Terminal;
    auto session = run(link->connect(code, std::move(options)));
    if (!session) {
      ADD_FAILURE() << session.error().chain() << "\n" << agent_log();
      throw std::runtime_error("not admitted");
    }
    auto c = std::make_unique<Controller>(Controller{std::move(link), std::move(*session), nullptr, nullptr, nullptr, {}});
    c->control = c->link->host_messages(c->session);
    c->bulk = c->link->host_bulk_messages(c->session);
    auto out = run(link::open_session_lane(*c->link->conn(), Clock::system(), c->link->session_id(),
                                           link::LaneKind::bulk()));
    if (!out) throw std::runtime_error(out.error().chain());
    c->bulk_out = std::move(*out);
    controllers_.push_back(std::move(c));
    return *controllers_.back();
  }
  link::relay::ConnectEnv connect_env() {
    link::relay::ConnectEnv env;
    env.clock = &Clock::system();
    return env;
  }

  void send(Controller& c, proto::TermRequest request) {
    auto frame = proto::encode_controller_msg_frame(proto::controller_msg::Terminal{std::move(request)});
    ASSERT_TRUE(link::secure::seal_frame(c.session.keys.control.seal, frame));
    auto sent = run(link::write_session_frame(*c.session.control_out, Clock::system(), std::move(frame)));
    ASSERT_TRUE(sent) << sent.error().chain();
  }
  // The next terminal event; output is also kept in `c.output`.
  proto::TermEvent next_event(Controller& c) {
    for (;;) {
      auto m = run(link::recv_host_message(*c.control));
      if (!m || !*m) throw std::runtime_error("the host ended the session:\n" + agent_log());
      if (auto* t = std::get_if<proto::host_msg::Terminal>(&**m); t && t->event) {
        if (auto* o = std::get_if<te::Output>(&*t->event)) c.output.append(o->data.begin(), o->data.end());
        return *t->event;
      }
    }
  }
  // Reads output until it holds `text`; false when the shell ended first.
  bool read_output_until(Controller& c, std::uint32_t id, std::string_view text) {
    while (c.output.find(text) == std::string::npos) {
      auto e = next_event(c);
      if (std::holds_alternative<te::Exited>(e)) return false;
      if (std::holds_alternative<te::Output>(e)) send(c, tr::Ack{id, c.output.size()});
    }
    return true;
  }
  // The terminal's answer to opening terminal `id`: Opened or Failed.
  proto::TermEvent open_terminal(Controller& c, std::uint32_t id) {
    send(c, tr::Open{id, {80, 24}, std::nullopt});
    for (;;) {
      auto e = next_event(c);  // output of shells opened before comes first
      if (std::holds_alternative<te::Failed>(e) || std::holds_alternative<te::Opened>(e)) return e;
    }
  }
  // The file manager's first answer to `request`.
  proto::FsResponse ask(Controller& c, proto::FsRequest request) {
    auto frame = proto::encode_controller_msg_frame(proto::controller_msg::Fs{std::move(request)});
    EXPECT_TRUE(link::secure::seal_frame(c.session.keys.bulk.seal, frame));
    auto sent = run(link::write_session_frame(*c.bulk_out, Clock::system(), std::move(frame)));
    EXPECT_TRUE(sent) << sent.error().chain();
    return next_answer(c);
  }
  proto::FsResponse next_answer(Controller& c) {
    for (;;) {
      auto m = run(link::recv_host_message(*c.bulk));
      if (!m || !*m) throw std::runtime_error("the host ended the session:\n" + agent_log());
      if (auto* f = std::get_if<proto::host_msg::Fs>(&**m); f && f->response) return std::move(*f->response);
    }
  }

  config::testing::TempDir dir_;
  std::unique_ptr<corvane::testing::TestUser> user_;  // goes after the agent and its helpers
  fs::path program_, sessions_, log_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread io_thread_;
  std::unique_ptr<tools::relay::TestRelay> relay_;
  std::shared_ptr<platform::ChildProcess> agent_;
  std::vector<std::unique_ptr<Controller>> controllers_;
};

TEST_F(AgentRightsSlow, TheConsoleUsersShellAndFilesAndNothingWithNobodyAtTheConsole) {
  // A file only root may read, and one of the user's own.
  fs::create_directories(dir_.path / "private");
  fs::permissions(dir_.path / "private", fs::perms::owner_all);
  config::testing::write_file(dir_.path / "private" / "secret.txt", "root's secret");
  fs::permissions(dir_.path / "private" / "secret.txt", fs::perms::owner_read | fs::perms::owner_write);
  const auto notes = user_->home() / "notes.txt";
  config::testing::write_file(notes, "the user's own notes");
  ASSERT_EQ(::chown(notes.c_str(), user_->uid(), user_->gid()), 0);
  fs::permissions(notes, fs::perms::owner_read | fs::perms::owner_write);

  start_agent();
  auto& c = connect();

  // The terminal is the console user's shell.
  send(c, tr::Open{1, {80, 24}, std::nullopt});
  auto opened = next_event(c);
  ASSERT_TRUE(std::holds_alternative<te::Opened>(opened)) << "got variant " << opened.index() << "\n" << agent_log();
  send(c, tr::Input{1, {'i', 'd', '\n'}});
  ASSERT_TRUE(read_output_until(c, 1, " gid=")) << c.output;
  EXPECT_THAT(c.output, HasSubstr(fmt::format("uid={}({}) gid=", user_->uid(), user_->name())));

  // The file manager offers the user's home and works with the user's rights.
  const auto roots = std::get<fa::Roots>(ask(c, fr::Roots{1}));
  EXPECT_EQ(roots.home, user_->home().string());
  const auto listed = ask(c, fr::List{2, (dir_.path / "private").string()});
  ASSERT_TRUE(std::holds_alternative<fa::Error>(listed)) << "the root-only folder was listed";
  EXPECT_EQ(std::get<fa::Error>(listed).code, proto::FsErrorCode::Denied);
  const auto secret = ask(c, fr::DownloadStart{3, (dir_.path / "private" / "secret.txt").string(), 0});
  ASSERT_TRUE(std::holds_alternative<fa::Error>(secret)) << "root's file was served";
  EXPECT_EQ(std::get<fa::Error>(secret).code, proto::FsErrorCode::Denied);
  const auto meta = ask(c, fr::DownloadStart{4, notes.string(), 0});
  ASSERT_TRUE(std::holds_alternative<fa::DownloadMeta>(meta)) << "the user's file wasn't served";
  EXPECT_EQ(std::get<fa::DownloadMeta>(meta).size, std::string_view("the user's own notes").size());
  const auto chunk = next_answer(c);
  ASSERT_TRUE(std::holds_alternative<fa::DownloadChunk>(chunk));
  const auto& data = std::get<fa::DownloadChunk>(chunk).data;
  EXPECT_EQ(std::string(data.begin(), data.end()), "the user's own notes");

  // Signed out, with nobody at the console, there is no shell and no file
  // to be had.
  set_console("", std::nullopt);
  set_record("sessions/1", std::nullopt);
  auto refused = open_terminal(c, 2);
  ASSERT_TRUE(std::holds_alternative<te::Failed>(refused)) << "a shell opened with nobody at the console";
  EXPECT_EQ(std::get<te::Failed>(refused).error, proto::TermError::NoUser);
  const auto nobody = ask(c, fr::List{5, user_->home().string()});
  ASSERT_TRUE(std::holds_alternative<fa::Error>(nobody));
  EXPECT_EQ(std::get<fa::Error>(nobody).message, "nenhum usuário conectado a este computador");
}

// A shell that ends by itself leaves the terminal helper gone before the agent
// says Close to it: the agent lives on, the controller gets the terminal's end,
// and the next terminal opens.
TEST_F(AgentRightsSlow, AShellThatEndsByItselfEndsOnlyItsTerminal) {
  // The user's login shell; usermod waits its turn for /etc/passwd's lock
  // (exit 10) while another test makes or removes a user.
  auto set_login_shell = [this](const char* shell) {
    const auto command = fmt::format("/usr/sbin/usermod --shell {} {} >/dev/null 2>&1", shell, user_->name());
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int status = std::system(command.c_str());
      if (status == 0) return;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 10) break;
      ::usleep(100'000);
    }
    FAIL() << "can't set the user's login shell to " << shell;
  };
  start_agent();
  auto& c = connect();
  struct Ending {
    const char* how;
    const char* login_shell;
    std::vector<std::uint8_t> typed;
    const char* says;  // what the shell prints before it ends, if anything
  };
  const Ending endings[] = {
      {"exit", "/bin/sh", {'e', 'x', 'i', 't', '\n'}, nullptr},
      {"Ctrl-D", "/bin/sh", {0x04}, nullptr},
      {"a login shell that refuses", "/usr/sbin/nologin", {}, "This account is currently not available."},
  };
  std::uint32_t id = 0;
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.how);
    set_login_shell(ending.login_shell);
    ++id;
    c.output.clear();
    send(c, tr::Open{id, {80, 24}, std::nullopt});
    auto opened = next_event(c);
    ASSERT_TRUE(std::holds_alternative<te::Opened>(opened)) << "got variant " << opened.index() << "\n" << agent_log();
    if (!ending.typed.empty()) send(c, tr::Input{id, ending.typed});
    for (;;) {
      auto e = next_event(c);
      if (std::holds_alternative<te::Exited>(e)) {
        EXPECT_EQ(std::get<te::Exited>(e).id, id);
        break;
      }
      if (std::holds_alternative<te::Output>(e)) send(c, tr::Ack{id, c.output.size()});
    }
    if (ending.says != nullptr) {
      EXPECT_THAT(c.output, HasSubstr(ending.says));
    }
  }
  set_login_shell("/bin/sh");
  // The agent still serves this controller: a new terminal, whose shell has
  // SIGPIPE at its default, not ignored as in the agent.
  ++id;
  c.output.clear();
  send(c, tr::Open{id, {80, 24}, std::nullopt});
  auto opened = next_event(c);
  ASSERT_TRUE(std::holds_alternative<te::Opened>(opened)) << "got variant " << opened.index() << "\n" << agent_log();
  // The quotes keep the echoed line from holding what the answer holds.
  const std::string line = "echo \"ign\"\"ored:$(grep SigIgn /proc/self/status):e\"\"nd\"\n";
  send(c, tr::Input{id, std::vector<std::uint8_t>(line.begin(), line.end())});
  ASSERT_TRUE(read_output_until(c, id, ":end")) << c.output;
  const auto at = c.output.find("ignored:SigIgn:");
  ASSERT_NE(at, std::string::npos) << c.output;
  const auto mask = std::stoull(c.output.substr(at + std::string_view("ignored:SigIgn:").size()), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << c.output;
  EXPECT_FALSE(agent_->exited()) << agent_log();
}

// The agent's rights are those of the person signed in to its own session,
// whoever is at the console at the moment of the request; a sign-in screen,
// a lock screen and a system account's session are nobody.
TEST_F(AgentRightsSlow, TheRightsFollowTheAgentsOwnSessionAndASignInScreenIsNobody) {
  start_agent();
  auto& c = connect();

  // The console moves on to root's session before the service moves the
  // agent: its terminal and files stay the user's of its own session.
  set_record("sessions/c9", session_file(0, "user"));
  set_console("c9", 0);
  auto opened = open_terminal(c, 1);
  ASSERT_TRUE(std::holds_alternative<te::Opened>(opened)) << agent_log();
  send(c, tr::Input{1, {'i', 'd', '\n'}});
  ASSERT_TRUE(read_output_until(c, 1, " gid=")) << c.output;
  EXPECT_THAT(c.output, HasSubstr(fmt::format("uid={}({}) gid=", user_->uid(), user_->name())));
  EXPECT_EQ(std::get<fa::Roots>(ask(c, fr::Roots{1})).home, user_->home().string());

  // The agent's session is nobody's desk, though it is at the console.
  const auto daemon = platform::lookup_user("daemon");
  ASSERT_TRUE(daemon) << daemon.error().chain();
  struct Case {
    std::string_view what, kind;
    uid_t uid;
  };
  const Case cases[] = {
      {"a sign-in screen", "greeter", user_->uid()},
      {"a lock screen", "lock-screen", user_->uid()},
      {"a system account's session", "user", daemon->uid},
  };
  std::uint32_t id = 2;
  for (const auto& [what, kind, uid] : cases) {
    SCOPED_TRACE(what);
    set_record("sessions/1", session_file(uid, kind));
    set_console("1", uid);
    auto refused = open_terminal(c, id);
    ASSERT_TRUE(std::holds_alternative<te::Failed>(refused)) << "a shell opened at " << what;
    EXPECT_EQ(std::get<te::Failed>(refused).error, proto::TermError::NoUser);
    const auto listed = ask(c, fr::List{id, user_->home().string()});
    ASSERT_TRUE(std::holds_alternative<fa::Error>(listed)) << "a folder was listed at " << what;
    EXPECT_EQ(std::get<fa::Error>(listed).message, "nenhum usuário conectado a este computador");
    ++id;
  }
}

}  // namespace
}  // namespace corvane::winsvc
