/*
 * Opens the main window and its pop-outs, and tears them down together. Showing the main window
 * either raises the existing one or posts the creation of a new one with its own data folder,
 * which AppState keeps as pending. Pop-outs start from a page's request, are recognised by the
 * "popout-" label prefix and are placed on a monitor after creation. Once the main window is
 * destroyed, the pop-outs are destroyed too and the pending folders are removed on background
 * threads.
 */
#include "src/shell/windows.h"

#include <openssl/rand.h>

#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "src/shell/webview/assets.h"

namespace corvane::shell {
namespace {

const auto& popout_log() {
  static const auto l = log::get("corvane_lib::popout");
  return l;
}

// Converting an out-of-range double to an integer is undefined, so the limits come first. The
// negated test also sends NaN to 0.
std::uint32_t clamp_u32(double v) {
  if (!(v > 0)) return 0;
  if (v > 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// AppState must be registered with the app before any caller gets here; without it the process
// aborts.
AppState& app_state(webview::App& app) {
  auto state = app.state<AppState>();
  if (!state) {
    std::fprintf(stderr, "the application state isn't managed\n");
    std::abort();
  }
  return *state;
}

// The format adds no quotes of its own, so js_string has to deliver complete JavaScript literals.
std::string main_window_init_script(UiLanguage lang, Theme theme) {
  return fmt::format("window.__CORVANE_LANG__ = {}; window.__CORVANE_THEME__ = {};",
                     webview::js_string(language_code(lang)), webview::js_string(config::theme_name(theme)));
}

// None means the theme setting doesn't decide; show_main_window then asks the created window which
// theme it got.
std::optional<bool> read_system_theme_is_dark(Theme theme) {
  if (theme == Theme::Light) return false;
  if (theme == Theme::Dark) return true;
  // The desktop's own choice (AppsUseLightTheme) has no counterpart here.
  return std::nullopt;
}

void show_main_window(webview::App& app) {
  auto& state = app_state(app);
  set_console_enabled(state, true);
  if (auto main = app.window("main")) {
    (void)main->unminimize();
    (void)main->show();
    (void)main->focus();
    return;
  }
  // The flag covers the gap between posting and creation, when app.window("main") still finds
  // nothing; a second call in that time stops here.
  if (state.main_window_opening.exchange(true)) return;
  const Theme theme = state.current_theme();
  // Runs later, so `app` and `state` must outlive the posted task; the theme is copied as it was
  // at the call.
  app.post([&app, &state, theme] {
    std::uint64_t random = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random);
    const auto dir = temp_folder() / fmt::format("{}{:016x}", kWebviewPrefix, random);
    // Recorded before creation, so the folder stays listed for removal even if the window can't be
    // opened.
    state.add_pending_dir(dir);
    webview::WindowOptions o;
    o.label = "main";
    o.url = "index.html";
    o.title = "Vantorel";
    o.inner_size = webview::LogicalSize{1240, 820};
    o.min_inner_size = webview::LogicalSize{780, 540};
    o.theme = theme == Theme::Light  ? webview::WindowTheme::Light
              : theme == Theme::Dark ? webview::WindowTheme::Dark
                                     : webview::WindowTheme::None;
    o.data_dir = dir;
    o.init_script = main_window_init_script(config::current_ui_language(), theme);
    const auto dark = read_system_theme_is_dark(theme);
    if (dark) o.background = *dark ? kDarkBackground : kLightBackground;
    auto window = app.create_window(std::move(o));
    if (!window) {
      log::get("corvane_lib")->warn("can't open the console: {}", window.error().chain());
    } else {
      if (!dark) {
        const auto shown = (*window)->theme();
        if (shown != webview::WindowTheme::None) {
          (void)(*window)->set_background(shown == webview::WindowTheme::Dark ? kDarkBackground : kLightBackground);
        }
      }
      (void)(*window)->focus();
    }
    // Reached after success and failure alike. An early return above would leave the flag set and
    // block every later attempt to open the window.
    state.main_window_opening = false;
  });
}

std::shared_ptr<webview::Window> open_popout_window(webview::App& app, const webview::OpenRequest& request) {
  const std::string_view url = request.url;
  // "about:blank#popout-x1" splits into the base "about:blank" and the label "popout-x1". Without
  // a '#' the label is empty and the request is refused.
  const auto hash = url.find('#');
  const std::string_view base = url.substr(0, hash);
  const std::string label = hash == std::string_view::npos ? std::string() : std::string(url.substr(hash + 1));
  // The prefix has 7 characters, so at least one must follow. The length test also comes before
  // `begin() + 7`, which needs that many characters.
  const bool valid = base == "about:blank" && label.size() > 7 && label.size() <= 64 && label.starts_with("popout-") &&
                     std::all_of(label.begin() + 7, label.end(), [](char c) {
                       return c == '-' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                     });
  if (!valid) {
    popout_log()->warn("refusing to open a window url={}", request.url);
    return nullptr;
  }
  if (app.window(label)) {
    popout_log()->warn("popout window already exists label={}", label);
    return nullptr;
  }
  const bool application = label.size() >= 11 && label.starts_with("popout-app-");
  webview::WindowOptions o;
  o.label = label;
  o.url = "about:blank";
  o.title = "Vantorel";
  o.min_inner_size = application ? webview::LogicalSize{260, 160} : webview::LogicalSize{480, 300};
  o.background = kPopoutBackground;
  o.opener = request.opener;
  if (request.size) o.inner_size = request.size;
  if (request.position) o.position = request.position;
  auto created = app.create_window(std::move(o));
  if (!created) {
    popout_log()->warn("can't open a popout window: {}", created.error().chain());
    return nullptr;
  }
  auto window = *created;

  // Placement: a monitor free of the main window and the other pop-outs,
  // else one without the main window, else the main window's.
  const auto monitors = app.monitors();
  std::optional<webview::Monitor> main_monitor;
  if (auto main = app.window("main")) main_monitor = main->current_monitor();
  std::vector<webview::Monitor> taken;
  for (const auto& w : app.windows()) {
    // The new window is already in the list and must not mark its own monitor as taken.
    if (w == window || !w->label().starts_with("popout-")) continue;
    if (auto m = w->current_monitor()) taken.push_back(*m);
  }
  // Without a known main monitor this is false for every monitor, so the first one not taken wins.
  auto is_main = [&](const webview::Monitor& m) { return main_monitor && m.same_as(*main_monitor); };
  auto is_taken = [&](const webview::Monitor& m) {
    return std::any_of(taken.begin(), taken.end(), [&](const auto& t) { return t.same_as(m); });
  };
  std::optional<webview::Monitor> target;
  for (const auto& m : monitors) {
    if (!is_main(m) && !is_taken(m)) {
      target = m;
      break;
    }
  }
  if (!target) {
    for (const auto& m : monitors) {
      if (!is_main(m)) {
        target = m;
        break;
      }
    }
  }
  // Still empty only if no monitors are listed and the main window's is unknown; the window is
  // then shown without being moved or resized.
  if (!target) target = main_monitor;
  if (target) {
    const double W = target->work_area.width, H = target->work_area.height, S = target->scale;
    std::uint32_t width = 0, height = 0;
    if (application && request.size && request.size->width > 0 && request.size->height > 0) {
      // Starts from the monitor's scale, turning logical into physical pixels, and shrinks until
      // the window fits 90% of the work area's width and 85% of its height. One factor for both
      // sides keeps the proportions: 800x600 at scale 2 on 1920x1040 gives min(2, 2.16, 1.473),
      // hence 1179x884.
      double f = S;
      for (double q : {0.9 * W / request.size->width, 0.85 * H / request.size->height}) {
        if (!std::isnan(q)) f = std::min(f, q);
      }
      width = clamp_u32(std::round(request.size->width * f));
      height = clamp_u32(std::round(request.size->height * f));
    } else {
      width = clamp_u32(std::round(W * 0.8));
      height = clamp_u32(std::round(H * 0.8));
    }
    // Halves rounding down for negative values too: 5 gives 2 and -5 gives -3, where plain
    // division would give -2.
    const auto half = [](std::int64_t v) { return static_cast<std::int32_t>(v >= 0 ? v / 2 : -((-v + 1) / 2)); };
    // Centres the window in the work area: 1536 wide on 1920 leaves 384, so x moves in by 192. The
    // subtraction is done in 64 bits because unsigned 32-bit values would wrap below zero.
    const std::int32_t x = target->work_area.x + half(std::int64_t(target->work_area.width) - width);
    const std::int32_t y = target->work_area.y + half(std::int64_t(target->work_area.height) - height);
    (void)window->set_position({x, y});
    (void)window->set_size({width, height});
  }
  (void)window->show();
  (void)window->focus();
  return window;
}

// Labels without the prefix, such as "main", give null even when that window exists.
std::shared_ptr<webview::Window> find_popout_window(webview::App& app, std::string_view label) {
  if (label.size() < 7 || !label.starts_with("popout-")) return nullptr;
  return app.window(label);
}

void close_popout_windows(webview::App& app) {
  for (const auto& w : app.windows()) {
    if (w->label().size() > 6 && w->label().starts_with("popout-")) w->destroy();
  }
}

void on_main_window_event(webview::App& app, webview::Window& window, webview::WindowEventKind kind) {
  if (window.label() != "main" || kind != webview::WindowEventKind::Destroyed) return;
  auto& state = app_state(app);
  set_console_enabled(state, false);
  close_popout_windows(app);
  for (auto& dir : state.take_pending_dirs()) {
    // The thread owns a copy of the path, as the loop variable is gone before it finishes.
    // Detaching keeps the event handler from waiting for the removal.
    std::thread([dir] { (void)remove_temp_dir(dir, std::chrono::seconds(30)); }).detach();
  }
}

}  // namespace corvane::shell
