// The all-users installation as the program wires it: the service modes
// (--install, --stop, --uninstall, --service, --agent, --install-vdd,
// --uninstall-vdd) and the tray/UI process's service and tray pipe client.
#pragma once

#include "src/shell/startup.h"

namespace corvane::winsvc {

void wire_all_users(shell::StartupEnv& env);

}  // namespace corvane::winsvc
