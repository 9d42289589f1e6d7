/*
 * Links the console endpoint to the shell's state and gives it threads to run on. The first
 * successful URL request starts the threads and builds the app object, whose two tasks copy the
 * console switch and the relay settings into cells that connections wait on. Identity is instead
 * read from the application state at each request. Stopping is final: later URL requests fail.
 */
#include "src/shell/console.h"

#include <system_error>
#include <variant>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/encoding.h"
#include "base/log.h"
#include "base/utf16.h"
#include "base/thread.h"
#include "src/config/store.h"
#include "src/config/ui_language.h"
#include "src/host/platform_info.h"

namespace corvane::shell {
namespace {

namespace asio = boost::asio;
using boost::asio::awaitable;

// The console switch: the UI state's flag, and off once the state is gone.
awaitable<void> follow_console_switch(std::shared_ptr<ShellConsoleApp::Cells> cells, UiState::Watcher watcher) {
  for (;;) {
    auto next = co_await watcher.changed();
    const bool on = next && next->value->console_enabled;
    // Returning nullopt publishes nothing, so an unrelated UI change wakes no connection: with the
    // flag on and only autostart changed, current equals on and the version stays put.
    cells->enabled.update([&](bool current) { return current == on ? std::nullopt : std::optional<bool>(on); });
    // The loop ends only after the update above, which has already written false because an empty
    // next makes on false.
    if (!next) co_return;
  }
}

// Every new relay settings value of the process, published as it is.
awaitable<void> follow_relay_settings(std::shared_ptr<ShellConsoleApp::Cells> cells, Watch<config::RelaySettings>& relay,
                                      std::uint64_t seen) {
  for (;;) {
    auto next = co_await relay.changed(seen);
    // Waiting from the version just received means a value set while this task was busy ends the
    // next wait instead of being missed.
    seen = next.version;
    cells->relay.set(next.value);
  }
}

// Valid UTF-8 for any bytes: what can't be read as UTF-8 becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes) { return utf16_to_utf8(utf8_to_utf16(bytes)); }

}  // namespace

ShellConsoleApp::ShellConsoleApp(std::weak_ptr<AppState> state, asio::any_io_executor executor,
                                 Watch<config::RelaySettings>& relay)
    : state_(std::move(state)), tasks_(asio::make_strand(executor), "corvane_lib::console") {
  // The current values are taken with the versions the tasks start from, so
  // no change between here and their first wait is missed.
  std::optional<UiState::Watcher> watcher;
  bool on = false;
  if (auto s = state_.lock()) {
    // Watch before reading: a change between the two then still wakes the task, and if the read
    // already saw it, the update there publishes nothing.
    watcher.emplace(s->ui->watch());
    on = s->ui->read().value->console_enabled;
  }
  const auto settings = relay.snapshot();
  cells_ = std::make_shared<Cells>(on, settings.value);
  if (watcher) tasks_.spawn("console switch", follow_console_switch(cells_, std::move(*watcher)));
  tasks_.spawn("console relay settings", follow_relay_settings(cells_, relay, settings.version));
}

ShellConsoleApp::~ShellConsoleApp() = default;

std::optional<link::console::ConsoleIdentity> ShellConsoleApp::console_identity() {
  auto state = state_.lock();
  if (!state) return std::nullopt;
  // The lock is held until the copy is made, so the caller's keys stay intact when the state's
  // identity is reset later.
  std::lock_guard lock(state->host_lock);
  if (!state->console_identity) return std::nullopt;
  return link::console::ConsoleIdentity(state->console_identity->keypair);
}

nlohmann::json ShellConsoleApp::app_info(const config::RelaySettings& settings) { return console_app_info(settings); }

nlohmann::json console_app_info(const config::RelaySettings& settings) {
  nlohmann::json config_path = nullptr;
  // Stays null when there is no path. The conversion matters because dumping JSON throws on
  // invalid UTF-8.
  if (auto path = config::config_file_path()) config_path = lossy_utf8(path->string());
  return {
      {"hostname", lossy_utf8(host::host_platform_info().computer_name)},
      {"version", std::string(kVersion)},
      {"server", lossy_utf8(settings.server)},
      {"pinned", std::holds_alternative<link::PinnedSha256>(settings.trust)},
      {"lang", std::string(config::language_code(config::current_ui_language()))},
      {"configPath", std::move(config_path)},
  };
}

// No thread starts here; the work guard keeps run() from returning while the context is idle.
ShellConsoleService::ShellConsoleService(link::console::ConsoleEnv env, int threads)
    : env_(std::move(env)), thread_count_(threads), io_(threads), work_(io_.get_executor()) {}

void ShellConsoleService::start_threads() {
  for (int i = 0; i < thread_count_; ++i) {
    try {
      threads_.emplace_back([this] {
        name_this_thread("corvane_lib::console");
        io_.run();
      });
    } catch (const std::system_error& e) {
      // The loop carries on, so one thread of two is enough to serve. If none started, the next
      // URL request tries again.
      log::get("corvane_lib::console")->warn("can't start a console thread: {}", e.what());
    }
  }
}

ShellConsoleService::~ShellConsoleService() { stop(); }

void ShellConsoleService::stop() {
  std::lock_guard lock(mutex_);
  // The destructor calls this again after an explicit stop; returning here keeps the threads from
  // being joined twice.
  if (stopped_) return;
  stopped_ = true;
  if (auto endpoint = cell_.endpoint()) endpoint->stop();
  // What still runs is dropped with the context: every connection's tasks
  // release what they hold when their frames go.
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

awaitable<Result<std::string>> ShellConsoleService::url(std::shared_ptr<AppState> state) {
  std::shared_ptr<ShellConsoleApp> app;
  {
    // Nothing in this coroutine suspends, so the mutex is released on the thread that took it.
    std::lock_guard lock(mutex_);
    if (stopped_) co_return fail("the console service has stopped");
    if (threads_.empty()) start_threads();
    if (threads_.empty()) co_return fail("can't start the console service: it has no threads");
    // The app is built once and keeps the first caller's state; later calls reuse it.
    if (!app_) {
      app_ = std::make_shared<ShellConsoleApp>(state, io_.get_executor(),
                                               relay_ ? *relay_ : config::relay_settings_cell());
    }
    app = app_;
  }
  auto url = cell_.console_url(io_.get_executor(), app, env_);
  if (!url) co_return fail("{}", url.error().detail);
  co_return *url;
}

}  // namespace corvane::shell
