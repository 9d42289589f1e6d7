// A small web-view shell: a main-thread task queue with run events, managed
// state, windows showing the web UI, native commands and events between the
// page and the program, the tray, and the monitors.
//
// The page is served by the shell's own loopback server under the origin
// "http://corvane.localhost" (no port): the browser reaches that host through
// the shell, which it uses as its proxy for that host only. Every document
// of a window gets an injected script (with a per-response CSP nonce) that
// sets `window.__CORVANE_SHELL__` (invoke and listen) and the window's own
// initialisation script. The bridge's requests carry the window's random
// token in a header; the token reaches the page only inside that script. A
// request without a live token, with another Host or Origin, or a preflight,
// gets nothing: there is no CORS.
//
// Threads: `run` turns the calling thread into the main thread; hooks, run
// events, window events and command handlers run there. The async runtime
// (`executor()`) has threads of its own; the server and command tasks run on
// it. Window and tray objects are thread-safe.
#pragma once

#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "src/shell/webview/assets.h"
#include "src/shell/webview/tray.h"
#include "src/shell/webview/types.h"

namespace corvane::shell::webview {

using Json = nlohmann::json;
// Answers keep their objects' keys in the order they were written.
using OrderedJson = nlohmann::ordered_json;

// The page's origin: exactly this, with no port.
inline constexpr std::string_view kPageHost = "corvane.localhost";
inline constexpr std::string_view kPageOrigin = "http://corvane.localhost";
// The header that carries a window's bridge token.
inline constexpr std::string_view kTokenHeader = "X-Corvane-Token";

class App;
class Window;

// The event that asks an opener's page to act on a window it opened:
// {"op": "close" | "focus", "label": the window's label}. The injected
// bridge handles it; the page's own listeners never see it.
inline constexpr std::string_view kWindowOperationEvent = "corvane:window";

// Where windows appear. The model keeps them as records only (tests drive
// their pages over HTTP); the browser host opens each window as a Chromium
// app window with its own profile folder.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // `page_url` is what the window loads (with its one-time launch ticket).
  virtual Result<void> open(Window& window, const std::string& page_url) = 0;
  virtual void close(Window& window) = 0;
  virtual Result<void> focus(Window& window) = 0;
  // Moves the pointer to `point` in the client area of the window as shown.
  virtual Result<void> warp_pointer(Window& window, PhysicalPosition point);
};

// The page in a new profile folder (created 0700) that sends the browser on
// to `page_url`: written 0600, so that the launch ticket in the address is
// readable by this user only (a command line is readable by every user).
// Fails when the folder exists already. Answers the page's path.
inline constexpr std::string_view kLaunchPageName = "launch.html";
Result<std::filesystem::path> write_launch_page(const std::filesystem::path& profile, const std::string& page_url);

// One window with its web view. Its state is the shell's record of it; all
// members are thread-safe.
class Window : public std::enable_shared_from_this<Window> {
 public:
  const std::string& label() const { return options_.label; }
  const WindowOptions& options() const { return options_; }
  bool is_popout() const { return label().starts_with("popout-"); }

  // Each fails with "the window {label} is gone" once destroyed.
  Result<void> show();
  Result<void> focus();
  Result<void> unminimize();
  Result<void> minimize();
  Result<void> set_title(std::string title);
  Result<void> set_theme(WindowTheme theme);
  Result<void> set_background(Rgba colour);
  Result<void> set_fullscreen(bool on);
  Result<bool> is_fullscreen() const;
  Result<void> set_resizable(bool on);
  Result<bool> is_resizable() const;
  Result<void> set_position(PhysicalPosition position);
  Result<void> set_size(PhysicalSize size);
  // Moves the pointer to `point`, relative to the client area's corner: on
  // the screen when a window host shows the window (its failure is this
  // call's), in the record alone otherwise.
  Result<void> warp_pointer(PhysicalPosition point);
  // The monitor that holds the window's centre; none when unknown.
  std::optional<Monitor> current_monitor() const;
  // The theme the window shows (none when the page has not said).
  WindowTheme theme() const;
  // Destroys the window at once (no close request); a second call does nothing.
  void destroy();

  struct State {
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool fullscreen = false;
    bool resizable = true;
    bool destroyed = false;
    std::string title;
    WindowTheme theme = WindowTheme::None;
    std::optional<Rgba> background;
    std::optional<PhysicalPosition> position;
    std::optional<PhysicalSize> size;
    std::optional<PhysicalPosition> pointer;
  };
  State state() const;

  // The secret the window's page receives in its injected script. Tests use
  // it as the page would; nothing else hands it out.
  const std::string& bridge_token() const { return token_; }
  // The address the window's browser loads first: the page with a ticket
  // that works once, for a cookie that every later load of the page uses.
  std::string launch_url() const;

 private:
  friend class App;
  Window(App& app, WindowOptions options);
  Result<void> alive() const;  // under mutex_

  App& app_;
  const WindowOptions options_;
  const std::string token_;
  const std::string ticket_;  // one-time launch ticket
  const std::string cookie_;  // replaces the ticket after the first load
  mutable std::mutex mutex_;
  State state_;
  bool ticket_used_ = false;
};

// A native command call from a page, answered exactly once (resolve or
// reject); the answer may come from any thread after the handler returned.
class Answer {
 public:
  using Sink = std::function<void(bool ok, std::string json)>;
  explicit Answer(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}
  void resolve(const OrderedJson& value) const { finish(true, value.dump()); }
  void reject(const OrderedJson& value) const { finish(false, value.dump()); }
  // JSON text as it stands (the records of the status JSON).
  void resolve_raw(std::string json) const { finish(true, std::move(json)); }
  void reject_raw(std::string json) const { finish(false, std::move(json)); }
  bool answered() const { return state_->done.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> done{false};
  };
  void finish(bool ok, std::string json) const {
    if (state_->done.exchange(true)) return;
    state_->sink(ok, std::move(json));
  }
  std::shared_ptr<State> state_;
};

struct Call {
  std::string command;
  Json args;  // always an object
  std::shared_ptr<Window> window;
  Answer answer;
};

// The shell's rejection texts (JSON strings).
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);
inline constexpr std::string_view kStateNotManaged = "state not managed for field `state` on command";

struct ShellOptions {
  // Open windows in Chromium; otherwise windows are records only (the model).
  bool browser = false;
  std::string chromium = "/usr/bin/chromium";
  // Extra switches for Chromium (tests: --headless=new and the like).
  std::vector<std::string> chromium_switches;
  AssetTable assets;
  // The monitors, when given; otherwise the X server's (RandR).
  std::optional<std::vector<Monitor>> monitors;
  // Threads of the async runtime.
  unsigned runtime_threads = 2;
  // Times the server's pause after a failed accept.
  Clock* clock = &Clock::system();
};

class App {
 public:
  using CommandHandler = std::function<bool(Call&)>;  // false: not handled
  using SetupHook = std::function<Result<void>(App&)>;
  using RunEventHandler = std::function<void(App&, RunEvent&)>;
  using WindowEventHandler = std::function<void(Window&, WindowEventKind)>;
  // Answers a window.open of a page: a new window, or null to deny.
  using OpenHandler = std::function<std::shared_ptr<Window>(App&, const OpenRequest&)>;

  explicit App(ShellOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- set up before `start` ----
  void on_command(CommandHandler handler);
  void on_setup(SetupHook hook);
  void on_window_event(WindowEventHandler handler);
  void on_window_open(OpenHandler handler);
  void set_window_host(std::unique_ptr<WindowHost> host);

  // Managed state, looked up by its type.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    managed_[std::type_index(typeid(T))] = std::shared_ptr<void>(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(mutex_);
    auto it = managed_.find(std::type_index(typeid(T)));
    if (it == managed_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Starts the runtime and the loopback server; fails when it can't listen.
  Result<void> start();
  // The server's port on 127.0.0.1 (the browser's proxy for the page host).
  std::uint16_t port() const { return port_; }
  boost::asio::any_io_executor executor() const;

  // Runs the main-thread loop on the calling thread: the setup hook first
  // (its failure ends `run` with that error), then Ready, then the queue,
  // until an exit request goes through. Returns the exit code.
  Result<int> run(RunEventHandler handler);
  // From any thread.
  void post(std::function<void()> task);
  // Runs `task` on the main thread and waits for its result (runs it at once
  // on the main thread itself). Not after the loop ended.
  template <class F>
  auto run_on_main(F task) -> decltype(task()) {
    if (on_main_thread()) return task();
    std::packaged_task<decltype(task())()> job(std::move(task));
    auto result = job.get_future();
    post([&job] { job(); });
    return result.get();
  }
  bool on_main_thread() const;
  // An exit request; `code` none is the shell's own request.
  void request_exit(std::optional<int> code);

  // ---- windows ----
  Result<std::shared_ptr<Window>> create_window(WindowOptions options);
  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;
  std::vector<Monitor> monitors() const;
  // Sends `event` with `payload` (JSON text) to the pages of window `label`.
  // A page that was served but whose event stream has not reached the
  // server yet gets it, in order, when the stream does.
  Result<void> emit_to(std::string_view label, std::string_view event, std::string payload_json);
  // What the pages of `label` were sent, in order (the model's page
  // stand-in reads these; the browser gets them over its event stream).
  std::vector<std::pair<std::string, std::string>> emitted(std::string_view label) const;
  // How many event streams of pages of `label` are open.
  std::size_t event_streams(std::string_view label) const;

  // ---- tray ----
  Result<std::shared_ptr<Tray>> create_tray(std::string id, std::optional<Image> icon, std::string tooltip,
                                            Menu menu);
  std::shared_ptr<Tray> tray_by_id(std::string_view id) const;
  std::shared_ptr<Tray> remove_tray(std::string_view id);

  const AssetTable& assets() const { return options_.assets; }

  // The server side: implemented in server.cpp.
  struct Server;

 private:
  friend class Window;
  friend struct Server;
  void window_changed(Window& window, WindowEventKind kind);
  void dispatch_call(Call call);
  std::shared_ptr<Window> window_by_token(std::string_view token) const;
  // The window whose unused launch ticket this is (using it up), or none.
  std::shared_ptr<Window> window_by_ticket(std::string_view ticket);
  std::shared_ptr<Window> window_by_cookie(std::string_view cookie) const;
  std::shared_ptr<Window> handle_open(const OpenRequest& request);
  void deliver_event(const std::string& label, std::string line);
  void close_event_streams(const std::string& label);

  ShellOptions options_;
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> managed_;
  CommandHandler command_handler_;
  SetupHook setup_;
  WindowEventHandler window_event_;
  OpenHandler open_handler_;
  std::unique_ptr<WindowHost> host_;
  std::vector<std::shared_ptr<Window>> windows_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> emitted_;
  std::vector<std::shared_ptr<Tray>> trays_;

  // main-thread queue
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  std::atomic<std::thread::id> main_thread_{};
  RunEventHandler run_handler_;
  bool running_ = false;  // main thread only
  int exit_code_ = 0;

  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

// Opens windows as Chromium app windows, with the shell as the browser's
// proxy for the page host only, and each main window in its profile folder.
std::unique_ptr<WindowHost> make_chromium_host(App& app, std::string chromium,
                                               std::vector<std::string> switches);

}  // namespace corvane::shell::webview
