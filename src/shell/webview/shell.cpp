/*
 * Keeps the shell's windows, tray icons and main-thread work queue. A Window records its state
 * under its own mutex and tells App of changes such as focus, title and destruction through
 * window_changed, which runs the program's handler on the main thread. App::run drains the queue
 * that post fills, one task at a time, until an exit task stops it. Where both locks are held,
 * App's mutex_ is taken before the window's, so Window methods release theirs before they call
 * App.
 */
#include "src/shell/webview/shell.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/monitors.h"

namespace corvane::shell::webview {
// The result is JSON text, quotes included, so it can stand as a value in an answer. Whatever
// needs escaping in the three parts is escaped by dump().
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return Json(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason)).dump();
}

// The answer of a host that doesn't override this. Window::warp_pointer returns the failure and
// leaves the recorded pointer as it was.
Result<void> WindowHost::warp_pointer(Window& window, PhysicalPosition) {
  return fail("can't move the pointer: the window {} isn't shown anywhere", window.label());
}

// ---- Window ----

Window::Window(App& app, WindowOptions options)
    : app_(app),
      options_(std::move(options)),
      token_(random_hex128()),
      ticket_(random_hex128()),
      cookie_(random_hex128()) {
  // The setters below change state_ and leave options_ as the window was created.
  state_.title = options_.title;
  state_.theme = options_.theme;
  state_.background = options_.background;
}

// Takes no lock: the caller holds mutex_, so the check and the change after it are one step and a
// destroy() can't come between them.
Result<void> Window::alive() const {
  if (state_.destroyed) return fail("the window {} is gone", label());
  return {};
}

// Forms a whole function body, final return included, for operations that only record state: no
// host call and no event. The argument may hold several statements, but a comma outside
// parentheses would split it.
#define CORVANE_WINDOW_OP(body)              \
  {                                          \
    std::lock_guard lock(mutex_);            \
    if (auto ok = alive(); !ok) return ok;   \
    body;                                    \
  }                                          \
  return {};

Result<void> Window::show() { CORVANE_WINDOW_OP(state_.visible = true) }
// A minimized window loses the focus, and unminimize doesn't give it back; focus() does.
Result<void> Window::minimize() { CORVANE_WINDOW_OP(state_.minimized = true; state_.focused = false) }
Result<void> Window::unminimize() { CORVANE_WINDOW_OP(state_.minimized = false) }
Result<void> Window::set_theme(WindowTheme theme) { CORVANE_WINDOW_OP(state_.theme = theme) }
Result<void> Window::set_background(Rgba colour) { CORVANE_WINDOW_OP(state_.background = colour) }
Result<void> Window::set_fullscreen(bool on) { CORVANE_WINDOW_OP(state_.fullscreen = on) }
Result<void> Window::set_resizable(bool on) { CORVANE_WINDOW_OP(state_.resizable = on) }
Result<void> Window::set_position(PhysicalPosition p) { CORVANE_WINDOW_OP(state_.position = p) }
Result<void> Window::set_size(PhysicalSize s) { CORVANE_WINDOW_OP(state_.size = s) }
#undef CORVANE_WINDOW_OP

// The lock is dropped while the host moves the pointer, so the host can read the window's state.
// The position is recorded only once the host has succeeded, or at once when there is no host.
Result<void> Window::warp_pointer(PhysicalPosition p) {
  {
    std::lock_guard lock(mutex_);
    if (auto ok = alive(); !ok) return ok;
  }
  if (app_.host_) {
    if (auto moved = app_.host_->warp_pointer(*this, p); !moved) return moved;
  }
  std::lock_guard lock(mutex_);
  state_.pointer = p;
  return {};
}

Result<void> Window::focus() {
  {
    std::lock_guard lock(mutex_);
    if (auto ok = alive(); !ok) return ok;
    state_.focused = true;
  }
  if (app_.host_) {
    if (auto ok = app_.host_->focus(*this); !ok) return ok;
  }
  // Sent with mutex_ released: on the main thread the handler runs inside this call and may use
  // the window's own methods.
  app_.window_changed(*this, WindowEventKind::Focused);
  return {};
}

Result<void> Window::set_title(std::string title) {
  {
    std::lock_guard lock(mutex_);
    if (auto ok = alive(); !ok) return ok;
    state_.title = std::move(title);
  }
  app_.window_changed(*this, WindowEventKind::TitleChanged);
  return {};
}

Result<bool> Window::is_fullscreen() const {
  std::lock_guard lock(mutex_);
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return state_.fullscreen;
}

Result<bool> Window::is_resizable() const {
  std::lock_guard lock(mutex_);
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return state_.resizable;
}

WindowTheme Window::theme() const {
  std::lock_guard lock(mutex_);
  return state_.theme;
}

Window::State Window::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Picks the monitor that holds the window's centre. With monitors 1920 wide side by side from x =
// 0, a window at x = 1800 and 800 wide has its centre at 2200 and is on the second, though its
// left edge is on the first.
std::optional<Monitor> Window::current_monitor() const {
  std::optional<PhysicalPosition> pos;
  std::optional<PhysicalSize> size;
  {
    std::lock_guard lock(mutex_);
    if (state_.destroyed) return std::nullopt;
    pos = state_.position;
    size = state_.size;
  }
  const auto monitors = app_.monitors();
  if (monitors.empty()) return std::nullopt;
  // A window nobody placed is on the first monitor, as new windows are.
  if (!pos) return monitors.front();
  // Summed in 64 bits, so that large or negative coordinates don't wrap. Without a known size the
  // top left corner stands for the centre.
  const std::int64_t cx = pos->x + std::int64_t(size ? size->width / 2 : 0);
  const std::int64_t cy = pos->y + std::int64_t(size ? size->height / 2 : 0);
  for (const auto& m : monitors) {
    // The right and bottom edges are exclusive: x = 1920 belongs to the neighbour that starts
    // there, not to both.
    if (cx >= m.area.x && cx < m.area.x + std::int64_t(m.area.width) && cy >= m.area.y &&
        cy < m.area.y + std::int64_t(m.area.height)) {
      return m;
    }
  }
  return std::nullopt;
}

void Window::destroy() {
  {
    std::lock_guard lock(mutex_);
    if (state_.destroyed) return;
    // Set before window_changed closes the event streams. The server's expect_page reads this flag
    // under the server's lock, so it can't start holding events for the label after they were
    // cleared. It also makes a second destroy() do nothing.
    state_.destroyed = true;
    state_.visible = false;
  }
  app_.window_changed(*this, WindowEventKind::Destroyed);
}

std::string Window::launch_url() const {
  if (options_.url == "about:blank") return "about:blank";
  // A path without its leading slash gets one (built whole: GCC 12's
  // optimised build warned wrongly about inserting it).
  const std::string_view slash = options_.url.starts_with('/') ? "" : "/";
  // "index.html" becomes the page origin, then "/index.html?w=" and the ticket. The url must have
  // no query of its own: the server splits at the first "?", so in "a=1?w=..." it would find no
  // "w".
  return fmt::format("{}{}{}?w={}", kPageOrigin, slash, options_.url, ticket_);
}

// ---- App ----


void App::on_command(CommandHandler handler) { command_handler_ = std::move(handler); }
void App::on_setup(SetupHook hook) { setup_ = std::move(hook); }
void App::on_window_event(WindowEventHandler handler) { window_event_ = std::move(handler); }
void App::on_window_open(OpenHandler handler) { open_handler_ = std::move(handler); }
// Call it before start(), which makes a Chromium host only when none is set.
void App::set_window_host(std::unique_ptr<WindowHost> host) { host_ = std::move(host); }

bool App::on_main_thread() const { return main_thread_.load() == std::this_thread::get_id(); }

// Never runs the task inline, even on the main thread: it waits its turn behind what is already
// queued.
void App::post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(task));
  }
  queue_cv_.notify_one();
}

void App::request_exit(std::optional<int> code) {
  post([this, code] {
    RunEvent event{RunEventKind::ExitRequested, code, false};
    if (run_handler_) run_handler_(*this, event);
    // The handler may set prevent_exit on the event it was given. The loop then goes on, even with
    // no window left.
    if (event.prevent_exit) return;
    exit_code_ = code.value_or(0);
    RunEvent exit{RunEventKind::Exit, exit_code_, false};
    if (run_handler_) run_handler_(*this, exit);
    running_ = false;
  });
}

Result<int> App::run(RunEventHandler handler) {
  // Stored before the setup step, so events of windows created there reach their handler directly.
  // Tasks posted earlier wait until setup and the Ready event are done.
  main_thread_ = std::this_thread::get_id();
  run_handler_ = std::move(handler);
  running_ = true;
  if (setup_) {
    if (auto ok = setup_(*this); !ok) {
      running_ = false;
      return std::unexpected(ok.error().context("the setup step failed"));
    }
  }
  RunEvent ready{RunEventKind::Ready, std::nullopt, false};
  if (run_handler_) run_handler_(*this, ready);
  while (running_) {
    std::function<void()> task;
    {
      std::unique_lock lock(queue_mutex_);
      // Wakes for a task only, not for running_: whatever stops the loop must do so from a posted
      // task, as request_exit does.
      queue_cv_.wait(lock, [&] { return !queue_.empty(); });
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run with the queue unlocked, so a task can post further ones.
    task();
  }
  // Work posted after the exit (late answers, events) runs no more.
  std::lock_guard lock(queue_mutex_);
  queue_.clear();
  return exit_code_;
}

Result<std::shared_ptr<Window>> App::create_window(WindowOptions options) {
  if (options.label.empty()) return fail("can't create a window without a label");
  std::shared_ptr<Window> window(new Window(*this, std::move(options)));
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_) {
      // A destroyed window may still be listed for a moment; its label is free already.
      if (w->label() == window->label() && !w->state().destroyed) {
        return fail("a window labelled {} already exists", window->label());
      }
    }
    // Listed before the host opens it, as the page's first request may arrive during open() and
    // must find the window by its ticket. If opening fails it is taken out again and no Created
    // event is sent.
    windows_.push_back(window);
  }
  if (host_) {
    if (auto ok = host_->open(*window, window->launch_url()); !ok) {
      {
        std::lock_guard lock(mutex_);
        std::erase(windows_, window);
      }
      return std::unexpected(ok.error().context(fmt::format("can't open the window {}", window->label())));
    }
  }
  (void)window->show();
  window_changed(*window, WindowEventKind::Created);
  return window;
}

std::shared_ptr<Window> App::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

// A copy, so that a caller can close or destroy windows while looping over it.
std::vector<std::shared_ptr<Window>> App::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

std::vector<Monitor> App::monitors() const {
  // A list given in the options replaces the platform's, even when it is empty.
  if (options_.monitors) return *options_.monitors;
  std::vector<Monitor> out;
  for (const auto& m : platform::list_monitors()) {
    out.push_back(Monitor{m.name, Rect{m.x, m.y, m.width, m.height},
                          Rect{m.work_x, m.work_y, m.work_width, m.work_height}, m.scale});
  }
  return out;
}

void App::window_changed(Window& window, WindowEventKind kind) {
  if (kind == WindowEventKind::Destroyed) {
    if (host_) host_->close(window);
    close_event_streams(window.label());
    std::shared_ptr<Window> gone;
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w.get() == &window; });
      if (it != windows_.end()) {
        // Holds the window past its removal from the list, for the posted handler below.
        gone = *it;
        windows_.erase(it);
      }
      emitted_.erase(window.label());
      // Read under the same lock as the removal: when two threads destroy the last two windows,
      // just one of them sees the list become empty and asks for the exit.
      last = windows_.empty();
    }
    if (window_event_) {
      if (on_main_thread()) {
        window_event_(window, kind);
      } else {
        post([this, gone, kind] {
          if (gone) window_event_(*gone, kind);
        });
      }
    }
    // The shell's own exit request when its last window is gone.
    if (last && gone) request_exit(std::nullopt);
    return;
  }
  if (!window_event_) return;
  if (on_main_thread()) {
    window_event_(window, kind);
  } else {
    // The posted task may run after the window has left the list, so it holds its own reference.
    auto keep = window.shared_from_this();
    post([this, keep, kind] { window_event_(*keep, kind); });
  }
}

std::shared_ptr<Window> App::window_by_token(std::string_view token) const {
  if (token.size() != 32) return nullptr;
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    // Both are 32 hex digits: compare without an early exit.
    unsigned diff = 0;
    // Differences only accumulate: 'a' against 'b' sets bits that no later match clears. The
    // length check above keeps the index within `token`.
    for (std::size_t i = 0; i < 32; ++i) diff |= unsigned(w->token_[i] ^ token[i]);
    if (diff == 0) return w;
  }
  return nullptr;
}

std::shared_ptr<Window> App::window_by_ticket(std::string_view ticket) {
  if (ticket.empty()) return nullptr;
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    std::lock_guard wlock(w->mutex_);
    if (w->state_.destroyed) continue;
    if (!w->ticket_used_ && ticket == w->ticket_) {
      // Marked under the window's lock, so of two loads with the same ticket one gets the window.
      // The other falls through to the cookie.
      w->ticket_used_ = true;
      return w;
    }
  }
  return nullptr;
}

// Unlike the ticket, the cookie works again for each reload until the window is destroyed.
std::shared_ptr<Window> App::window_by_cookie(std::string_view cookie) const {
  if (cookie.empty()) return nullptr;
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    std::lock_guard wlock(w->mutex_);
    if (!w->state_.destroyed && cookie == w->cookie_) return w;
  }
  return nullptr;
}

void App::dispatch_call(Call call) {
  post([this, call = std::move(call)]() mutable {
    // A handler that returns true takes over the duty to answer: the server's invoke waits until
    // an answer comes.
    const bool handled = command_handler_ && command_handler_(call);
    if (!handled) call.answer.reject(Json(fmt::format("command {} not found", call.command)));
  });
}

std::shared_ptr<Window> App::handle_open(const OpenRequest& request) {
  if (!open_handler_) return nullptr;
  return run_on_main([&] { return open_handler_(*this, request); });
}

// An unknown label counts as success, and the event is dropped. The payload goes in as it is, so
// it must be JSON text without line breaks: a newline ends each event on the stream.
Result<void> App::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
  auto target = window(label);
  if (!target) return {};
  std::string line = fmt::format("{{\"event\":{},\"payload\":{}}}\n", Json(std::string(event)).dump(), payload_json);
  {
    std::lock_guard lock(mutex_);
    emitted_[std::string(label)].emplace_back(std::string(event), std::move(payload_json));
  }
  // Sent after mutex_ is released, since delivery takes the server's lock.
  deliver_event(std::string(label), std::move(line));
  return {};
}

std::vector<std::pair<std::string, std::string>> App::emitted(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = emitted_.find(std::string(label));
  if (it == emitted_.end()) return {};
  return it->second;
}

Result<std::shared_ptr<Tray>> App::create_tray(std::string id, std::optional<Image> icon, std::string tooltip,
                                               Menu menu) {
  auto tray = std::make_shared<Tray>(std::move(id), std::move(icon), std::move(tooltip), std::move(menu));
  std::lock_guard lock(mutex_);
  for (const auto& t : trays_) {
    if (t->id() == tray->id()) return fail("a tray icon {} already exists", tray->id());
  }
  trays_.push_back(tray);
  return tray;
}

std::shared_ptr<Tray> App::tray_by_id(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : trays_) {
    if (t->id() == id) return t;
  }
  return nullptr;
}

std::shared_ptr<Tray> App::remove_tray(std::string_view id) {
  std::lock_guard lock(mutex_);
  for (auto it = trays_.begin(); it != trays_.end(); ++it) {
    if ((*it)->id() == id) {
      // Copied before the erase, which invalidates the iterator. The caller gets the tray, and its
      // id can be used again.
      auto t = *it;
      trays_.erase(it);
      return t;
    }
  }
  return nullptr;
}

}  // namespace corvane::shell::webview
