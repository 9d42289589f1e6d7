// The two host settings that change while the program runs: locking the
// screen when remote control ends and the prevent-sleep switch. Each has a
// process value, loaded from the configuration on first use and changed only
// by its setter, and a blocking setter that saves the value in config.toml,
// changes the process value, logs and publishes it in the host status.
//
// Log target "corvane_lib::host".
#pragma once

#include "link/host/status.h"

namespace corvane::host {

// The process values; safe from any thread. The first read loads the
// configuration (once per process) when nobody has yet.
bool lock_on_end();
bool prevent_sleep();
// The remote-terminal switch in force (its setter belongs to the terminal
// service).
bool remote_terminal_allowed();

// Blocking (config.toml under the configuration lock): run off the async
// threads. A failed save, also one that fails because this process has no
// configuration file, keeps the value in force and logs a warning; frozen
// configuration writes change the value without saving. Publishes the value
// in force in every case, so a switch that had already flipped flips back.
void set_lock_on_end(link::host::HostStatusCell& status, bool on);
void set_prevent_sleep(link::host::HostStatusCell& status, bool on);

namespace testing {
// Forgets both process values; the next read loads them again.
void reset_host_settings();
}  // namespace testing

}  // namespace corvane::host
