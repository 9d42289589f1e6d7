// The program's console: the console endpoint (link/console/) over the
// shell's state. `ShellConsoleApp` answers what a console connection asks of
// the application; `ShellConsoleService` starts the endpoint at the first
// `console_url` and runs it on threads of its own for the life of the
// process.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/task_set.h"
#include "base/watch.h"
#include "link/console/service.h"
#include "src/config/relay.h"
#include "src/shell/app_state.h"

namespace corvane::shell {

// Follows the shell's state for the console. The identity is read from
// `AppState` under its `host_lock` at each call; the console switch and the
// relay settings are mirrored into the two watched cells the console
// connections wait on, by two tasks on `executor` that end with this object
// (or, for the switch, when the UI state closes, which reads as off).
// `relay` must outlive this object and every task on `executor`.
class ShellConsoleApp final : public link::console::ConsoleApp {
 public:
  ShellConsoleApp(std::weak_ptr<AppState> state, boost::asio::any_io_executor executor,
                  Watch<config::RelaySettings>& relay = config::relay_settings_cell());
  ~ShellConsoleApp() override;
  ShellConsoleApp(const ShellConsoleApp&) = delete;
  ShellConsoleApp& operator=(const ShellConsoleApp&) = delete;

  std::optional<link::console::ConsoleIdentity> console_identity() override;
  Watch<bool>& console_enabled() override { return cells_->enabled; }
  Watch<std::shared_ptr<const config::RelaySettings>>& relay_settings() override { return cells_->relay; }
  nlohmann::json app_info(const config::RelaySettings& settings) override;

  // The cells the tasks write; shared with them so that a task resumed
  // after this object went never touches freed memory.
  struct Cells {
    explicit Cells(bool on, std::shared_ptr<const config::RelaySettings> settings)
        : enabled(on), relay(std::move(settings)) {}
    Watch<bool> enabled;
    Watch<std::shared_ptr<const config::RelaySettings>> relay;
  };

 private:
  std::weak_ptr<AppState> state_;
  std::shared_ptr<Cells> cells_;
  TaskSet tasks_;
};

// The application information a console connection answers `appInfo` with:
// hostname, version, server, pinned, lang and configPath.
nlohmann::json console_app_info(const config::RelaySettings& settings);

// The console service of the tray/UI process. Its endpoint, connections and
// the app's mirroring tasks run on `threads` threads of its own, started by
// the first `url`; `stop` (or the destructor) ends them and joins the
// threads, so neither may run on one of those threads. Exit stops it while
// the application state lives.
class ShellConsoleService final : public ConsoleService {
 public:
  explicit ShellConsoleService(link::console::ConsoleEnv env = {}, int threads = 2);
  ~ShellConsoleService() override;
  ShellConsoleService(const ShellConsoleService&) = delete;
  ShellConsoleService& operator=(const ShellConsoleService&) = delete;

  boost::asio::awaitable<Result<std::string>> url(std::shared_ptr<AppState> state) override;
  void stop() override;
  // The endpoint once started (tests).
  std::shared_ptr<link::console::ConsoleEndpoint> endpoint() const { return cell_.endpoint(); }
  // Relay settings for the app, in place of the process's (tests); before the first `url`.
  void use_relay_cell(Watch<config::RelaySettings>& relay) { relay_ = &relay; }

 private:
  // Under mutex_.
  void start_threads();

  link::console::ConsoleEnv env_;
  Watch<config::RelaySettings>* relay_ = nullptr;
  int thread_count_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::shared_ptr<ShellConsoleApp> app_;
  // Declared last: its endpoint goes before the context it was made on.
  link::console::ConsoleUrlCell cell_;
};

}  // namespace corvane::shell
