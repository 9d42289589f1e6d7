/*
 * Turns the shared state into the tray's look and the messages to the main window. A coroutine on
 * the app's executor works through one snapshot per pass, compares what it would send with what it
 * sent last, and then waits on its watcher. The host record is built afresh on every pass, from
 * the backend and the newest UI value.
 */
#include "src/shell/ui_sync.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.h"
#include "platform/system.h"
#include "src/shell/tray_menu.h"
#include "src/shell/windows.h"

namespace corvane::shell {

HostState host_runtime_state(webview::App& app) {
  auto& state = app_state(app);
  HostState h;
  {
    std::lock_guard lock(state.host_lock);
    h.available = !std::holds_alternative<NoBackend>(state.backend);
  }
  const auto snap = state.ui->read();
  const UiValue& v = *snap.value;
  // A missing agent record counts as Running, so `service_running` matters only for a known agent
  // without a connection.
  if (!v.agent || v.agent->connected) {
    h.runtime = HostRuntime::Running;
  } else if (v.agent->service_running) {
    h.runtime = v.agent->other_session ? HostRuntime::Elsewhere : HostRuntime::Starting;
  } else {
    h.runtime = HostRuntime::Stopped;
  }
  if (v.host.server.kind == ServerState::Kind::Connected && v.host.code) h.code = code_digits(*v.host.code);
  h.server = v.host.server;
  h.pairing = v.host.pairing;
  h.pairing_locked = v.host.pairing_locked;
  h.paired = v.host.paired;
  h.controllers = v.host.controllers;
  // The per-user value wins when both are known; with neither, `h.autostart` stays as constructed.
  if (v.autostart) {
    h.autostart = AutostartView{*v.autostart, true, std::nullopt};
  } else if (v.agent) {
    h.autostart = AutostartView{v.agent->autostart, v.agent->connected, std::nullopt};
  }
  h.lock_on_end = v.host.lock_on_end;
  h.remote_terminal = v.host.remote_terminal;
  h.prevent_sleep = v.host.prevent_sleep;
  const auto portable = platform::portable_operating_system();
  h.windows_to_go = portable && *portable != 0;
  h.user_install = v.autostart.has_value();
  h.can_uninstall = false;
  return h;
}

boost::asio::awaitable<void> run_ui_sync_task(webview::App& app, UiState::Watcher watcher) {
  auto& state = app_state(app);
  std::optional<HostState> last_host;
  std::optional<UiLanguage> last_lang;
  std::optional<UpdateState> last_update;
  auto snap = state.ui->read();
  for (;;) {
    // Marking the snapshot as seen before the work lets a write made during the pass end the next
    // wait at once.
    watcher.seen(snap.version);
    const UiValue& v = *snap.value;
    // The language isn't part of `UiValue`, so a change of it alone reaches this loop only with a
    // write such as `touch`.
    const UiLanguage lang = config::current_ui_language();
    if (auto tray = app.tray_by_id(kTrayId)) {
      tray->set_menu(build_tray_menu(v, lang));
      const bool colour = v.host.server.kind == ServerState::Kind::Connected && host_live(v);
      tray->set_icon(colour ? tray_icon_image() : grey_tray_icon());
      tray->set_tooltip(tray_tooltip(v, lang));
    }
    // This reads the state again and may be newer than `snap`; the next pass then finds `host`
    // equal and doesn't send it twice.
    const HostState host = host_runtime_state(app);
    if (!last_host || host != *last_host) (void)app.emit_to("main", "host-changed", to_json(host));
    last_host = host;
    if (!last_lang || lang != *last_lang) {
      if (auto main = app.window("main")) (void)main->set_title("Vantorel");
      (void)app.emit_to("main", "lang-changed", nlohmann::json(std::string(language_code(lang))).dump());
      last_lang = lang;
    }
    if (!last_update || !(v.update == *last_update)) (void)app.emit_to("main", "update-changed", to_json(v.update));
    last_update = v.update;
    auto next = co_await watcher.changed();
    if (!next) co_return;
    snap = *next;
  }
}

void spawn_ui_sync_task(webview::App& app) {
  // The coroutine keeps a reference to `app`, which must outlive it. The watcher holds only the
  // shared `Inner`, so it doesn't keep `UiState` from closing.
  auto watcher = app_state(app).ui->watch();
  boost::asio::co_spawn(app.executor(), run_ui_sync_task(app, std::move(watcher)), [](std::exception_ptr e) {
    if (e) log::get("corvane_lib")->error("the UI-sync task ended with an exception");
  });
}

}  // namespace corvane::shell
