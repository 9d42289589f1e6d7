// The shell's side of an all-users installation, over a scripted service:
// the installation kind, starting and stopping the service, and the
// step-aside of a per-user copy once the service gets installed.
#include "src/shell/all_users.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/dialog.h"
#include "platform/instance.h"
#include "platform/user_registry.h"
#include "src/config/test_fixture.h"
#include "src/shell/commands.h"
#include "src/shell/fake_in_process_host.h"
#include "src/shell/startup.h"
#include "src/shell/tray_menu.h"
#include "src/shell/windows.h"
#include "tests/support/eventually.h"

namespace corvane::shell {
namespace {

using ::testing::HasSubstr;

// The service as a script: what it answers, and what it was asked.
class ScriptedService final : public CorvaneService {
 public:
  // A scripted error wins over `registered`, so a case can set both.
  Result<std::optional<std::filesystem::path>> registered_program() override {
    if (!query_error.empty()) return fail("{}", query_error);
    return registered;
  }
  // The check counts itself before comparing. With installed_after = 1 the first call tests 1 > 1
  // and says no, the second tests 2 > 1 and says yes; 0 would say yes at once.
  bool installed() override {
    checks.fetch_add(1);
    return installed_after >= 0 && checks.load() > installed_after;
  }
  Result<void> start() override {
    // Counted before the scripted error is looked at, so a failed start still shows in `starts`;
    // stop() does the same.
    starts.fetch_add(1);
    if (!start_error.empty()) return fail("{}", start_error);
    return {};
  }
  Result<void> stop() override {
    stops.fetch_add(1);
    if (!stop_error.empty()) return fail("{}", stop_error);
    return {};
  }

  std::optional<std::filesystem::path> registered;
  std::string query_error, start_error, stop_error;
  int installed_after = -1;  // installed from the check after this many; never when negative
  // Atomic because the watcher's thread, the background start and the app's loop count here while
  // the test's thread reads.
  std::atomic<int> checks{0}, starts{0}, stops{0};
};

class RecordingPipe final : public AgentPipe {
 public:
  void send(nlohmann::ordered_json message) override {
    std::lock_guard lock(mutex);
    sent.push_back(message.dump());
  }
  void stop() override { stopped.store(true); }
  std::mutex mutex;
  std::vector<std::string> sent;
  std::atomic<bool> stopped{false};
};

// Sets an environment variable for the scope, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied into a string, because the pointer from getenv may not survive the setenv that
    // follows.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An empty optional means the variable didn't exist, so it is removed again; one that was set
    // but empty gets its empty value back.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name has to outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Each row pairs what the service reports with what this process knows of its own path. Two rows
// warn: the failed query and the unknown program path. A different or vanished program gives none
// silently, since the service did answer.
TEST(AllUsersKind, OnlyAServiceThatStartsThisProgramMakesItAllUsers) {
  config::testing::TempDir dir;
  config::testing::write_file(dir.path / "corvane", "x");
  config::testing::write_file(dir.path / "other", "y");
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> registered;
    std::string error;
    std::optional<std::filesystem::path> program;
    std::optional<InstallKind> kind;
    bool warns;
  };
  const Case cases[] = {
      {"not installed", std::nullopt, "", dir.path / "corvane", std::nullopt, false},
      {"this program", dir.path / "corvane", "", dir.path / "corvane", InstallKind::AllUsers, false},
      {"this program by another road", dir.path / "." / "corvane", "", dir.path / "corvane", InstallKind::AllUsers, false},
      {"another program", dir.path / "other", "", dir.path / "corvane", std::nullopt, false},
      {"a program that is gone", dir.path / "gone", "", dir.path / "corvane", std::nullopt, false},
      {"the query fails", std::nullopt, "access denied", dir.path / "corvane", std::nullopt, true},
      {"this program's path unknown", dir.path / "corvane", "", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService service;
    service.registered = c.registered;
    service.query_error = c.error;
    // Made anew for each row, so a warning from one can't count for the next.
    log::Capture capture;
    EXPECT_EQ(service_install_kind(service, c.program), c.kind);
    EXPECT_EQ(capture.contains("corvane_lib::winsvc", log::Level::warn, "can't check the Corvane service: "), c.warns);
  }
}

// The tray/UI process in model mode with its AppState, the service scripted.
class AllUsersTest : public config::testing::ConfigTest {
 protected:
  // Brings the app up in the order the handlers rely on: the AppState is managed before the tray,
  // the loop and the window exist. The loop gets a thread of its own that plays the main thread,
  // which leaves the test's thread free to wait and assert. It returns once the main window is
  // there, so a test has something to close.
  void start(InstallKind kind) {
    webview::ShellOptions options;
    options.assets.add("/index.html", "<html><head></head></html>");
    options.monitors = std::vector<webview::Monitor>{{"A", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0}};
    app_ = std::make_unique<webview::App>(std::move(options));
    auto state = std::make_shared<AppState>(UiState::create(), Theme::System, kind, nullptr);
    state->service = service_;
    state->backend = InProcessBackend{host_};
    app_->manage(std::move(state));
    app_->on_window_event([this](webview::Window& w, webview::WindowEventKind k) { on_main_window_event(*app_, w, k); });
    ASSERT_TRUE(app_->start());
    ASSERT_TRUE(app_->create_tray(std::string(kTrayId), grey_tray_icon(), "Vantorel", build_tray_menu(UiValue{}, config::current_ui_language())));
    // One test calls start() several times, so the flag of the run before has to be cleared before
    // the new loop begins.
    finished_.store(false);
    loop_ = std::thread([this] {
      // The result is stored before the flag is raised, so once exited() says true the exit code
      // is in place.
      exit_code_ = app_->run(on_run_event);
      finished_.store(true);
    });
    app_->run_on_main([&] { show_main_window(*app_); });
    ASSERT_TRUE(testing::eventually([&] { return app_->window("main") != nullptr; }));
  }
  ~AllUsersTest() override {
    // The watcher goes first: its thread uses the app and the clock by reference. The loop is then
    // ended and joined, and pending saves are drained while the AppState still exists. A test may
    // have joined the loop itself, hence the joinable() check.
    watcher_.reset();
    if (app_) {
      app_->request_exit(0);
      if (loop_.joinable()) loop_.join();
      app_state(*app_).saves.drain();
    }
  }
  bool exited() const { return finished_.load(); }

  platform::testing::ScopedRegistry registry_{dir_.path / "registry"};
  std::shared_ptr<ScriptedService> service_ = std::make_shared<ScriptedService>();
  std::shared_ptr<FakeInProcessHost> host_ = std::make_shared<FakeInProcessHost>();
  std::unique_ptr<webview::App> app_;
  std::thread loop_;
  std::optional<Result<int>> exit_code_;  // read after the loop's thread is joined
  std::atomic<bool> finished_{false};
  ManualClock clock_;
  std::unique_ptr<AllUsersWatcher> watcher_;
};

// Walks the watcher through one no and one yes, then checks each effect of the step-aside: host,
// backend, configuration writes, tray, window, instance, message and exit code.
TEST_F(AllUsersTest, APerUserCopyStepsAsideOnceTheServiceIsInstalled) {
  start(InstallKind::PerUser);
  // The step-aside message offers to uninstall this copy; the script answers No.
  platform::testing::ScopedMessageBoxes boxes(platform::BoxAnswer::No);
  auto& clock = clock_;
  std::atomic<bool> released{false};
  service_->installed_after = 1;  // the first check says no, the second yes
  log::Capture capture;
  watcher_ = std::make_unique<AllUsersWatcher>(*app_, service_, clock, [&] { released.store(true); });

  // Nothing is asked before 15 s have passed on the clock.
  clock.advance(std::chrono::seconds(14));
  EXPECT_EQ(service_->checks.load(), 0);
  // The watcher's thread may enter its wait only after the 14 s were added, so the clock moves on
  // by 1 s at a time until the first check shows up.
  ASSERT_TRUE(testing::eventually([&] {
    clock.advance(std::chrono::seconds(1));
    return service_->checks.load() >= 1;
  }));
  // The first check said no, so nothing may have been shut down yet.
  EXPECT_FALSE(host_->stopped.load());
  // Each round adds a full interval, enough to let the second check through; later rounds only
  // give the shutdown time to finish.
  ASSERT_TRUE(testing::eventually([&] {
    clock.advance(std::chrono::seconds(15));
    return exited();
  }));
  loop_.join();
  ASSERT_TRUE(*exit_code_);
  EXPECT_EQ(**exit_code_, 0);
  // Exactly two, because the polling ends at the first yes however far the clock moves on.
  EXPECT_EQ(service_->checks.load(), 2);
  EXPECT_TRUE(capture.contains("corvane_lib", log::Level::info, "Corvane got installed for all users, this copy steps aside"));
  EXPECT_TRUE(host_->stopped.load());
  EXPECT_TRUE(std::holds_alternative<NoBackend>(app_state(*app_).backend));
  EXPECT_TRUE(config::config_writes_stopped());
  EXPECT_EQ(app_->tray_by_id(kTrayId), nullptr);
  EXPECT_EQ(app_->window("main"), nullptr);
  EXPECT_TRUE(released.load());
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_THAT(boxes.shown()[0].text, HasSubstr("Uninstall the copy installed just for you now?"));
}

// The clock never moves here, so only the stop request from the destructor can end the wait. That
// path returns before installed() is called, which is why the count stays at 0.
TEST_F(AllUsersTest, TheWatcherEndsWithItsOwnerWithoutAsking) {
  start(InstallKind::PerUser);
  watcher_ = std::make_unique<AllUsersWatcher>(*app_, service_, clock_, nullptr);
  watcher_.reset();
  EXPECT_EQ(service_->checks.load(), 0);
  EXPECT_FALSE(host_->stopped.load());
}

// Each case builds a whole app, quits it and takes it down. The service is asked to stop only for
// AllUsers, while the host of this process stops and the exit code is 0 in all three, a refused
// stop included.
TEST_F(AllUsersTest, QuitAsksTheServiceToStopOnlyForAllUsersAndGoesOnWhenItCant) {
  struct Case {
    InstallKind kind;
    std::string stop_error;
    int stops;
    bool warns;
  };
  const Case cases[] = {
      {InstallKind::AllUsers, "", 1, false},
      {InstallKind::AllUsers, "ControlService(STOP): access denied", 1, true},
      {InstallKind::PerUser, "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop_error);
    // Replaced before start(), which hands the current service_ to the new AppState.
    service_ = std::make_shared<ScriptedService>();
    service_->stop_error = c.stop_error;
    log::Capture capture;
    start(c.kind);
    // Posted so that quitting runs on the loop's thread; the join below returns once that has
    // ended the loop.
    app_->post([this] { quit_app(*app_); });
    loop_.join();
    ASSERT_TRUE(*exit_code_);
    EXPECT_EQ(**exit_code_, 0);
    EXPECT_EQ(service_->stops.load(), c.stops);
    EXPECT_TRUE(host_->stopped.load());
    // With an empty stop_error the text is just the prefix, so the cases that expect no warning
    // rule out a failed stop for whatever reason.
    EXPECT_EQ(capture.contains("corvane_lib", log::Level::warn, "can't stop the Corvane service: " + c.stop_error),
              c.warns);
    // The saves belong to the AppState, so they are finished before the app is let go.
    app_state(*app_).saves.drain();
    app_.reset();
    exit_code_.reset();
    // A fresh host, because the old one's `stopped` flag would satisfy the next case's check
    // before its quit had run.
    host_ = std::make_shared<FakeInProcessHost>();
  }
}

TEST_F(AllUsersTest, StartServiceRunsOffTheMainThreadAndWarnsOnFailure) {
  service_->start_error = "the Corvane service isn't installed";
  log::Capture capture;
  start(InstallKind::PerUser);
  app_->post([this] { run_app_action(*app_, Action{Action::Kind::StartService}); });
  // The start runs on a detached thread that reports only through the log, so the test waits for
  // the warning instead of a return value.
  ASSERT_TRUE(testing::eventually([&] {
    return capture.contains("corvane_lib", log::Level::warn,
                            "can't start the Corvane service: the Corvane service isn't installed");
  }));
  EXPECT_EQ(service_->starts.load(), 1);
}

// Runs the real run_app with a scripted service and pipe. Because the registered program is this
// one, the start has to pick the agent pipe over a host of its own and ask the service to start.
TEST_F(AllUsersTest, AnAllUsersStartTalksToTheAgentThroughThePipeAndStartsTheService) {
  // The service starts this very program (the configuration's program path).
  config::testing::write_file(dir_.path / "corvane.exe", "x");
  service_->registered = dir_.path / "corvane.exe";
  std::filesystem::create_directories(dir_.path / "run");
  std::filesystem::create_directories(dir_.path / "tmp");
  // The XDG convention wants the runtime directory open to its owner alone.
  std::filesystem::permissions(dir_.path / "run", std::filesystem::perms::owner_all);
  ScopedEnv runtime("XDG_RUNTIME_DIR", (dir_.path / "run").string());
  ScopedEnv temp("TMPDIR", (dir_.path / "tmp").string());

  auto pipe = std::make_shared<RecordingPipe>();
  // Carries the UiHandle from the thread that runs run_app to the test, and tells the test that
  // the pipe was asked for.
  auto started = std::make_shared<std::promise<UiHandle>>();
  StartupEnv env;
  env.service = service_;
  env.start_host = [](UiHandle, boost::asio::any_io_executor) -> std::shared_ptr<InProcessHost> {
    ADD_FAILURE() << "an all-users start ran a host of its own";
    return nullptr;
  };
  env.start_agent_pipe = [pipe, started](UiHandle ui, boost::asio::any_io_executor, std::function<void(int)>) -> std::shared_ptr<AgentPipe> {
    started->set_value(std::move(ui));
    return pipe;
  };
  env.shell.assets.add("/index.html", "<html><head></head></html>");
  env.shell.monitors = std::vector<webview::Monitor>{{"A", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0}};
  int code = -1;
  // run_app blocks until the app ends, so it gets its own thread; `code` is read only after the
  // join.
  std::thread process([&] { code = run_app({}, std::move(env)); });

  auto ui_started = started->get_future();
  ASSERT_EQ(ui_started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  {
    // Held only inside this block, so the test has let go of the handle before the process is told
    // to quit.
    auto ui = ui_started.get();
    const auto snap = ui->read();
    ASSERT_TRUE(snap.value->agent);
    EXPECT_EQ(*snap.value->agent, (AgentLink{false, false, false, true}));
    // The autostart setting belongs to the agent in an all-users installation.
    EXPECT_FALSE(snap.value->autostart);
  }
  // The service is started in the background, so the call may come after the pipe is up.
  EXPECT_TRUE(testing::eventually([&] { return service_->starts.load() == 1; }));

  // The installer's quit ends the process without stopping the service.
  ASSERT_TRUE(testing::eventually([&] {
    // Sent again until it succeeds, since the process may not be listening yet. The directory is
    // the one under XDG_RUNTIME_DIR set above.
    return platform::send_instance_signal(dir_.path / "run" / "corvane", platform::InstanceSignal::Quit).has_value();
  }));
  process.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(pipe->stopped.load());
  EXPECT_EQ(service_->stops.load(), 0);
}

}  // namespace
}  // namespace corvane::shell
