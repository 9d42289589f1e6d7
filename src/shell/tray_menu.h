// The tray's menu, pictures, status texts and tooltip, in the three UI
// languages, built from a copy of `UiState`.
#pragma once

#include <cstdint>
#include <string>

#include "src/shell/ui_state.h"
#include "src/shell/webview/tray.h"

namespace corvane::shell {

inline constexpr std::string_view kTrayId = "corvane";

// The host status counts as live when the host runs in this process (no
// agent) or the pipe to the agent is up.
bool host_live(const UiValue& snapshot);

std::string tray_status_text(const UiValue& snapshot, UiLanguage lang);
std::string tray_controllers_text(std::size_t n, UiLanguage lang);
// "Vantorel · " and the status, then the controllers and update lines.
std::string tray_tooltip(const UiValue& snapshot, UiLanguage lang);

webview::Menu build_tray_menu(const UiValue& snapshot, UiLanguage lang);
// At most one update item; none while updates are disabled.
std::optional<webview::MenuItem> build_tray_update_item(const UpdateState& update, UiLanguage lang);

// "123 456": six digits with a space after the third (more digits for
// codes of a million and up).
std::string format_control_code(std::uint32_t code);

// The tray's copy item: puts the host's control code on the clipboard as six
// digits ("000042"), logging "control code copied", or warns "copying
// failed: ..."; without a code it does nothing.
void copy_control_code(const UiValue& snapshot);

// The colour picture (512 x 512) and the grey one computed from it; each is
// made once per process.
const webview::Image& tray_icon_image();
const webview::Image& grey_tray_icon();
// One pixel of the grey picture: L = (30R + 59G + 11B) / 100 * 3 / 4 + 40,
// alpha * 17 / 20, all integer division.
std::array<std::uint8_t, 4> grey_pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);
webview::Image grey_of(const webview::Image& colour);

}  // namespace corvane::shell
