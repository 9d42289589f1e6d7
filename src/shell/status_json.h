// The records the web UI receives about this computer's host and the update
// feature: `HostState` (the `host_state` command, "host-changed"),
// `UpdateState` ("update-changed", `update_status`) and the language code
// ("lang-changed"). Compact JSON, keys in a fixed order, every key present,
// absent values as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/shell/ui_state.h"

namespace corvane::shell {

enum class HostRuntime : std::uint8_t { Running, Stopped, Elsewhere, Starting };

struct AutostartView {
  bool on = false;
  bool enabled = false;
  std::optional<std::string> note;
  bool operator==(const AutostartView&) const = default;
};
struct PauseAwdlView {
  bool on = false, busy = false, paused = false;
  std::optional<std::string> problem;
  bool operator==(const PauseAwdlView&) const = default;
};
struct PermissionsView {
  bool screen = false, input = false;
  bool operator==(const PermissionsView&) const = default;
};

struct HostState {
  bool available = false;
  HostRuntime runtime = HostRuntime::Stopped;
  ServerState server = ServerState::connecting();
  std::optional<std::string> code;
  std::optional<std::string> pairing;
  bool pairing_locked = false;
  std::uint64_t paired = 0;
  std::vector<Controller> controllers;
  std::optional<AutostartView> autostart;
  std::optional<bool> lock_on_end;
  std::optional<bool> remote_terminal;
  std::optional<bool> prevent_sleep;
  std::optional<PauseAwdlView> pause_awdl;
  std::optional<PermissionsView> permissions;
  bool windows_to_go = false;
  bool user_install = false;
  bool can_uninstall = false;
  bool operator==(const HostState&) const = default;
};

void write_json(std::string& out, const Problem& problem);
void write_json(std::string& out, const ServerState& server);
void write_json(std::string& out, const UpdateRelease& release);
void write_json(std::string& out, const UpdateState& update);
void write_json(std::string& out, const HostState& host);

template <class T>
std::string to_json(const T& record) {
  std::string out;
  write_json(out, record);
  return out;
}

// Six decimal digits with leading zeros ("000007").
std::string code_digits(std::uint32_t code);

}  // namespace corvane::shell
