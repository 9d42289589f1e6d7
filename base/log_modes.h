// The command-line modes' logging set-ups (the tray/UI process uses
// log::init_from_env). One-shot modes (installers): a fixed "info", to
// standard error with timestamps, never coloured. Long-running background
// modes (service, agent, terminal helper): `CORVANE_LOG` (else the default),
// each line "Corvane: " and the record without timestamp or colour, to
// standard error in place of the debugger output.
#pragma once

#include <memory>

#include <spdlog/formatter.h>

namespace corvane::log {

enum class LineLayout {
  // "2026-01-02T03:04:05.123456Z  INFO corvane_lib: message name=value"
  Timestamped,
  // "Corvane:  INFO corvane_lib: message name=value", where the debugger
  // output would take it
  DebuggerOutput,
};

// The formatter of every log line: the level upper-case and right-aligned in
// five characters (" INFO", " WARN", "ERROR", "DEBUG", "TRACE"), the target,
// a colon, the message with its fields.
std::unique_ptr<spdlog::formatter> make_line_formatter(LineLayout layout);

void init_oneshot();
void init_long_running();

}  // namespace corvane::log
