// `AppState`: what the tray/UI process keeps between events — the host back
// end, the console identity, the web-view folders to delete, the console
// service, the current theme and the installation kind — and the seams to
// the parts that other subsystems provide: the in-process host, the tray
// pipe to the host agent and the console service.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "src/config/identity.h"
#include "src/config/settings.h"
#include "src/shell/ui_state.h"

namespace corvane::shell {

// The program's version text.
inline constexpr std::string_view kVersion = "0.4.4";

enum class InstallKind : std::uint8_t { AllUsers, PerUser };
class CorvaneService;
using config::Theme;

// The host running in this process (per-user installation). Queuing never
// blocks; once the host loop has ended a command is dropped.
class InProcessHost {
 public:
  virtual ~InProcessHost() = default;
  enum class Command : std::uint8_t { KickAll = 0, NewCode = 1 };
  virtual void send(Command command) = 0;
  // Blocking; run on worker threads.
  virtual void reset_pairing_code() = 0;
  virtual void forget_paired_controllers() = 0;
  virtual void set_lock_on_end(bool on) = 0;
  virtual void set_remote_terminal(bool on) = 0;
  virtual void set_prevent_sleep(bool on) = 0;
  // Ends the host's tasks; later calls do nothing.
  virtual void stop() = 0;
};

// The sending end of the tray pipe to the host agent (all-users
// installation): one `ToAgent` message (tag "type") per call, never blocking;
// dropped once the pipe client has ended.
class AgentPipe {
 public:
  virtual ~AgentPipe() = default;
  virtual void send(nlohmann::ordered_json message) = 0;
  virtual void stop() = 0;
};

class AppState;

// The local console service: it starts listening at the first `url` call
// and keeps its address for the life of the process. Its connections read
// the console identity and switch from `state`.
class ConsoleService {
 public:
  virtual ~ConsoleService() = default;
  // "ws://127.0.0.1:<port>/<token>".
  virtual boost::asio::awaitable<Result<std::string>> url(std::shared_ptr<AppState> state) = 0;
  // Ends the endpoint and every connection (at exit); later calls of `url` fail.
  virtual void stop() = 0;
};

struct NoBackend {};
struct InProcessBackend {
  std::shared_ptr<InProcessHost> host;
};
struct PipeBackend {
  std::shared_ptr<AgentPipe> pipe;
};
using HostBackend = std::variant<NoBackend, InProcessBackend, PipeBackend>;

// Stops the task behind `backend` (abort and close its queue).
void stop_host_backend(HostBackend& backend);

// Runs blocking jobs one after the other on one thread of its own, in the
// order they were posted, so that saves of one setting never overtake each
// other. The destructor runs what was posted and joins.
class SerialWorker {
 public:
  SerialWorker() = default;
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;
  void post(std::function<void()> job);
  // Waits until every job posted so far has run (tests).
  void drain();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t done_ = 0, posted_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

class AppState {
 public:
  AppState(UiHandle ui, Theme theme, InstallKind kind, std::shared_ptr<ConsoleService> console)
      : ui(std::move(ui)), all_users(kind == InstallKind::AllUsers), console_service(std::move(console)),
        current_theme_(theme) {}

  const UiHandle ui;
  const bool all_users;
  const std::shared_ptr<ConsoleService> console_service;
  std::atomic<bool> main_window_opening{false};
  // The all-users service (all_users.h); set before the shell runs.
  std::shared_ptr<CorvaneService> service;

  // host_lock: the back end and the console identity.
  std::mutex host_lock;
  HostBackend backend;
  std::optional<config::ConsoleIdentity> console_identity;

  Theme current_theme() const {
    std::lock_guard lock(theme_mutex_);
    return current_theme_;
  }
  void set_current_theme(Theme theme) {
    std::lock_guard lock(theme_mutex_);
    current_theme_ = theme;
  }

  void add_pending_dir(std::filesystem::path dir) {
    std::lock_guard lock(dirs_mutex_);
    pending_dirs_.push_back(std::move(dir));
  }
  std::vector<std::filesystem::path> take_pending_dirs() {
    std::lock_guard lock(dirs_mutex_);
    return std::exchange(pending_dirs_, {});
  }

  // Saves of theme, language and autostart, in request order.
  SerialWorker saves;

 private:
  mutable std::mutex theme_mutex_;
  Theme current_theme_;
  std::mutex dirs_mutex_;
  std::vector<std::filesystem::path> pending_dirs_;
};

// Turns the local console on or off: the identity is loaded (or made and
// saved) when it goes on and wiped when it goes off; `console_enabled`
// follows. Nothing happens when it already is as asked.
void set_console_enabled(AppState& app, bool on);

// Deletes `path` with its contents, retrying every 150 ms until `limit` has
// passed (at least one attempt). A folder that doesn't exist is success.
Result<void> remove_temp_dir(const std::filesystem::path& path, std::chrono::milliseconds limit);

// The user's temporary folder ($TMPDIR, else /tmp).
std::filesystem::path temp_folder();
inline constexpr std::string_view kWebviewPrefix = "corvane-webview-";
// Deletes every entry of `folder` whose name begins with the prefix.
void remove_leftover_webview_dirs(const std::filesystem::path& folder);

}  // namespace corvane::shell
