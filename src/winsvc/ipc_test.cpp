#include "src/winsvc/ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "src/config/test_support.h"
#include "src/shell/fake_in_process_host.h"
#include "src/winsvc/test_tray.h"
#include "tests/support/eventually.h"

namespace corvane::winsvc {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using corvane::testing::eventually;

class FakeSettings final : public AgentSettings {
 public:
  std::atomic<bool> autostart_fails{false};
  Result<void> apply_autostart(bool on) override {
    if (autostart_fails) return fail("the Corvane service isn't installed");
    return record(fmt::format("autostart {}", on));
  }
  Result<void> save_devices(const std::vector<devices::Device>& list) override {
    return record(fmt::format("devices {}", list.size()));
  }
  Result<void> save_console_identity(const std::string& key) override { return record("key " + key); }
  Result<void> save_language(config::UiLanguage lang) override {
    return record(fmt::format("language {}", config::language_code(lang)));
  }
  Result<void> save_theme(config::Theme theme) override {
    return record(fmt::format("theme {}", config::theme_name(theme)));
  }
  Result<void> save_update(config::UpdateChannel channel, bool check) override {
    return record(fmt::format("update {} {}", config::update_channel_name(channel), check));
  }
  Result<void> apply_server(const std::string& server, const std::string&) override { return record("server " + server); }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  Result<void> record(std::string c) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(c));
    return {};
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// An io_context on a thread of its own; destroying it ends every task.
class Loop {
 public:
  Loop() : work_(asio::make_work_guard(ctx_)), thread_([this] {
    ctx_.run();
    ran_out_.set_value();
  }) {}
  ~Loop() {
    work_.reset();
    ctx_.stop();
    thread_.join();
  }
  // Lets what is under way finish, for at most `limit`: a call that a
  // stopped task awaited on the blocking pool still posts its answer here,
  // and the context must outlive that post.
  void finish(std::chrono::milliseconds limit) {
    work_.reset();
    (void)ran_out_.get_future().wait_for(limit);
  }
  asio::io_context& ctx() { return ctx_; }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::promise<void> ran_out_;
  std::thread thread_;
};

class TrayPipeTest : public ::testing::Test {
 protected:
  TrayPipeTest() {
    std::filesystem::create_directory(dir_.path / "machine");
    std::filesystem::permissions(dir_.path / "machine", std::filesystem::perms(0755));
    ::setenv("CORVANE_MACHINE_DIR", (dir_.path / "machine").c_str(), 1);
    sessions_ = platform::sim::make_session_provider(dir_.path / "sessions");
    EXPECT_TRUE(sessions_->assign_session(static_cast<int>(::getpid()), 1));
    shared_.ui = shell::UiState::create();
    shared_.host = host_;
    shared_.autostart = std::make_shared<Watch<bool>>(true);
    shared_.settings = settings_;
    shared_.relay = &relay_;
    shared_.sessions = sessions_.get();
  }
  ~TrayPipeTest() override {
    server_.reset();
    ::unsetenv("CORVANE_MACHINE_DIR");
  }
  std::filesystem::path pipe_path() const { return dir_.path / "machine" / tray_pipe_name(1); }
  void start_server() {
    server_.emplace();
    asio::co_spawn(server_->ctx(), run_tray_pipe_server(shared_, 1), asio::detached);
    // Served once a connection is taken (a stale file refuses it).
    ASSERT_TRUE(eventually([&] { return TestTray(pipe_path()).connected(); }));
  }

  config::testing::TempDir dir_;
  std::unique_ptr<platform::SessionProvider> sessions_;
  std::shared_ptr<shell::FakeInProcessHost> host_ = std::make_shared<shell::FakeInProcessHost>();
  std::shared_ptr<FakeSettings> settings_ = std::make_shared<FakeSettings>();
  Watch<link::relay::RelaySettings> relay_{[] {
    link::relay::RelaySettings s;
    s.server = "relay.example:443";
    return s;
  }()};
  TrayPipeShared shared_;
  std::optional<Loop> server_;
};

TEST_F(TrayPipeTest, ATrayGetsTheStatusAtOnceAndThenOnlyWhenItChanges) {
  start_server();
  shared_.ui->modify([](shell::UiValue& v) { v.host.code = 123456; });
  TestTray tray(pipe_path());
  ASSERT_TRUE(tray.connected());
  auto first = tray.status();
  EXPECT_EQ(first.host.code, 123456u);
  EXPECT_TRUE(first.autostart);
  ASSERT_TRUE(first.server);
  EXPECT_EQ(first.server->server, "relay.example:443");

  // Wake-ups that change nothing write nothing: the next line is the change.
  shared_.ui->touch();
  shared_.autostart->set(true);
  shared_.ui->modify([](shell::UiValue& v) { v.host.remote_terminal = false; });
  auto second = tray.status();
  EXPECT_EQ(second.host.remote_terminal, false);
  EXPECT_EQ(second.host.code, 123456u);

  // A second tray of the session gets its own status.
  TestTray other(pipe_path());
  EXPECT_EQ(other.status().host.remote_terminal, false);
}

TEST_F(TrayPipeTest, RequestsAreCarriedOutInOrderAndBadLinesAreSkipped) {
  start_server();
  TestTray tray(pipe_path());
  (void)tray.status();
  tray.write("\n{\"type\":\"nope\"}\n{\"type\":\"kickAll\"} x\n");
  tray.write("{\"type\":\"setTheme\",\"theme\":\"dark\"}\r\n{\"type\":\"newCode\"}\n");
  tray.write("{\"on\":false,\"type\":\"setAutostart\"}\n");
  auto changed = tray.status();
  EXPECT_FALSE(changed.autostart);
  EXPECT_THAT(settings_->calls(), ElementsAre("theme dark", "autostart false"));
  EXPECT_THAT(host_->calls(), ElementsAre("newCode"));

  // A failed autostart change leaves the value and sends nothing; the
  // request after it still runs.
  settings_->autostart_fails = true;
  tray.write("{\"type\":\"setAutostart\",\"on\":true}\n{\"type\":\"setLockOnEnd\",\"on\":true}\n");
  // A last line without its line end still counts once the tray closes its end.
  tray.write("{\"type\":\"kickAll\"}");
  tray.close_write();
  ASSERT_TRUE(eventually([&] { return host_->calls().size() == 3; }));
  EXPECT_THAT(host_->calls(), ElementsAre("newCode", "lockOnEnd true", "kickAll"));
  EXPECT_TRUE(*shared_.autostart->get() == false);
}

TEST_F(TrayPipeTest, ALineThatIsNotUtf8EndsThatTrayOnly) {
  start_server();
  TestTray bad(pipe_path());
  TestTray good(pipe_path());
  (void)bad.status();
  (void)good.status();
  bad.write("{\"type\":\"kickAll\",\"x\":\"\xff\"}\n");
  EXPECT_FALSE(bad.line());  // closed
  good.write("{\"type\":\"newCode\"}\n");
  ASSERT_TRUE(eventually([&] { return host_->calls().size() == 1; }));
  EXPECT_THAT(host_->calls(), ElementsAre("newCode"));
}

// What a tray in a process of its own finds at `pipe`: "closed" when the
// server closes it at once, "served" when a status comes. `placed` runs with
// the process's pid before it connects.
std::string answer_of_a_tray_process(const std::filesystem::path& pipe, const std::function<void(int pid)>& placed) {
  int go[2];
  EXPECT_EQ(::pipe2(go, O_CLOEXEC), 0);
  platform::UniqueFd go_read(go[0]), go_write(go[1]);
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  platform::UniqueFd out_read(out[0]), out_write(out[1]);
  const std::string script =
      "import socket,sys\n"
      "sys.stdin.readline()\n"
      "s=socket.socket(socket.AF_UNIX)\n"
      "s.connect(sys.argv[1])\n"
      "s.settimeout(10)\n"
      "print('closed' if s.recv(65536)==b'' else 'served', flush=True)\n";
  platform::SpawnRequest request;
  request.argv = {"/usr/bin/python3", "-c", script, pipe.string()};
  request.stdin_fd = go_read.get();
  request.stdout_fd = out_write.get();
  auto child = platform::spawn_process(request);
  if (!child) {
    ADD_FAILURE() << child.error().chain();
    return {};
  }
  out_write.reset();
  placed((*child)->pid());
  EXPECT_EQ(::write(go_write.get(), "\n", 1), 1);
  std::string answer;
  char c;
  while (::read(out_read.get(), &c, 1) == 1 && c != '\n') answer += c;
  (void)(*child)->wait();
  return answer;
}

TEST_F(TrayPipeTest, ATrayOfAnotherSessionIsClosedAndTheServerGoesOn) {
  start_server();
  // Another process of session 2 connects once it was put in that session.
  EXPECT_EQ(answer_of_a_tray_process(pipe_path(), [&](int pid) { ASSERT_TRUE(sessions_->assign_session(pid, 2)); }),
            "closed");

  TestTray tray(pipe_path());
  EXPECT_TRUE(tray.line());
}

// Sessions as a machine without audit sessions reports them: every process
// has none, or its session can't be read at all.
class UnknownSessions final : public platform::SessionProvider {
 public:
  explicit UnknownSessions(bool readable) : readable_(readable) {}
  Result<std::uint32_t> process_session(int pid) override {
    if (!readable_) return fail("can't read /proc/{}/sessionid: no such process", pid);
    return platform::kNoSession;
  }
  std::uint32_t active_console_session() override { return platform::kNoSession; }
  Result<void> assign_session(int, std::uint32_t) override { return fail("can't move a process to another session"); }

 private:
  bool readable_;
};

TEST_F(TrayPipeTest, ATrayWhoseSessionIsUnknownIsClosedEvenByAnAgentWithoutASession) {
  // The agent has no session either, so its pipe is named for "no session".
  const auto pipe = dir_.path / "machine" / tray_pipe_name(platform::kNoSession);
  for (const bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "no audit session" : "the session can't be read");
    UnknownSessions sessions(readable);
    shared_.sessions = &sessions;
    server_.emplace();
    asio::co_spawn(server_->ctx(), run_tray_pipe_server(shared_, platform::kNoSession), asio::detached);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pipe); }));
    EXPECT_EQ(answer_of_a_tray_process(pipe, [](int) {}), "closed");
    server_.reset();
  }
}

TEST_F(TrayPipeTest, ASecondServerOfTheNameFailsAndAStaleNameIsTakenOver) {
  start_server();
  Loop loop;
  auto second = std::make_shared<std::promise<Result<std::unique_ptr<platform::PipeServer>>>>();
  asio::post(loop.ctx(), [&] { second->set_value(platform::PipeServer::create_first(loop.ctx().get_executor(), tray_pipe_name(1))); });
  auto taken = second->get_future().get();
  ASSERT_FALSE(taken);
  EXPECT_THAT(taken.error().chain(), HasSubstr("Address already in use"));

  // A server that ends removes its name; one that was killed leaves a
  // socket nobody answers on, which the next server replaces.
  server_.reset();
  ASSERT_FALSE(std::filesystem::exists(pipe_path()));
  {
    platform::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, pipe_path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_TRUE(std::filesystem::exists(pipe_path()));
  start_server();
  TestTray tray(pipe_path());
  EXPECT_TRUE(tray.line());
}

// ---- the tray's client against the real server ----

class TrayClientTest : public TrayPipeTest {
 protected:
  TrayClientTest() {
    tray_ui_ = shell::UiState::create();
    tray_ui_->modify([](shell::UiValue& v) { v.agent = shell::AgentLink{}; });
  }
  ~TrayClientTest() override {
    if (client_) client_->stop();
    client_.reset();
    client_loop_->finish(std::chrono::seconds(10));
    client_loop_.reset();
  }
  void start_client() {
    TrayClientEnv env;
    env.session = 1;
    env.owner = platform::PipeOwner{::geteuid()};
    env.query_service = [probe = probe_] {
      ++probe->queries;
      return std::pair{probe->state.load(), probe->console.load()};
    };
    env.request_exit = [this](int code) { exit_code_.set_value(code); };
    client_ = spawn_tray_ipc_client(tray_ui_, client_loop_->ctx().get_executor(), env);
  }
  // Waits until the client has gone through a whole wait path that began after now.
  void wait_two_checks() {
    const int seen = probe_->queries.load();
    ASSERT_TRUE(eventually([&] { return probe_->queries.load() >= seen + 2; }, std::chrono::seconds(10)));
  }
  shell::UiValue tray_value() { return *tray_ui_->read().value; }

  shell::UiHandle tray_ui_;
  std::optional<Loop> client_loop_{std::in_place};
  std::shared_ptr<shell::AgentPipe> client_;
  // What the client's service query reads. The client runs the query on the
  // blocking pool, where a query under way can outlive the client's stop and
  // this fixture: it holds its own share.
  struct ServiceProbe {
    std::atomic<ServiceState> state{ServiceState::Running};
    std::atomic<std::uint32_t> console{1};
    std::atomic<int> queries{0};
  };
  std::shared_ptr<ServiceProbe> probe_ = std::make_shared<ServiceProbe>();
  std::promise<int> exit_code_;
};

TEST_F(TrayClientTest, TheTrayShowsTheAgentsStatusAndItsRequestsReachTheAgent) {
  shared_.ui->modify([](shell::UiValue& v) { v.host.code = 654321; });
  shared_.autostart->set(false);
  start_server();
  start_client();
  ASSERT_TRUE(eventually([&] { return tray_value().host.code == 654321u; }, std::chrono::seconds(10)));
  EXPECT_EQ(tray_value().agent, (shell::AgentLink{true, true, false, false}));
  client_->send({{"type", "setTheme"}, {"theme", "light"}});
  client_->send({{"type", "kickAll"}});
  ASSERT_TRUE(eventually([&] { return host_->calls().size() == 1; }));
  EXPECT_THAT(settings_->calls(), ElementsAre("theme light"));
  EXPECT_THAT(host_->calls(), ElementsAre("kickAll"));
}

TEST_F(TrayClientTest, WhileThePipeIsDownOnlyTheNewestSettingsAreKeptAndTheServiceStateIsShown) {
  probe_->console = 2;
  start_client();
  client_->send({{"type", "setTheme"}, {"theme", "light"}});
  client_->send({{"type", "kickAll"}});
  client_->send({{"type", "setTheme"}, {"theme", "dark"}});
  client_->send({{"type", "setUpdate"}, {"channel", "stable"}, {"check", false}});
  client_->send({{"type", "setLanguage"}, {"lang", "zh"}});
  wait_two_checks();
  EXPECT_EQ(tray_value().agent, (shell::AgentLink{false, true, true, false}));
  start_server();
  ASSERT_TRUE(eventually([&] { return settings_->calls().size() == 3; }, std::chrono::seconds(10)));
  EXPECT_THAT(settings_->calls(), ElementsAre("language zh", "theme dark", "update stable false"));
  EXPECT_TRUE(host_->calls().empty());
  EXPECT_TRUE(tray_value().agent->connected);
}

TEST_F(TrayClientTest, AcrossAReconnectOnlyTheNewestSettingsFromWhileThePipeWasDownAreSent) {
  start_server();
  start_client();
  ASSERT_TRUE(eventually([&] { return tray_value().agent->connected; }, std::chrono::seconds(10)));
  server_.reset();  // the agent went; the service runs on and starts another
  ASSERT_TRUE(eventually([&] { return !tray_value().agent->connected; }, std::chrono::seconds(10)));
  client_->send({{"type", "setTheme"}, {"theme", "light"}});
  client_->send({{"type", "kickAll"}});
  client_->send({{"type", "setTheme"}, {"theme", "dark"}});
  wait_two_checks();
  EXPECT_EQ(exit_code_.get_future().wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  start_server();
  ASSERT_TRUE(eventually([&] { return !settings_->calls().empty(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(eventually([&] { return tray_value().agent->connected; }, std::chrono::seconds(10)));
  EXPECT_THAT(settings_->calls(), ElementsAre("theme dark"));
  EXPECT_TRUE(host_->calls().empty());
}

TEST_F(TrayClientTest, TheTrayQuitsWhenTheServiceStopsAfterAStatusWasSeen) {
  // Before any status the client keeps trying, whatever the service says.
  probe_->state = ServiceState::Stopped;
  start_client();
  wait_two_checks();
  probe_->state = ServiceState::Running;
  start_server();
  ASSERT_TRUE(eventually([&] { return tray_value().agent->connected; }, std::chrono::seconds(10)));
  probe_->state = ServiceState::Stopped;
  server_.reset();  // the agent goes with the service
  auto code = exit_code_.get_future();
  ASSERT_EQ(code.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(code.get(), 0);
  EXPECT_FALSE(tray_value().agent->connected);
  EXPECT_EQ(tray_value().host, shell::HostStatus{});
}

}  // namespace
}  // namespace corvane::winsvc
