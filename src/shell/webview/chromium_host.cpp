// Windows as Chromium app windows. Each window with a profile folder is one
// browser process; pop-outs (about:blank, opened by the page itself after
// the shell allowed them) live in their opener's browser.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/pointer.h"
#include "platform/process.h"
#include "src/shell/webview/shell.h"

extern char** environ;

namespace corvane::shell::webview {
namespace {

class ChromiumHost final : public WindowHost {
 public:
  ChromiumHost(App& app, std::string chromium, std::vector<std::string> switches)
      : app_(app), chromium_(std::move(chromium)), switches_(std::move(switches)) {}
  ~ChromiumHost() override {
    std::lock_guard lock(mutex_);
    for (auto& [window, child] : children_) stop(*child);
  }

  Result<void> open(Window& window, const std::string& page_url) override {
    const auto& options = window.options();
    if (!options.data_dir) return {};
    platform::SpawnRequest request;
    request.argv = {chromium_,
                    "--app=" + page_url,
                    "--user-data-dir=" + options.data_dir->string(),
                    // The page host reaches the shell; the console service on
                    // 127.0.0.1 is reached directly; nothing else is served.
                    fmt::format("--proxy-server=http://127.0.0.1:{}", app_.port()),
                    "--proxy-bypass-list=<-loopback>;127.0.0.1",
                    "--no-first-run",
                    "--no-default-browser-check",
                    "--disable-sync",
                    "--disable-background-networking",
                    "--password-store=basic"};
    // Chromium refuses to run as root with its sandbox.
    if (::geteuid() == 0) request.argv.push_back("--no-sandbox");
    if (options.inner_size) {
      request.argv.push_back(fmt::format("--window-size={},{}", std::lround(options.inner_size->width),
                                         std::lround(options.inner_size->height)));
    }
    for (const auto& s : switches_) request.argv.push_back(s);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) request.env.emplace_back(*e);
    request.new_session = true;
    auto child = platform::spawn_process(request);
    if (!child) return std::unexpected(child.error().context("can't start the browser"));
    std::lock_guard lock(mutex_);
    children_[&window] = std::move(*child);
    return {};
  }

  // Pop-outs live in their opener's browser: a window without a browser of
  // its own is in the only one there is.
  Result<void> warp_pointer(Window& window, PhysicalPosition point) override {
    int pid = 0;
    {
      std::lock_guard lock(mutex_);
      if (auto it = children_.find(&window); it != children_.end()) {
        pid = it->second->pid();
      } else if (children_.size() == 1) {
        pid = children_.begin()->second->pid();
      }
    }
    if (pid <= 0) return fail("can't move the pointer: no browser shows the window {}", window.label());
    std::lock_guard lock(pointer_mutex_);
    if (!pointer_) {
      const char* display = std::getenv("DISPLAY");
      auto connected = platform::connect_window_pointer(display != nullptr ? display : "");
      if (!connected) return std::unexpected(connected.error().context("can't move the pointer"));
      pointer_ = std::move(*connected);
    }
    return pointer_->warp(static_cast<std::uint32_t>(pid), point.x, point.y);
  }

  void close(Window& window) override {
    std::shared_ptr<platform::ChildProcess> child;
    {
      std::lock_guard lock(mutex_);
      auto it = children_.find(&window);
      if (it == children_.end()) return;
      child = std::move(it->second);
      children_.erase(it);
    }
    stop(*child);
  }

 private:
  static void stop(platform::ChildProcess& child) {
    // The browser's helpers (renderers, GPU) share its session.
    auto members = child.open_session_members();
    child.signal(SIGTERM);
    platform::ChildProcess::signal_members(members, SIGTERM);
    if (!child.wait_for_exit(std::chrono::seconds(3))) {
      child.signal(SIGKILL);
      platform::ChildProcess::signal_members(members, SIGKILL);
    }
    child.wait();
  }

  App& app_;
  const std::string chromium_;
  const std::vector<std::string> switches_;
  std::mutex mutex_;
  std::map<Window*, std::shared_ptr<platform::ChildProcess>> children_;
  std::mutex pointer_mutex_;
  std::unique_ptr<platform::WindowPointer> pointer_;  // connected at the first warp
};

}  // namespace

std::unique_ptr<WindowHost> make_chromium_host(App& app, std::string chromium, std::vector<std::string> switches) {
  return std::make_unique<ChromiumHost>(app, std::move(chromium), std::move(switches));
}

}  // namespace corvane::shell::webview
