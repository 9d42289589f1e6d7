// The command-line modes' logging set-ups (the tray/UI process uses
// log::init_from_env). One-shot modes (installers): a fixed "info", to
// standard error with timestamps, never coloured. Long-running background
// modes (service, agent, terminal helper): `CORVANE_LOG` (else the default),
// each line "Corvane: " and the record without timestamp or colour, to
// standard error in place of the debugger output.
#pragma once

namespace corvane::log {

void init_oneshot();
void init_long_running();

}  // namespace corvane::log
