#include "src/host/terminal/conpty.h"

#include <cstdlib>

#include "base/log.h"

namespace corvane::host::terminal {

std::optional<std::string> shell_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  return std::nullopt;
}

std::expected<link::host::TerminalIo, link::host::TermFailure> spawn_shell_in_pseudo_console(
    std::uint16_t cols, std::uint16_t rows, std::optional<std::string> command) {
  platform::PtyShellRequest request;
  request.command_line = platform::choose_default_shell(command, platform::default_shell_search());
  request.env = platform::build_shell_environment(platform::current_environment());
  request.cwd = shell_folder();
  request.size = platform::clamp_terminal_size(cols, rows);
  auto shell = platform::spawn_shell_in_pty(request);
  if (!shell) return std::unexpected(link::host::TermFailure{proto::TermError::SpawnFailed, shell.error().chain()});
  log::get("corvane_lib::host::terminal::conpty")
      ->info("started a shell in a pseudo console pid={} command={}", shell->control->pid(), request.command_line);
  return link::host::TerminalIo{std::make_unique<FdReader>(std::move(shell->reader)),
                                std::make_unique<FdWriter>(std::move(shell->writer)),
                                std::make_shared<PtyTerminalControl>(std::move(shell->control))};
}

}  // namespace corvane::host::terminal
