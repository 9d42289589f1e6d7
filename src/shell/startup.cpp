/*
 * Brings the desktop process up, keeps it going and takes it down in a fixed order. run_app
 * settles how the program is installed, makes sure it is the one instance of the session, fills
 * the shared UiState and AppState and then runs the app's loop. During start-up setup_app adds the
 * tray, a host back end, the main window and the UI-sync task. A per-user copy runs the host in
 * this process and copies its status into UiState, while an all-users copy talks to the service's
 * agent. Tray clicks and signals from other starts are posted to the loop, and on_run_event undoes
 * it all at exit.
 */
#include "src/shell/startup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/thread.h"
#include "platform/dialog.h"
#include "platform/instance.h"
#include "platform/system.h"
#include "src/config/settings.h"
#include "src/config/store.h"
#include "src/host/end_of_control.h"
#include "src/host/settings.h"
#include "src/host/start.h"
#include "src/host/terminal/terminal.h"
#include "src/shell/commands.h"
#include "src/shell/tray_menu.h"
#include "src/shell/ui_sync.h"
#include "src/shell/windows.h"
#include "src/winsvc/user.h"

namespace corvane::shell {
namespace {

const auto& startup_logger() {
  // A function-local static, so the logger is looked up at the first message and not before main.
  static const auto l = log::get("corvane_lib");
  return l;
}

// The host runner of this process, its status mirrored into UiState.host.
class RealHost final : public InProcessHost, public std::enable_shared_from_this<RealHost> {
 public:
  RealHost(UiHandle ui, boost::asio::any_io_executor executor)
      : ui_(std::move(ui)), status_(std::make_shared<link::host::HostStatusCell>(link::host::HostStatus{})) {
    auto code = std::make_shared<host::ControlCodeCell>();
    handle_ = host::start_host(status_, code, executor);
    // mirror() is static and gets its own copies of the pointers, so the detached coroutine
    // doesn't depend on this object staying alive.
    boost::asio::co_spawn(executor, mirror(status_, ui_), boost::asio::detached);
  }
  void send(Command command) override {
    // The handle's parts are checked before use here and in the methods below, so a host that has
    // none of them makes these calls do nothing. The result of try_send is dropped: a command that
    // can't be queued is not tried again.
    if (handle_.commands) {
      (void)handle_.commands->try_send(command == Command::KickAll ? link::host::HostCommand::KickAll
                                                                    : link::host::HostCommand::NewCode);
    }
  }
  void reset_pairing_code() override {
    if (handle_.gate) handle_.gate->pairing()->reset_code();
  }
  void forget_paired_controllers() override {
    if (handle_.gate) handle_.gate->pairing()->forget_paired();
  }
  // The switches are given the status cell and not ui_. What the tray and the page see comes back
  // through mirror(), which stays the one writer of these fields in this class.
  void set_lock_on_end(bool on) override { host::set_lock_on_end(*status_, on); }
  void set_remote_terminal(bool on) override { host::terminal::set_remote_terminal_allowed(*status_, on); }
  void set_prevent_sleep(bool on) override { host::set_prevent_sleep(*status_, on); }
  void stop() override {
    if (handle_.runner) handle_.runner->stop();
    if (handle_.commands) handle_.commands->close();
  }

 private:
  // Copies each new host status into UiState for as long as that state exists. It sleeps in
  // changed() and passes on the version it has seen, so an update made while it was copying is
  // picked up by the next round.
  static boost::asio::awaitable<void> mirror(std::shared_ptr<link::host::HostStatusCell> status, UiHandle ui) {
    std::weak_ptr<UiState> weak = ui;
    // The parameter is a strong reference that would live as long as the coroutine. Dropping it
    // leaves the weak one, so the mirror alone can't keep the state alive.
    ui.reset();
    std::uint64_t seen = 0;
    for (;;) {
      auto snap = co_await status->changed(seen);
      seen = snap.version;
      auto target = weak.lock();
      if (!target) co_return;
      const auto& s = *snap.value;
      // The controllers are rebuilt from scratch each time, but the version advances only if the
      // result differs, so a status with no visible change wakes nobody.
      target->modify_if_changed([&](UiValue& v) {
        v.host.server = s.server;
        v.host.code = s.code;
        v.host.controllers.clear();
        for (const auto& c : s.controllers) {
          v.host.controllers.push_back(Controller{.session_id = c.session_id,
                                                  .peer = Peer{c.peer.name, c.peer.ip.to_string()},
                                                  .safety = c.safety,
                                                  .terminal = c.terminal,
                                                  .application = c.application,
                                                  .view_only = c.view_only});
        }
        v.host.pairing = s.pairing;
        v.host.pairing_locked = s.pairing_locked;
        v.host.paired = s.paired;
        v.host.lock_on_end = s.lock_on_end;
        v.host.prevent_sleep = s.prevent_sleep;
        v.host.remote_terminal = s.remote_terminal;
      });
    }
  }

  UiHandle ui_;
  std::shared_ptr<link::host::HostStatusCell> status_;
  host::HostHandle handle_;
};

constexpr std::string_view kMissingUi =
    "<!doctype html><html><head><meta charset=\"UTF-8\"><title>Vantorel</title></head>"
    "<body><p>The web UI isn't built.</p></body></html>";

bool has_background_flag(std::span<const std::string> args) {
  return std::find(args.begin(), args.end(), "--background") != args.end();
}

Result<void> setup_app(webview::App& app, InstallKind kind, bool background, const StartupEnv& env) {
  auto& state = app_state(app);
  // 1. The tray icon, grey until the UI-sync task's first pass.
  auto tray = app.create_tray(std::string(kTrayId), grey_tray_icon(), "Vantorel",
                              build_tray_menu(UiValue{}, config::current_ui_language()));
  if (!tray) return std::unexpected(tray.error());
  (*tray)->on_menu([&app](const std::string& id) {
    // The click is posted to the app's loop instead of being handled inside the tray's callback.
    // The id is captured by value, because the reference is not certain to be valid by then.
    app.post([&app, id] {
      if (id == "open" || id == "attention") {
        show_main_window(app);
      } else if (id == "quit") {
        quit_app(app);
      } else if (id == "kick_all") {
        run_app_action(app, Action{Action::Kind::KickAll});
      } else if (id == "copy_code") {
        copy_control_code(*app_state(app).ui->read().value);
      }
    });
  });
  (*tray)->on_icon([&app](webview::TrayClick click) {
    if (click == webview::TrayClick::LeftUp) app.post([&app] { show_main_window(app); });
  });
  // 3. The host back end.
  HostBackend backend;
  // If no host starter is given, or no pipe comes back further down, the back end stays empty and
  // the rest of the setup goes on.
  if (kind == InstallKind::PerUser && env.start_host) {
    backend = InProcessBackend{env.start_host(state.ui, app.executor())};
  } else if (kind == InstallKind::AllUsers) {
    // Setting the agent link marks the all-users mode. Its connection flags start as false, so the
    // tray reports the service as not running until something says otherwise.
    state.ui->modify([](UiValue& v) {
      v.agent = AgentLink{false, false, false, config::current_config()->autostart};
    });
    // The service may be stopped; the pipe client keeps trying to reach its
    // agent meanwhile, so nothing here waits for the start.
    start_service_in_background(state.service);
    if (env.start_agent_pipe) {
      auto exit = [&app](int code) { app.request_exit(code); };
      if (auto pipe = env.start_agent_pipe(state.ui, app.executor(), exit)) backend = PipeBackend{std::move(pipe)};
    }
  }
  {
    // The old back end is stopped before the new one takes its place, so two hosts don't run side
    // by side. The exit steps take the same lock before they stop it.
    std::lock_guard lock(state.host_lock);
    stop_host_backend(state.backend);
    state.backend = std::move(backend);
  }
  // 4. The main window, then 5. the UI-sync task.
  if (!background) show_main_window(app);
  spawn_ui_sync_task(app);
  return {};
}

}  // namespace

std::shared_ptr<InProcessHost> start_in_process_host(UiHandle ui, boost::asio::any_io_executor executor) {
  // The strand keeps the host's work and its status mirror from running at the same time, even if
  // the executor has several threads.
  return std::make_shared<RealHost>(std::move(ui), boost::asio::make_strand(executor));
}

// Tries the folders in order and takes the first that loads: the one from the environment, then
// "ui" beside the program, then "ui/dist" one level up. For /opt/app/bin/prog those are
// /opt/app/bin/ui and /opt/app/ui/dist. If none loads, a built-in page takes their place, so the
// table always has an index.html.
webview::AssetTable find_web_ui() {
  std::vector<std::filesystem::path> candidates;
  // A variable that is set but empty counts as not set, so it adds no empty path to the list.
  if (const char* v = std::getenv("CORVANE_UI_DIR"); v != nullptr && *v != '\0') candidates.emplace_back(v);
  if (auto program = platform::program_path()) {
    candidates.push_back(program->parent_path() / "ui");
    candidates.push_back(program->parent_path().parent_path() / "ui" / "dist");
  }
  for (const auto& c : candidates) {
    auto table = webview::AssetTable::from_table(c);
    if (table) return std::move(*table);
    // A folder that doesn't load is normal while searching, so it is noted at debug level only.
    startup_logger()->debug("{}", table.error().chain());
  }
  webview::AssetTable fallback;
  fallback.add("/index.html", std::string(kMissingUi));
  return fallback;
}

void on_run_event(webview::App& app, webview::RunEvent& event) {
  if (event.kind == webview::RunEventKind::ExitRequested) {
    // A request without a code, as opposed to one made through request_exit, is refused, so the
    // program lives on in the tray. A code of 0 is still a code and lets the loop end.
    if (!event.exit_code) event.prevent_exit = true;
    return;
  }
  if (event.kind != webview::RunEventKind::Exit) return;
  auto& state = app_state(app);
  {
    // The lock is held for this block only, so it is free again during the waits below, which can
    // take seconds.
    std::lock_guard lock(state.host_lock);
    stop_host_backend(state.backend);
    state.console_identity.reset();
  }
  // Quitting during a remote control locks the screen (when asked to), and
  // the virtual display manager gets up to 5 s to give the displays back.
  host::ending_state().end_remote_control_at_exit();
  host::ending_state().wait_virtual_display_restored();
  // A session's encoding and capture threads end on their own once stopped,
  // and may still hold channels of the runtime the windows' server owns: it
  // goes only after them.
  if (!wait_detached_threads_ended(std::chrono::seconds(5))) {
    // After 5 s the exit goes on regardless, so a thread that hangs can delay quitting but not
    // prevent it.
    startup_logger()->warn("quitting before every media thread ended");
  }
  // The folders are taken before the main window goes: its window hook
  // would hand them to deletion threads, which the process's end cuts short.
  const auto dirs = state.take_pending_dirs();
  close_popout_windows(app);
  // Destroying a window ends its browser, which frees its folder.
  if (auto main = app.window("main")) main->destroy();
  if (state.console_service) state.console_service->stop();
  // Each folder gets up to 3 s, one after the other, on this thread. A failure is ignored here;
  // the next start runs its own sweep for leftover folders.
  for (const auto& dir : dirs) (void)remove_temp_dir(dir, std::chrono::seconds(3));
}

int run_app(std::span<const std::string> args, StartupEnv env) {
  ::unsetenv("CORVANE_UPGRADE");
  ::unsetenv("CORVANE_INSTALLER_VERSION");
  // The command-line modes come before everything that belongs to the tray program: a handled one
  // returns its exit code without a log set up, an instance claimed or a window made.
  if (auto mode = winsvc::run_command_line_mode(args, env.service_modes); mode.handled) return mode.exit_code;
  log::init_from_env();

  // The installation kind.
  const auto program = platform::program_path();
  // The service's answer comes first. If it gives no kind, the per-user record decides, and it
  // counts only if it names this very program file; a copy started from elsewhere ends at the
  // message box below.
  std::optional<InstallKind> kind = service_install_kind(*env.service, program);
  if (!kind) {
    auto record = winsvc::read_user_install_record();
    const auto user_log = log::get("corvane_lib::winsvc::user");
    if (!record) {
      user_log->warn("can't read the per-user installation: {}", record.error().chain());
    } else if (*record && !program) {
      user_log->warn("can't find this program's path: the path is unknown");
    } else if (*record && winsvc::same_exe_path(**record, *program)) {
      // This is the recorded per-user copy, but the service is installed as well, so it shows its
      // message and makes way for the all-users installation.
      if (env.service->installed()) {
        winsvc::show_step_aside_message();
        return 0;
      }
      kind = InstallKind::PerUser;
    }
  }
  if (!kind) {
    platform::show_message_box({"Vantorel", winsvc::needs_install_text(), platform::BoxButtons::Ok});
    return 0;
  }

  const bool background = has_background_flag(args);
  // One tray/UI process per sign-in session. A runtime folder that can't be
  // had is said, not passed over: another user may have made its name first
  // to keep this tray from starting.
  auto folder = platform::instance_folder();
  if (!folder) {
    startup_logger()->error("can't start: {}", folder.error().chain());
    return 1;
  }
  auto instance = platform::SingleInstance::acquire(*folder);
  // There are two outcomes to tell apart: an error means that the claim itself failed, while a
  // success holding nothing means that another process has it already.
  if (!instance) {
    startup_logger()->error("can't start: {}", instance.error().chain());
    return 1;
  }
  if (!*instance) {
    // A second start by hand asks the running one to show its window. A background start, such as
    // the one at sign-in, leaves quietly.
    if (!background) (void)platform::send_instance_signal(*folder, platform::InstanceSignal::Activate);
    return 0;
  }

  if (*kind == InstallKind::PerUser) {
    // A failure here only warns, and the program goes on with the configuration it has in memory.
    if (auto ok = config::refresh_config_file(); !ok) {
      startup_logger()->warn("can't create the configuration file: {}", ok.error().chain());
    }
    config::spawn_config_watcher();
    // Applied at each start, so the registry's Run value follows the setting even if it was
    // changed elsewhere meanwhile.
    if (auto ok = winsvc::set_user_autostart(config::current_config()->autostart); !ok) {
      startup_logger()->warn("can't apply the autostart setting: {}", ok.error().chain());
    }
  }
  // This comes after the instance check, so a second start has already returned and can't touch
  // the folders that the running one is using.
  remove_leftover_webview_dirs(temp_folder());

  auto ui = UiState::create();
  const auto cfg = config::current_config();
  ui->modify([&](UiValue& v) {
    v.update.status = UpdateState::Status::Idle;
    v.update.current = std::string(kVersion);
    v.update.enabled = false;
    v.update.channel = cfg->update_channel;
    v.update.auto_check = cfg->check_updates;
    v.update.can_install = true;
  });
  ui->modify([&](UiValue& v) {
    // Set for a per-user copy only. In the all-users mode the value travels in the agent link that
    // setup_app fills in.
    if (*kind == InstallKind::PerUser) v.autostart = cfg->autostart;
  });

  // Assets handed in by the caller win. The search runs only if there are none.
  if (env.shell.assets.size() == 0) env.shell.assets = find_web_ui();
  webview::App app(env.shell);
  auto state = std::make_shared<AppState>(ui, cfg->theme, *kind, env.console);
  state->service = env.service;
  app.manage(std::move(state));
  // Drops this function's own reference, so it doesn't hold the state until run_app returns.
  ui.reset();
  app.on_command([&app](webview::Call& call) { return invoke_app_command(app, call); });
  // background and env are captured by reference, which holds because both live in run_app until
  // the loop has ended.
  app.on_setup([&, kind = *kind](webview::App& a) { return setup_app(a, kind, background, env); });
  app.on_window_event([&app](webview::Window& w, webview::WindowEventKind k) { on_main_window_event(app, w, k); });
  app.on_window_open([](webview::App& a, const webview::OpenRequest& r) { return open_popout_window(a, r); });
  if (auto ok = app.start(); !ok) {
    std::fprintf(stderr, "%s\n", fmt::format("can't build the shell: {}", ok.error().chain()).c_str());
    // _Exit ends the process without running destructors or exit handlers, so nothing waits for
    // threads of a shell that is only half built.
    std::_Exit(1);
  }
  // Activation and the installer's quit reach the main thread by posting.
  if (auto ok = (*instance)->listen([&app](platform::InstanceSignal s) {
        if (s == platform::InstanceSignal::Activate) {
          startup_logger()->info("another start asked for the main window");
          app.post([&app] { show_main_window(app); });
        } else {
          log::get("corvane_lib::winsvc")->info("the installer asked Corvane to quit");
          app.request_exit(0);
        }
      });
      !ok) {
    // Without the listener the program still works; a second start just can't bring up its window.
    startup_logger()->warn("can't wait for activation: {}", ok.error().chain());
  }
  // A per-user copy steps aside once the program gets installed for all users.
  std::mutex instance_mutex;
  // This can be called by the watcher as well as at the end of run_app, so the mutex guards the
  // reset, and a second call finds nothing left to release.
  auto release_instance = [&] {
    std::lock_guard lock(instance_mutex);
    instance->reset();
  };
  std::optional<AllUsersWatcher> watcher;
  if (*kind == InstallKind::PerUser) watcher.emplace(app, env.service, *env.clock, release_instance);
  // A termination signal quits as the tray's Quit does, through the exit
  // steps (a remote control going on ends with them).
  boost::asio::signal_set signals(app.executor(), SIGTERM, SIGINT, SIGHUP);
  signals.async_wait([&app](const boost::system::error_code& ec, int signal) {
    // The cancel after the loop also completes this wait, with an error. Without this check it
    // would be taken for a signal and ask for another exit.
    if (ec) return;
    startup_logger()->info("quitting on signal {}", signal);
    app.request_exit(0);
  });
  auto code = app.run(on_run_event);
  signals.cancel();
  if (!code) {
    std::fprintf(stderr, "%s\n", code.error().chain().c_str());
    std::_Exit(1);
  }
  // The watcher holds release_instance, which refers to locals of this function, so it ends first.
  // After that the instance is released for the next start.
  watcher.reset();
  release_instance();
  return *code;
}

}  // namespace corvane::shell
