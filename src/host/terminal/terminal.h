// The host's side of remote terminals as the rest of the host sees it: the
// remote-terminal switch, the host's terminal opener (a pty in this process,
// or the terminal helper under the host agent) and the process-wide terminal
// registry.
//
// Log target "corvane_lib::host::terminal".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/watch.h"
#include "link/host/status.h"
#include "link/host/terminal.h"
#include "platform/shell.h"

namespace corvane::host::terminal {

// Set first thing by the `--agent` mode, never cleared: terminals then start
// through the helper, as the user signed in on the console.
void set_agent_mode();
bool agent_mode();

// Whether controllers may open terminals: created on first use from the
// `remote_terminal` setting; changed only by set_remote_terminal_allowed.
Watch<bool>& remote_terminal_switch();

// What the opener reads; the process's own by default.
struct SpawnerEnv {
  std::function<bool()> allowed;
  std::optional<std::string> command;  // the configured shell, trimmed non-blank
  std::function<bool()> agent;
  std::function<std::optional<std::string>()> helper_program;  // the program's own path
  // The person signed in to the agent's own session, whom its shells run as.
  std::function<std::optional<platform::UserAccount>()> console_user;
};
SpawnerEnv process_spawner_env();

// The configured shell: `terminal_shell` when its trimmed text isn't empty
// (the value itself is passed on), else none.
std::optional<std::string> configured_shell(const std::optional<std::string>& terminal_shell);

class TerminalSpawner final : public link::host::TerminalOpener {
 public:
  explicit TerminalSpawner(SpawnerEnv env) : env_(std::move(env)) {}
  // Unavailable when switched off; under the agent NoUser when nobody is
  // signed in to its session, else the helper; otherwise a pty here.
  std::expected<link::host::TerminalIo, link::host::TermFailure> open(std::uint16_t cols,
                                                                      std::uint16_t rows) override;

 private:
  SpawnerEnv env_;
};

// The registry shared by every session, KickAll and the switch; created on
// first use with the host's spawner. Its expiries run on a thread of its own
// ("corvane-terminal"), so a detached terminal always gets its expiry.
std::shared_ptr<link::host::TerminalRegistry> terminal_registry();

// Saves `remote_terminal` in config.toml; on success stores `on` in the
// switch and, when off, ends every remote terminal; in every case shows the
// value in force in `ui`. Blocking: run it off the async threads.
void set_remote_terminal_allowed(link::host::HostStatusCell& ui, bool on);
// The same against a given switch and registry (tests).
void set_remote_terminal_allowed(link::host::HostStatusCell& ui, bool on, Watch<bool>& allowed,
                                 link::host::TerminalRegistry& registry);

}  // namespace corvane::host::terminal
