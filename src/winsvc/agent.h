// The host agent (`--agent`): the host of an all-users installation, started
// by the service in the console's session. It runs the host and the server
// ends of the tray pipe and the clipboard-files pipe, and ends when its stop
// event is set, the service process goes away or it gets SIGTERM, SIGINT or
// SIGHUP (systemd ends a session's scope with SIGTERM), with remote control
// ended, the virtual displays restored and both pipes' sockets and lock
// files removed. Log target corvane_lib::winsvc::agent.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "src/shell/app_state.h"
#include "src/winsvc/clip/server.h"
#include "src/winsvc/ipc.h"

namespace corvane::winsvc {

struct AgentEnv {
  // Starts the host on `executor`, writing its status into `ui`.
  std::function<std::shared_ptr<shell::InProcessHost>(shell::UiHandle ui, boost::asio::any_io_executor executor)>
      start_host;
  std::shared_ptr<AgentSettings> settings;
  // Starts the clipboard-files pipe server, which the agent keeps until it
  // ends (null: none runs).
  std::function<std::unique_ptr<clip::ClipPipeServer>()> spawn_clip_pipe_server;
  // Runs after the pipe servers were spawned (tests).
  std::function<void(const TrayPipeShared&)> started;
};

// The value of `option` among `args` (the first occurrence; its value is the
// next argument): an unsigned decimal number with an optional leading "+",
// at most `max`; none when missing or unreadable.
std::optional<std::uint64_t> agent_option(std::span<const std::string> args, std::string_view option, std::uint64_t max);

// The `--agent` mode with the arguments after `--agent`: 0 when its stop
// event or the service ended it, 1 when another host runs or the service is gone.
int run_agent(std::span<const std::string> args, AgentEnv env);

// The program's own agent environment.
AgentEnv program_agent_env();

}  // namespace corvane::winsvc
