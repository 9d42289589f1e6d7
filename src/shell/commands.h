// The page's 23 native commands, the host actions of the page and the tray,
// the settings changes and quitting.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/shell/app_state.h"
#include "src/shell/webview/shell.h"

namespace corvane::shell {

// One host action (the "cmd" tag).
struct Action {
  enum class Kind : std::uint8_t {
    KickAll, NewCode, NewPairing, ForgetPaired, SetLockOnEnd, SetRemoteTerminal, SetPreventSleep,
    SetAutostart, StartService, SetPauseAwdl, RepairAwdl, OpenPermission, Uninstall, Quit,
  };
  enum class Pane : std::uint8_t { Screen, Input };
  Kind kind = Kind::KickAll;
  bool on = false;
  Pane pane = Pane::Screen;
  bool operator==(const Action&) const = default;
};
// Fails with the reason (the key that is missing or wrong).
Result<Action> parse_action(const nlohmann::json& value);
// "SetLockOnEnd { on: true }", "KickAll".
std::string action_log_text(const Action& action);

void run_app_action(webview::App& app, const Action& action);
void quit_app(webview::App& app);
// Per-user: writes the setting, applies the Run value, then `UiState`.
void apply_autostart_change(const UiHandle& ui, bool on);

// The command handler: false for names that aren't commands.
bool invoke_app_command(webview::App& app, webview::Call& call);

// The validated relay address and fingerprint text ("webpki", "" or 64
// lower-case digits).
Result<std::pair<std::string, std::string>> parse_server_address(std::string_view server,
                                                                 std::string_view fingerprint);

}  // namespace corvane::shell
