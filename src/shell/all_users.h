// The shell's side of an all-users installation: what it asks of the
// all-users service (whether it is installed and which program it starts,
// starting and stopping it), the tray pipe client that connects this process
// to the host agent, and the watcher that makes a per-user copy step aside
// once the program gets installed for all users.
//
// The service itself, its agent and the pipe live in the service module,
// which provides `CorvaneService` and the pipe's starter; this build has no
// service, so `no_corvane_service()` answers "not installed" everywhere.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "src/shell/app_state.h"
#include "src/shell/webview/shell.h"

namespace corvane::shell {

// The service "VantorelService" as the tray/UI process uses it. Calls block
// while the service manager answers; the shell makes them off the main
// thread where it can.
class CorvaneService {
 public:
  virtual ~CorvaneService() = default;
  // The program its registered command line starts; none when the service
  // isn't installed (or is marked for deletion).
  virtual Result<std::optional<std::filesystem::path>> registered_program() = 0;
  // Installed with its program file present. A failure on the way is logged
  // ("can't check the Corvane service: ...") and answers false.
  virtual bool installed() = 0;
  // A service that already runs is success; one that isn't installed fails
  // with "the Corvane service isn't installed".
  virtual Result<void> start() = 0;
  // Sends the stop control without waiting for the stop. A service that
  // isn't installed or isn't running counts as done.
  virtual Result<void> stop() = 0;
};

// This build's answer: no service is ever installed.
std::shared_ptr<CorvaneService> no_corvane_service();

// Starts the tray pipe client: it connects to the host agent of this
// session, writes each `ToAgent` sent to the returned pipe as one JSON line
// and applies the agent's status lines to `ui`; once the service stopped it
// ends the app through `request_exit`. The service module provides it.
using AgentPipeStarter = std::function<std::shared_ptr<AgentPipe>(UiHandle ui, boost::asio::any_io_executor executor,
                                                                  std::function<void(int)> request_exit)>;

// Whether the service starts this very program: the `AllUsers` kind, else
// none. A failure to ask is logged at warn ("can't check the Corvane
// service: ...") and counts as none.
std::optional<InstallKind> service_install_kind(CorvaneService& service,
                                                const std::optional<std::filesystem::path>& program);

// Asks the service to stop when this is an all-users installation; quitting
// goes on whatever the answer ("can't stop the Corvane service: ...").
void stop_service_for_quit(const AppState& state);

// Starts the service on a thread of its own ("can't start the Corvane
// service: ..." when it fails); the caller doesn't wait.
void start_service_in_background(std::shared_ptr<CorvaneService> service);

// Main thread: destroys the pop-outs and the main window and removes the
// tray icon.
void close_main_and_tray(webview::App& app);

// The step-aside watcher of a per-user copy: every 15 s (on `clock`) it asks
// whether the service is installed; once it is, the host of this process
// stops, configuration writes stop, the windows and the tray go (waiting at
// most 5 s for the main thread), `release_instance` lets another copy start
// in this session, the step-aside message is shown and the app exits with 0.
// The thread ends early when the watcher is destroyed.
class AllUsersWatcher {
 public:
  AllUsersWatcher(webview::App& app, std::shared_ptr<CorvaneService> service, Clock& clock,
                  std::function<void()> release_instance);
  ~AllUsersWatcher();
  AllUsersWatcher(const AllUsersWatcher&) = delete;
  AllUsersWatcher& operator=(const AllUsersWatcher&) = delete;

 private:
  void run(std::stop_token stop);

  webview::App& app_;
  const std::shared_ptr<CorvaneService> service_;
  Clock& clock_;
  const std::function<void()> release_instance_;
  std::jthread thread_;
};

}  // namespace corvane::shell
