// The command-line modes: the first argument names one of nine modes
// (exact, case-sensitive); the dispatcher sets up that mode's logging, runs
// it and reports its exit code. Anything else is the tray/UI process's.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::winsvc {

struct ModeOutcome {
  bool handled = false;
  int exit_code = 0;
};

// The modes that belong to the all-users service (its installation, the
// agent, the virtual display driver). Each answers an exit code or an error
// (printed as "{mode} failed: {error}", exit code 1). Unset entries fail with
// "this build has no all-users service".
struct ServiceModes {
  using Mode = std::function<Result<int>(std::span<const std::string> args)>;
  Mode stop, agent, install, uninstall_service, install_vdd, uninstall_vdd;
  // `--service` under the service manager: its exit code.
  std::function<int()> service;
  // The end of `--uninstall`, after the per-user removal.
  std::function<void()> uninstall_finish;
};

// `args` are the process's arguments without the program path.
ModeOutcome run_command_line_mode(std::span<const std::string> args, const ServiceModes& service = {});

}  // namespace corvane::winsvc
