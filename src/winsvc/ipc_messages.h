// The two messages of the tray pipe, one compact JSON object per line:
// `AgentStatus` from the host agent to the tray (snake_case keys) and
// `ToAgent` from the tray to the agent (tag "type", camelCase names).
//
// Readers are strict: members in any order, unknown keys skipped, a repeated
// key, a missing required key or a value of the wrong JSON type refused.
// They never accept the alternative forms (arrays of fields, enumerated
// values as numbers) that no sender writes. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "src/config/settings.h"
#include "src/config/ui_language.h"
#include "src/devices/devices.h"
#include "src/shell/ui_state.h"

namespace corvane::winsvc {

using shell::HostStatus;

// The relay server the agent's host uses: its address as configured and its
// trust text (64 lower-case hex digits, "webpki" or "" for trust on first use).
struct ServerChoice {
  std::string server;
  std::string fingerprint;
  bool operator==(const ServerChoice&) const = default;
};

struct AgentStatus {
  HostStatus host;
  bool autostart = false;
  std::optional<ServerChoice> server;
  bool operator==(const AgentStatus&) const = default;
};

// One line's text (no line end) into a status.
Result<AgentStatus> read_agent_status(std::string_view text);
// The compact object followed by "\n".
std::string write_agent_status_line(const AgentStatus& status);
// The host status alone, as `AgentStatus` carries it.
void write_host_status(std::string& out, const HostStatus& host);

namespace request {
struct KickAll {
  bool operator==(const KickAll&) const = default;
};
struct NewCode {
  bool operator==(const NewCode&) const = default;
};
struct SetAutostart {
  bool on = false;
  bool operator==(const SetAutostart&) const = default;
};
struct SaveDevices {
  std::vector<devices::Device> devices;
  bool operator==(const SaveDevices&) const = default;
};
struct NewPairingCode {
  bool operator==(const NewPairingCode&) const = default;
};
struct ForgetPaired {
  bool operator==(const ForgetPaired&) const = default;
};
struct SaveControllerKey {
  std::string key;
  bool operator==(const SaveControllerKey&) const = default;
};
struct SetLanguage {
  config::UiLanguage lang = config::UiLanguage::English;  // never None
  bool operator==(const SetLanguage&) const = default;
};
struct SetTheme {
  config::Theme theme = config::Theme::System;
  bool operator==(const SetTheme&) const = default;
};
struct SetLockOnEnd {
  bool on = false;
  bool operator==(const SetLockOnEnd&) const = default;
};
struct SetRemoteTerminal {
  bool on = false;
  bool operator==(const SetRemoteTerminal&) const = default;
};
struct SetUpdate {
  config::UpdateChannel channel = config::UpdateChannel::Stable;
  bool check = false;
  bool operator==(const SetUpdate&) const = default;
};
struct SetServer {
  std::string server;
  std::string fingerprint;
  bool operator==(const SetServer&) const = default;
};
}  // namespace request

// The order is the wire's: the index is the request's place in the list of
// names that the reader's unknown-variant error gives.
using ToAgent = std::variant<request::KickAll, request::NewCode, request::SetAutostart, request::SaveDevices,
                             request::NewPairingCode, request::ForgetPaired, request::SaveControllerKey,
                             request::SetLanguage, request::SetTheme, request::SetLockOnEnd,
                             request::SetRemoteTerminal, request::SetUpdate, request::SetServer>;

// "kickAll", "newCode", ...
std::string_view request_name(const ToAgent& request);

// One line's text (no line end) into a request.
Result<ToAgent> read_to_agent(std::string_view text);
// The compact object followed by "\n"; built whole before anything is sent.
std::string write_to_agent_line(const ToAgent& request);

}  // namespace corvane::winsvc
