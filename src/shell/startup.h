// The tray/UI process from its start to its exit: the command-line modes,
// the installation kind, the single instance, the shell with its setup step,
// run events and exit order.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "src/shell/all_users.h"
#include "src/shell/app_state.h"
#include "src/shell/webview/shell.h"
#include "src/winsvc/modes.h"

namespace corvane::shell {

// What start-up uses of the parts other subsystems provide.
struct StartupEnv {
  // The all-users service and the tray pipe to its agent (the service
  // module provides them; this build has no service).
  std::shared_ptr<CorvaneService> service = no_corvane_service();
  AgentPipeStarter start_agent_pipe;
  // What the step-aside watcher waits on.
  Clock* clock = &Clock::system();
  // Starts the host in this process; writes `UiState.host`.
  std::function<std::shared_ptr<InProcessHost>(UiHandle, boost::asio::any_io_executor)> start_host;
  std::shared_ptr<ConsoleService> console;
  winsvc::ServiceModes service_modes;
  webview::ShellOptions shell;
};

// The web UI's asset table (in "_table" of the built page's folder):
// $CORVANE_UI_DIR, else "ui" beside the program, else the build tree's
// "../ui/dist"; a small page saying the UI isn't built when none has a
// readable table.
webview::AssetTable find_web_ui();

// The program. `args` are the arguments without the program path.
int run_app(std::span<const std::string> args, StartupEnv env);

// The host started in this process with the program's own relay settings.
std::shared_ptr<InProcessHost> start_in_process_host(UiHandle ui, boost::asio::any_io_executor executor);

// Exit: stops the back end, wipes the console identity, destroys the
// windows and deletes the web-view folders.
void on_run_event(webview::App& app, webview::RunEvent& event);

}  // namespace corvane::shell
