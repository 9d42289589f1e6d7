// The tray pipe "quorbent-host-<session>" between the host agent and the
// signed-in user's tray/UI process: the agent's server with one task per
// connected tray, and the tray's client.
//
// Framing, both ways: UTF-8 text, one JSON object per line ending in "\n" (a
// "\r" before it is dropped; bytes after the last "\n" at the end of the
// stream form one more line). A status line may hold at most 16 MiB, a
// request line (the tray's) 1 MiB; a longer one ends the connection. Log
// target corvane_lib::winsvc::ipc.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/watch.h"
#include "link/relay/settings.h"
#include "platform/pipe.h"
#include "platform/session.h"
#include "src/shell/app_state.h"
#include "src/winsvc/ipc_messages.h"

namespace corvane::winsvc {

inline constexpr std::size_t kMaxLine = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxRequestLine = 1024 * 1024;
// Trays connected at once; a further one takes the place of the one idle
// longest, which is closed.
inline constexpr std::size_t kMaxTrays = 16;

// "quorbent-host-<session>".
std::string tray_pipe_name(std::uint32_t session);

// What the agent's requests change beyond the host: config.toml, the service
// and the relay settings. Blocking; called on the pipe's worker threads.
class AgentSettings {
 public:
  virtual ~AgentSettings() = default;
  virtual Result<void> apply_autostart(bool on) = 0;
  virtual Result<void> save_devices(const std::vector<devices::Device>& list) = 0;
  virtual Result<void> save_console_identity(const std::string& key) = 0;
  virtual Result<void> save_language(config::UiLanguage lang) = 0;
  virtual Result<void> save_theme(config::Theme theme) = 0;
  virtual Result<void> save_update(config::UpdateChannel channel, bool check) = 0;
  // Checks the texts, then saves and applies them.
  virtual Result<void> apply_server(const std::string& server, const std::string& fingerprint) = 0;
};

// The program's own: config.toml beside the program, the service's start
// type and the process's relay settings.
std::shared_ptr<AgentSettings> program_agent_settings();

// What the agent hands its tray pipe server; copied into every connection.
struct TrayPipeShared {
  shell::UiHandle ui;
  // The host's local commands and its shared record (pairing resets, lock
  // on end, remote terminals).
  std::shared_ptr<shell::InProcessHost> host;
  std::shared_ptr<Watch<bool>> autostart;
  std::shared_ptr<AgentSettings> settings;
  // The relay settings the status reports; changes wake the connections.
  Watch<link::relay::RelaySettings>* relay = nullptr;
  // Where the clients' sessions come from; null: the process's provider.
  platform::SessionProvider* sessions = nullptr;
};

// The status a tray gets now.
AgentStatus build_agent_status(const TrayPipeShared& shared);

// One connected tray, until it closes the pipe (ok) or a read, a write, a
// line that isn't UTF-8 or a closed source ends it (the error).
boost::asio::awaitable<Result<void>> serve_tray_connection(platform::PipeSocket pipe, TrayPipeShared shared);

// The accept loop of the agent's session's pipe; ends only when the pipe
// can't be created ("the tray can't reach the host: ...").
boost::asio::awaitable<void> run_tray_pipe_server(TrayPipeShared shared, std::uint32_t session);

// Starts `run_tray_pipe_server` on `executor`, detached, for this process's session.
void spawn_tray_pipe_server(boost::asio::any_io_executor executor, TrayPipeShared shared);

// ---- the tray's side ----

enum class ServiceState : std::uint8_t { Missing, Stopped, Starting, Running, Stopping };
std::string_view service_state_name(ServiceState state);

struct TrayClientEnv {
  // The pipe's session (this process's).
  std::uint32_t session = 0;
  // The service's state and the console's session; blocking.
  std::function<std::pair<ServiceState, std::uint32_t>()> query_service;
  // Ends the tray/UI process with this exit code.
  std::function<void(int)> request_exit;
  // Publishes the agent's relay server choice in this process.
  std::function<void(const ServerChoice&)> apply_server = [](const ServerChoice&) {};
  platform::PipeOwner owner{};
  Clock* clock = &Clock::system();
};

// The tray pipe client: `send` queues a `ToAgent` (the shell's JSON form)
// without waiting; `stop` ends the task and drops what is queued.
std::shared_ptr<shell::AgentPipe> spawn_tray_ipc_client(shell::UiHandle ui, boost::asio::any_io_executor executor,
                                                         TrayClientEnv env);

}  // namespace corvane::winsvc
