// The UI-sync task: on every change of `UiState` it refreshes the tray
// (menu, picture, tooltip) and sends the main window "host-changed",
// "lang-changed" and "update-changed" when each differs from what it sent
// last.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/shell/status_json.h"
#include "src/shell/webview/shell.h"

namespace corvane::shell {

// The page's record of this computer's host, from AppState and UiState.
HostState host_runtime_state(webview::App& app);

// Runs until `UiState` closes. The first pass runs at once.
boost::asio::awaitable<void> run_ui_sync_task(webview::App& app, UiState::Watcher watcher);
void spawn_ui_sync_task(webview::App& app);

}  // namespace corvane::shell
