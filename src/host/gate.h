// The host's gate as the host start builds it: the end-to-end identity and
// the pairing state loaded from config.toml (or made and saved), the pairing
// status published in the host status, and the persist callback that saves
// every later change of the pairing state and publishes it.
//
// Log target "corvane_lib::host::gate".
#pragma once

#include <memory>

#include "link/host/gate.h"
#include "link/host/pairing.h"
#include "link/host/status.h"

namespace corvane::host {

// The key of [host] under which an identity that couldn't be opened is kept
// when a new one replaces it, so that a passing failure loses nothing.
inline constexpr std::string_view kUnreadableKeyName = "unreadable_key";

// The pairing state's persist callback: writes the code (protected),
// `pairing_locked` and [[paired]] into config.toml, logs a failure ("can't
// save the pairing state: {}"), then publishes the pairing status in every
// case. Blocking; runs under the pairing mutex.
void save_pairing_state(link::host::HostStatusCell& status, const link::host::PairingFields& fields);

// Stores the code, the paired count and the lock in the host status; publishes
// only a change.
void publish_pairing_status(link::host::HostStatusCell& status, const link::host::PairingFields& fields);

// Loads or creates the identity and the pairing state, publishes the pairing
// status and builds the gate. Never fails: problems are logged and replaced
// by fresh values. Blocking (reads and may write config.toml).
std::shared_ptr<link::host::HostGate> load_host_gate(link::host::HostStatusCell& status,
                                                     link::host::GateRules rules, Clock& clock = Clock::system());
// The same, with the persist callback holding its own reference of the status
// cell (the gate may outlive its starter's).
std::shared_ptr<link::host::HostGate> load_host_gate(std::shared_ptr<link::host::HostStatusCell> status,
                                                     link::host::GateRules rules, Clock& clock = Clock::system());

}  // namespace corvane::host
