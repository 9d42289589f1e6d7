/*
 * Tells whether this process belongs to an all-users installation, asks the service to start or
 * stop, and retires a per-user copy once the service appears. AllUsersWatcher polls on its own
 * thread and, at the first yes, shuts this process down step by step, handing only the window work
 * to the main thread. Service errors are logged here instead of being returned, so callers carry
 * on.
 */
#include "src/shell/all_users.h"

#include <chrono>
#include <future>

#include "base/log.h"
#include "src/config/store.h"
#include "src/shell/tray_menu.h"
#include "src/shell/windows.h"
#include "src/winsvc/user.h"

namespace corvane::shell {
namespace {

const auto& logger() {
  static const auto l = log::get("corvane_lib");
  return l;
}

constexpr auto kWatchInterval = std::chrono::seconds(15);
constexpr auto kCloseLimit = std::chrono::seconds(5);

class NoCorvaneService final : public CorvaneService {
 public:
  Result<std::optional<std::filesystem::path>> registered_program() override { return std::nullopt; }
  bool installed() override { return false; }
  Result<void> start() override { return fail("the Corvane service isn't installed"); }
  Result<void> stop() override { return {}; }
};

}  // namespace

std::shared_ptr<CorvaneService> no_corvane_service() { return std::make_shared<NoCorvaneService>(); }

std::optional<InstallKind> service_install_kind(CorvaneService& service,
                                                const std::optional<std::filesystem::path>& program) {
  auto registered = service.registered_program();
  if (!registered) {
    log::get("corvane_lib::winsvc")->warn("can't check the Corvane service: {}", registered.error().chain());
    return std::nullopt;
  }
  // A missing service is an ordinary answer, so it gives none without a warning, unlike the failed
  // query above.
  if (!*registered) return std::nullopt;
  if (!program) {
    log::get("corvane_lib::winsvc")->warn("can't check the Corvane service: this program's path is unknown");
    return std::nullopt;
  }
  if (winsvc::same_exe_path(**registered, *program)) return InstallKind::AllUsers;
  return std::nullopt;
}

void stop_service_for_quit(const AppState& state) {
  if (!state.all_users || !state.service) return;
  if (auto ok = state.service->stop(); !ok) logger()->warn("can't stop the Corvane service: {}", ok.error().chain());
}

// The detached thread holds its own reference, so the service lives until start() returns. A null
// service keeps the preset error and ends in the same warning.
void start_service_in_background(std::shared_ptr<CorvaneService> service) {
  std::thread([service = std::move(service)] {
    Result<void> ok = fail("the Corvane service isn't installed");
    if (service) ok = service->start();
    if (!ok) logger()->warn("can't start the Corvane service: {}", ok.error().chain());
  }).detach();
}

void close_main_and_tray(webview::App& app) {
  close_popout_windows(app);
  if (auto main = app.window("main")) main->destroy();
  (void)app.remove_tray(kTrayId);
}

AllUsersWatcher::AllUsersWatcher(webview::App& app, std::shared_ptr<CorvaneService> service, Clock& clock,
                                 std::function<void()> release_instance)
    : app_(app), service_(std::move(service)), clock_(clock), release_instance_(std::move(release_instance)) {
  // Started last, once the members that run() reads are set.
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

AllUsersWatcher::~AllUsersWatcher() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void AllUsersWatcher::run(std::stop_token stop) {
  do {
    // The wait comes before the check, so nothing is asked in the first 15 s; a wait cut short by
    // the stop request leaves without asking.
    if (!clock_.wait_for(kWatchInterval, stop)) return;
  } while (!service_->installed());
  logger()->info("Corvane got installed for all users, this copy steps aside");
  auto& state = app_state(app_);
  {
    // The host of this process stops here, so two hosts never run at once.
    std::lock_guard lock(state.host_lock);
    stop_host_backend(state.backend);
    state.backend = NoBackend{};
    state.console_identity.reset();
  }
  config::stop_config_writes();
  // Shared with the posted task, which may run after the wait below has given up.
  auto done = std::make_shared<std::promise<void>>();
  auto closed = done->get_future();
  app_.post([this, done] {
    close_main_and_tray(app_);
    done->set_value();
  });
  // A main thread that doesn't get to it in time doesn't hold the step-aside up.
  (void)closed.wait_for(kCloseLimit);
  // Released before the message goes up, so another copy needn't wait for that call to return.
  if (release_instance_) release_instance_();
  winsvc::show_step_aside_message();
  app_.request_exit(0);
}

}  // namespace corvane::shell
