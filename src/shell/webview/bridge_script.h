// The script the shell puts into every document of a window, and the table
// of the shell's own operations a page may call.
#pragma once

#include <string>
#include <string_view>

namespace corvane::shell::webview {

// Sets `window.__CORVANE_SHELL__` ({invoke, listen}) around `token`, which it
// keeps in a closure, and routes the page's window.open through the shell.
std::string bridge_script(std::string_view token);

// Whether the page in window `label` may call the shell's operation `op`
// ("window.minimize", "tray.set_tooltip", ...): only the window "main", and
// only the operations of its access table.
bool operation_allowed(std::string_view op, std::string_view label);

}  // namespace corvane::shell::webview
