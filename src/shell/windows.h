// The main window and the pop-out windows.
#pragma once

#include <memory>
#include <string>

#include "src/shell/app_state.h"
#include "src/shell/webview/shell.h"

namespace corvane::shell {

inline constexpr webview::Rgba kDarkBackground{7, 17, 32, 255};
inline constexpr webview::Rgba kLightBackground{244, 246, 248, 255};
inline constexpr webview::Rgba kPopoutBackground{5, 6, 10, 255};

// The managed AppState; a missing one is a broken invariant.
AppState& app_state(webview::App& app);

// Shows the main window (creating it when there is none) and turns the
// console on. From the main thread.
void show_main_window(webview::App& app);
// "window.__CORVANE_LANG__ = \"en\"; window.__CORVANE_THEME__ = \"dark\";"
std::string main_window_init_script(UiLanguage lang, Theme theme);
// Light or dark for `theme`; none when the system's choice is unknown.
std::optional<bool> read_system_theme_is_dark(Theme theme);

// The window-open handler of the main window's page: a pop-out, or null.
std::shared_ptr<webview::Window> open_popout_window(webview::App& app, const webview::OpenRequest& request);
// A pop-out by label; none unless the label begins with "popout-".
std::shared_ptr<webview::Window> find_popout_window(webview::App& app, std::string_view label);
void close_popout_windows(webview::App& app);

// The window hook: cleans up when the main window is destroyed.
void on_main_window_event(webview::App& app, webview::Window& window, webview::WindowEventKind kind);

}  // namespace corvane::shell
