/*
 * Produces the script that gives a page its bridge, and decides which shell operations a window's
 * page may call. The script is a constant text with two placeholders that are filled for each
 * call, so every window can carry a token of its own. In the page, invoke sends commands by POST,
 * while one long-lived request brings events back line by line. The permission check is separate
 * from the script and keeps no state: it compares the window's label and then searches a fixed
 * table.
 */
#include "src/shell/webview/bridge_script.h"

#include <algorithm>
#include <array>

#include "src/shell/webview/assets.h"
#include "src/shell/webview/shell.h"

namespace corvane::shell::webview {
namespace {

// A chunk can end in the middle of a line, so the tail waits in pending: '{"event":"a"' is parsed
// only once '}' and its newline have come. A stream that ends or breaks is opened again after 500
// ms, but an answer that isn't ok ends the pump for good. Handlers are copied before the calls, so
// one may unsubscribe while it runs. window.open has to return its result at once, hence the
// synchronous request; the real window opens only after the shell has answered with a label, which
// becomes its key in popups.
constexpr std::string_view kScript = R"JS((() => {
  const token = __TOKEN__;
  const headers = { "Content-Type": "application/json", "X-Corvane-Token": token };
  const invoke = (cmd, args) =>
    fetch("/__corvane/invoke", { method: "POST", headers, body: JSON.stringify({ cmd, args: args ?? {} }) })
      .then((r) => r.json())
      .then((a) => (a.ok ? a.value : Promise.reject(a.value)));
  const listeners = new Map();
  // The pop-outs this page opened, by label: the program closes and focuses
  // them through this page.
  const popups = new Map();
  const windowOperation = ({ op, label }) => {
    const w = popups.get(label);
    if (!w) return;
    if (op === "close") {
      popups.delete(label);
      w.close();
    } else if (op === "focus") {
      w.focus();
    }
  };
  const pump = async () => {
    for (;;) {
      try {
        const r = await fetch("/__corvane/events", { headers: { "X-Corvane-Token": token } });
        if (!r.ok || !r.body) return;
        const reader = r.body.getReader();
        const decoder = new TextDecoder();
        let pending = "";
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          pending += decoder.decode(value, { stream: true });
          let end;
          while ((end = pending.indexOf("\n")) >= 0) {
            const line = pending.slice(0, end);
            pending = pending.slice(end + 1);
            if (!line) continue;
            const m = JSON.parse(line);
            if (m.event === __WINDOW_EVENT__) {
              windowOperation(m.payload);
              continue;
            }
            for (const h of [...(listeners.get(m.event) ?? [])]) {
              try { h(m.payload); } catch (e) { console.warn("event handler failed", e); }
            }
          }
        }
      } catch (e) {
        console.warn("the shell's event stream broke", e);
      }
      await new Promise((r) => setTimeout(r, 500));
    }
  };
  pump();
  const listen = (event, handler) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return () => listeners.get(event)?.delete(handler);
  };
  const open = window.open.bind(window);
  window.open = (url, target, features) => {
    const f = {};
    for (const part of String(features ?? "").split(",")) {
      const [k, v] = part.split("=").map((s) => s.trim());
      if (k && v !== undefined && !Number.isNaN(Number(v))) f[k] = Number(v);
    }
    const x = new XMLHttpRequest();
    x.open("POST", "/__corvane/invoke", false);
    for (const [k, v] of Object.entries(headers)) x.setRequestHeader(k, v);
    x.send(JSON.stringify({ cmd: "shell:open_window", args: { url: new URL(String(url), location.href).href.replace(/^about:blank\/?/, "about:blank"), ...f } }));
    let answer = null;
    try { answer = JSON.parse(x.responseText); } catch { return null; }
    if (!answer.ok || !answer.value) return null;
    const w = open(url, target, features);
    if (w) popups.set(answer.value, w);
    return w;
  };
  Object.defineProperty(window, "__CORVANE_SHELL__", {
    value: Object.freeze({ invoke, listen }),
    writable: false,
    configurable: false,
  });
})();
)JS";

// The access table of the window "main": the shell's default sets and the
// window actions the page's own title bar needs. Everything else (sizes,
// positions, decorations, creating windows or web views) is denied.
constexpr std::array<std::string_view, 99> kAllowed{
    "app.bundle_kind", "app.identifier", "app.name", "app.register_listener", "app.remove_listener",
    "app.supports_multiple_windows", "app.shell_version", "app.version",
    "event.emit", "event.emit_to", "event.listen", "event.unlisten",
    "image.from_bytes", "image.from_path", "image.new", "image.rgba", "image.size",
    "menu.append", "menu.create_default", "menu.get", "menu.insert", "menu.is_checked", "menu.is_enabled",
    "menu.items", "menu.new", "menu.popup", "menu.prepend", "menu.remove", "menu.remove_at",
    "menu.set_accelerator", "menu.set_as_app_menu", "menu.set_as_help_menu",
    "menu.set_as_window_menu", "menu.set_as_windows_menu", "menu.set_checked",
    "menu.set_enabled", "menu.set_icon", "menu.set_text", "menu.text",
    "path.basename", "path.dirname", "path.extname", "path.is_absolute", "path.join", "path.normalize",
    "path.resolve", "path.resolve_directory",
    "resources.close",
    "tray.get_by_id", "tray.new", "tray.remove_by_id", "tray.set_icon", "tray.set_icon_as_template",
    "tray.set_icon_with_as_template", "tray.set_menu", "tray.set_show_menu_on_left_click",
    "tray.set_temp_folder", "tray.set_title", "tray.set_tooltip", "tray.set_visible",
    "webview.get_all_webviews", "webview.internal_toggle_devtools", "webview.webview_position",
    "webview.webview_size",
    "window.activity_name", "window.available_monitors", "window.close", "window.current_monitor",
    "window.cursor_position", "window.destroy", "window.get_all_windows", "window.inner_position",
    "window.inner_size", "window.internal_toggle_maximize", "window.is_always_on_top",
    "window.is_closable", "window.is_decorated", "window.is_enabled", "window.is_focused",
    "window.is_fullscreen", "window.is_maximizable", "window.is_maximized", "window.is_minimizable",
    "window.is_minimized", "window.is_resizable", "window.is_visible", "window.minimize",
    "window.monitor_from_point", "window.outer_position", "window.outer_size", "window.primary_monitor",
    "window.scale_factor", "window.scene_identifier", "window.set_focus", "window.start_dragging",
    "window.theme", "window.title", "window.toggle_maximize", "window.unminimize",
};

}  // namespace

std::string bridge_script(std::string_view token) {
  std::string out(kScript);
  // Replaces the first occurrence only, which is enough because each placeholder stands once in
  // kScript. A placeholder that isn't found makes replace throw std::out_of_range, so a name
  // changed in the script has to change in the calls below as well.
  auto fill = [&](std::string_view placeholder, const std::string& value) {
    out.replace(out.find(placeholder), placeholder.size(), value);
  };
  // The placeholder stands in the script without quotes, so js_string has to supply a complete
  // JavaScript literal.
  fill("__TOKEN__", js_string(token));
  // The script compares each event's name with this value before it looks for listeners, so window
  // operations never reach the page's own handlers. The host must emit them under the same
  // constant.
  fill("__WINDOW_EVENT__", js_string(kWindowOperationEvent));
  return out;
}

bool operation_allowed(std::string_view op, std::string_view label) {
  // The label is compared exactly and before the table, so a pop-out such as "popout-t1" is
  // refused every operation, even the listed ones.
  if (label != "main") return false;
  // Only a whole name matches: "window.minimize" is found, while "window.set_size" isn't listed
  // and gives false. The array's size is written out, so adding a name means raising the 99 too; a
  // size too large would leave empty names at the end, and an empty op would then match.
  return std::find(kAllowed.begin(), kAllowed.end(), op) != kAllowed.end();
}

}  // namespace corvane::shell::webview
