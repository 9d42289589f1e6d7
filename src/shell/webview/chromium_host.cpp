// Windows as Chromium app windows. Each window with a profile folder is one
// browser process, watched by a thread of its own: a browser that ends
// without the program asking (its window closed by the window manager, a
// crash) destroys its window, so that the next request opens a new one.
// Pop-outs (about:blank, opened by the page itself after the shell allowed
// them) live in their opener's browser; the opener's page closes and
// focuses them when the program asks.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/pointer.h"
#include "platform/process.h"
#include "src/shell/webview/shell.h"

extern char** environ;

namespace corvane::shell::webview {
namespace {

const auto& chromium_logger() {
  static const auto l = log::get("corvane_shell::chromium");
  return l;
}

std::string file_url(const std::filesystem::path& path) {
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string html_attribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Result<std::filesystem::path> write_launch_page(const std::filesystem::path& profile, const std::string& page_url) {
  std::error_code ec;
  std::filesystem::create_directories(profile.parent_path(), ec);
  // A new folder of our own: one that exists already (another user's, or a
  // link) is refused.
  if (::mkdir(profile.c_str(), 0700) != 0) return fail(errno_error("can't create the browser's profile folder", errno));
  const auto page = profile / kLaunchPageName;
  const int fd = ::open(page.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_error("can't create the browser's launch page", errno));
  const std::string text = fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
      "<meta http-equiv=\"refresh\" content=\"0;url={}\"><title>Vantorel</title></head><body></body></html>\n",
      html_attribute(page_url));
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(errno_error("can't write the browser's launch page", err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(errno_error("can't write the browser's launch page", errno));
  return page;
}

namespace {

class ChromiumHost final : public WindowHost {
 public:
  ChromiumHost(App& app, std::string chromium, std::vector<std::string> switches)
      : app_(app), chromium_(std::move(chromium)), switches_(std::move(switches)) {}
  ~ChromiumHost() override {
    std::map<Window*, std::unique_ptr<Browser>> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(browsers_);
    }
    for (auto& [window, browser] : all) end(*browser);
  }

  Result<void> open(Window& window, const std::string& page_url) override {
    const auto& options = window.options();
    if (!options.data_dir) return {};
    // The page's address carries the launch ticket: it goes through a page
    // only this user can read, never on the command line.
    auto launch = write_launch_page(*options.data_dir, page_url);
    if (!launch) return std::unexpected(launch.error());
    platform::SpawnRequest request;
    request.argv = {chromium_,
                    "--app=" + file_url(*launch),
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
    auto browser = std::make_unique<Browser>();
    browser->child = std::move(*child);
    std::lock_guard lock(mutex_);
    browser->watcher = std::thread(
        [this, child = browser->child, key = &window, weak = window.weak_from_this()] { watch(child, key, weak); });
    browsers_[&window] = std::move(browser);
    return {};
  }

  // Pop-outs live in their opener's browser; a window without a browser of
  // its own or an opener is in the only browser there is.
  Result<void> warp_pointer(Window& window, PhysicalPosition point) override {
    const auto opener = window.options().opener.empty() ? nullptr : app_.window(window.options().opener);
    int pid = 0;
    {
      std::lock_guard lock(mutex_);
      auto it = browsers_.find(&window);
      if (it == browsers_.end() && opener) it = browsers_.find(opener.get());
      if (it != browsers_.end()) {
        pid = it->second->child->pid();
      } else if (browsers_.size() == 1) {
        pid = browsers_.begin()->second->child->pid();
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
    std::unique_ptr<Browser> browser;
    {
      std::lock_guard lock(mutex_);
      if (auto it = browsers_.find(&window); it != browsers_.end()) {
        browser = std::move(it->second);
        browsers_.erase(it);
      }
    }
    if (browser) {
      end(*browser);
      return;
    }
    page_operation(window, "close");
  }

  Result<void> focus(Window& window) override {
    {
      std::lock_guard lock(mutex_);
      // A window of its own browser: the record is all the program keeps.
      if (browsers_.contains(&window)) return {};
    }
    return page_operation(window, "focus");
  }

 private:
  struct Browser {
    std::shared_ptr<platform::ChildProcess> child;
    std::thread watcher;
  };

  // A pop-out is a window of its opener's page, which holds it: the page's
  // bridge carries out the operation.
  Result<void> page_operation(Window& window, std::string_view op) {
    const auto& opener = window.options().opener;
    if (opener.empty()) return fail("the window {} has no opener", window.label());
    if (!app_.window(opener)) return fail("the window {} has lost its opener", window.label());
    return app_.emit_to(opener, kWindowOperationEvent,
                        Json{{"op", op}, {"label", window.label()}}.dump());
  }

  // Runs until the browser ends; the program's own close ends it first and
  // takes its entry, so an entry still there means it ended by itself.
  void watch(std::shared_ptr<platform::ChildProcess> child, Window* key, std::weak_ptr<Window> weak) {
    while (!child->wait_for_exit(std::chrono::hours(1))) {
    }
    {
      std::lock_guard lock(mutex_);
      auto it = browsers_.find(key);
      if (it == browsers_.end() || it->second->child != child) return;
    }
    // Its helpers (renderers, GPU) go with it; the process isn't reaped yet,
    // so its session still names them.
    platform::ChildProcess::signal_members(child->open_session_members(), SIGKILL);
    auto window = weak.lock();
    if (!window) return;
    chromium_logger()->info("the browser of window {} ended", window->label());
    app_.post([window] { window->destroy(); });
  }

  static void end(Browser& browser) {
    stop(*browser.child);
    if (browser.watcher.joinable()) browser.watcher.join();
  }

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
  std::map<Window*, std::unique_ptr<Browser>> browsers_;
  std::mutex pointer_mutex_;
  std::unique_ptr<platform::WindowPointer> pointer_;  // connected at the first warp
};

}  // namespace

std::unique_ptr<WindowHost> make_chromium_host(App& app, std::string chromium, std::vector<std::string> switches) {
  return std::make_unique<ChromiumHost>(app, std::move(chromium), std::move(switches));
}

}  // namespace corvane::shell::webview
