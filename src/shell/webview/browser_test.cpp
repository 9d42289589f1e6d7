// The shell with Debian's Chromium (headless): the page loads through the
// shell as its proxy, runs the injected bridge under the CSP and calls a
// native command, and receives an event; the program closes and focuses the
// page's pop-outs. And with a stand-in browser (a shell script that waits):
// what other local users can see of a window's start, and a browser that
// ends by itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fd.h"
#include "platform/process.h"
#include "src/config/test_support.h"
#include "src/shell/webview/shell.h"
#include "tests/support/eventually.h"

namespace corvane::shell::webview {
namespace {

// The script tag names a module, which runs after the document is parsed and so after the injected
// script has set up the bridge.
constexpr std::string_view kPage =
    "<!doctype html><html><head><meta charset=\"UTF-8\"><script type=\"module\" src=\"./app.js\"></script></head>"
    "<body></body></html>";
// An inline script would be refused by the policy; the page's own module
// is a file.
constexpr std::string_view kApp = R"JS(
const shell = window.__CORVANE_SHELL__;
shell.listen("ping", (payload) => shell.invoke("report", { step: "event", payload }));
shell.invoke("echo", { x: 1 }).then(
  (v) => shell.invoke("report", { step: "echo", value: v, lang: window.__CORVANE_LANG__ }),
  (e) => shell.invoke("report", { step: "echo failed", error: String(e) }));
shell.invoke("shell:window.minimize").then(() => shell.invoke("report", { step: "minimized" }));
)JS";

TEST(ShellBrowserSlow, APageInChromiumReachesTheProgramThroughTheBridge) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no Chromium";
  config::testing::TempDir dir;
  ShellOptions options;
  // Without this switch no real browser would be needed; the test is about the path through one.
  options.browser = true;
  options.chromium_switches = {"--headless=new"};
  options.assets.add("/index.html", std::string(kPage));
  options.assets.add("/app.js", std::string(kApp));
  options.monitors = std::vector<Monitor>{{"A", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0}};
  App app(std::move(options));
  // Guards reports and both_reported, which the command handler writes and the test's own thread
  // reads at the end.
  std::mutex mutex;
  std::vector<Json> reports;
  std::promise<void> got_event;
  bool both_reported = false;
  app.on_command([&](Call& call) {
    if (call.command == "echo") {
      // Sends back the label and the arguments as the program saw them, so the page's report
      // proves both directions of the call.
      call.answer.resolve(Json{{"from", call.window->label()}, {"args", call.args}});
    } else if (call.command == "report") {
      std::lock_guard lock(mutex);
      reports.push_back(call.args);
      // The page registers its "ping" listener before it calls echo, so once the echo report is
      // here the event has a handler to reach.
      if (call.args.value("step", "") == "echo") {
        (void)app.emit_to("main", "ping", "{\"n\":7}");
      }
      // The page reports its event and its minimising independently: the
      // test goes on once both came.
      const auto reported = [&](std::string_view step) {
        return std::any_of(reports.begin(), reports.end(), [&](const Json& r) { return r.value("step", "") == step; });
      };
      // A promise can be fulfilled only once and a second set_value would throw, so the flag
      // guards against later reports.
      if (!both_reported && reported("event") && reported("minimized")) {
        both_reported = true;
        got_event.set_value();
      }
      call.answer.resolve(nullptr);
    } else {
      // False leaves the command to others. The page's "shell:window.minimize" isn't one of the
      // two names above, so it must not be answered here.
      return false;
    }
    return true;
  });
  ASSERT_TRUE(app.start());
  // run blocks until the program exits, so it gets its own thread, and the test reaches windows
  // through run_on_main.
  std::thread loop([&] {
    (void)app.run([](App&, RunEvent& e) {
      // An exit requested without a code is held back, so the loop outlives its last window. The
      // request_exit(0) below carries a code and gets through, which is what lets join return.
      if (e.kind == RunEventKind::ExitRequested && !e.exit_code) e.prevent_exit = true;
    });
  });
  WindowOptions main;
  main.label = "main";
  main.data_dir = dir.path / "profile";
  // The page reads this value back in its echo report as lang, which shows that the window's own
  // script ran before the module.
  main.init_script = "window.__CORVANE_LANG__ = \"en\";";
  auto window = app.run_on_main([&] { return app.create_window(main); });
  ASSERT_TRUE(window) << window.error().chain();
  // The outcome is kept and not asserted yet: leaving the test here would destroy a joinable
  // thread, which terminates the process.
  const bool arrived = got_event.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  app.run_on_main([&] { (*window)->destroy(); });
  app.request_exit(0);
  loop.join();
  std::lock_guard lock(mutex);
  ASSERT_TRUE(arrived) << "reports: " << Json(reports).dump();
  std::vector<std::string> seen;
  for (const auto& r : reports) seen.push_back(r.dump());
  // The three reports may come in any order, so they are compared sorted. The keys inside each are
  // already in alphabetical order, as Json stores objects that way.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"lang":"en","step":"echo","value":{"args":{"x":1},"from":"main"}})",
                                            R"({"payload":{"n":7},"step":"event"})", R"({"step":"minimized"})"}));
  // The test still holds the window, so its state can be read after the window is gone from the
  // program.
  EXPECT_TRUE((*window)->state().destroyed);
}

// The page replaces focus on the window object it got from window.open. The bridge keeps that same
// object in popups, so a call from the program shows up as a report. Closing has no such hook
// here, so the page polls w.closed every 20 ms.
constexpr std::string_view kPopoutApp = R"JS(
const shell = window.__CORVANE_SHELL__;
const w = window.open("about:blank#popout-t1", "", "width=400,height=300");
if (!w) {
  shell.invoke("report", { step: "no window" });
} else {
  // The program's focus reaches this very window object.
  w.focus = () => shell.invoke("report", { step: "focused" });
  shell.invoke("report", { step: "opened" });
  const timer = setInterval(() => {
    if (w.closed) {
      clearInterval(timer);
      shell.invoke("report", { step: "closed" });
    }
  }, 20);
}
)JS";

TEST(ShellBrowserSlow, TheProgramClosesAndFocusesThePagesRealPopout) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no Chromium";
  config::testing::TempDir dir;
  ShellOptions options;
  options.browser = true;
  // The page opens its window while loading, without a click, which Chromium's popup blocker would
  // otherwise stop.
  options.chromium_switches = {"--headless=new", "--disable-popup-blocking"};
  options.assets.add("/index.html", std::string(kPage));
  options.assets.add("/app.js", std::string(kPopoutApp));
  options.monitors = std::vector<Monitor>{{"A", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0}};
  App app(std::move(options));
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> steps;
  app.on_command([&](Call& call) {
    if (call.command != "report") return false;
    {
      // The lock ends before notify_all, so a woken waiter doesn't have to block on it again.
      std::lock_guard lock(mutex);
      steps.push_back(call.args.value("step", ""));
    }
    changed.notify_all();
    call.answer.resolve(nullptr);
    return true;
  });
  // Runs when the page's window.open asks the shell. The returned window's label goes back to the
  // page; a null pointer refuses the request, and the page then reports "no window".
  app.on_window_open([](App& a, const OpenRequest& request) -> std::shared_ptr<Window> {
    WindowOptions o;
    // "about:blank#popout-t1" gives the label "popout-t1". Without a '#', find returns npos,
    // adding one wraps to 0, and the whole address becomes the label.
    o.label = request.url.substr(request.url.find('#') + 1);
    o.url = "about:blank";
    // A window without a profile folder has no browser of its own; the host finds the page that
    // must carry out focus and close through this label.
    o.opener = request.opener;
    auto w = a.create_window(o);
    return w ? *w : nullptr;
  });
  ASSERT_TRUE(app.start());
  std::thread loop([&] {
    (void)app.run([](App&, RunEvent& e) {
      if (e.kind == RunEventKind::ExitRequested && !e.exit_code) e.prevent_exit = true;
    });
  });
  // Steps are collected and never removed, so one that arrived before the wait began still counts.
  // Returns false after 60 seconds.
  auto wait_for = [&](std::string_view step) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60),
                            [&] { return std::find(steps.begin(), steps.end(), step) != steps.end(); });
  };
  WindowOptions main;
  main.label = "main";
  main.data_dir = dir.path / "profile";
  auto window = app.run_on_main([&] { return app.create_window(main); });
  ASSERT_TRUE(window) << window.error().chain();
  const bool opened = wait_for("opened");
  bool focused = false, closed = false;
  // Each later step needs the one before it. If one is missing, the rest are skipped and stay
  // false, and the test still reaches its cleanup.
  if (opened) {
    auto popout = app.window("popout-t1");
    if (popout) {
      EXPECT_TRUE(app.run_on_main([&] { return popout->focus(); }));
      focused = wait_for("focused");
      // Goes from the host to the opener's page as a "close" event, where the bridge closes the
      // real window; the page's timer then reports it.
      app.run_on_main([&] { popout->destroy(); });
      closed = wait_for("closed");
    }
  }
  app.run_on_main([&] { (*window)->destroy(); });
  app.request_exit(0);
  loop.join();
  // The loop has ended, but the lock is still taken, since the handler wrote steps under it.
  std::lock_guard lock(mutex);
  EXPECT_TRUE(opened) << ::testing::PrintToString(steps);
  EXPECT_TRUE(focused) << ::testing::PrintToString(steps);
  EXPECT_TRUE(closed) << ::testing::PrintToString(steps);
}

// ---- with a stand-in browser ----

// The command lines of every process, as any local user reads them.
std::vector<std::string> all_command_lines() {
  std::vector<std::string> out;
  // With an error code the iterator doesn't throw if the folder can't be opened; the loop then
  // simply has nothing to visit.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    // Process folders are named by number; others, such as "self", would list a process twice.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Arguments in cmdline each end with a NUL. As spaces they leave one after the last argument
    // too, which the searches for an argument and a trailing space rely on.
    std::replace(text.begin(), text.end(), '\0', ' ');
    // Kernel threads have an empty command line, and a process that ended during the walk can't be
    // read; both are left out.
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

// The shell with a "browser" that is a script waiting for its end; its
// loop runs on a thread of its own, and window events are recorded.
class StandInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    // Like the temporary folder: others may pass through, the profile
    // folder alone keeps them out.
    ASSERT_EQ(::chmod(dir_.path.c_str(), 0755), 0);
    browser_ = dir_.path / "browser";
    {
      std::ofstream script(browser_);
      // The script runs sleep as a child and waits, so the shell keeps the browser's arguments on
      // its own command line, while the child has only its own. A test process 1234 gets "sleep
      // 6001234", a line that tells its child from those of other test runs.
      script << "#!/bin/sh\n" << helper_ << "\n";
    }
    ASSERT_EQ(::chmod(browser_.c_str(), 0755), 0);
    ShellOptions options;
    options.browser = true;
    options.chromium = browser_.string();
    options.assets.add("/index.html", "<html><head></head><body></body></html>");
    options.monitors = std::vector<Monitor>{{"A", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0}};
    app_ = std::make_unique<App>(std::move(options));
    app_->on_window_event([this](Window& w, WindowEventKind kind) {
      // Called on the main thread, which is why destroyed_ has no lock and tests read it through
      // run_on_main.
      if (kind == WindowEventKind::Destroyed) destroyed_.push_back(w.label());
    });
    ASSERT_TRUE(app_->start());
    loop_ = std::thread([this] {
      (void)app_->run([](App&, RunEvent& e) {
        if (e.kind == RunEventKind::ExitRequested && !e.exit_code) e.prevent_exit = true;
      });
    });
  }
  void TearDown() override {
    // A failed assertion in SetUp can leave the thread unstarted, and joining it would throw. When
    // it did start, it must end before app_ is reset, as it is still running inside that object.
    if (loop_.joinable()) {
      app_->request_exit(0);
      loop_.join();
    }
    app_.reset();
  }

  // The folder must be new for each call: the host creates the profile itself and refuses one that
  // exists.
  Result<std::shared_ptr<Window>> open_main(std::string folder) {
    WindowOptions main;
    main.label = "main";
    main.data_dir = dir_.path / folder;
    return app_->run_on_main([&] { return app_->create_window(main); });
  }
  // The stand-in's command line, once it runs.
  std::optional<std::string> browser_line(const std::filesystem::path& profile) {
    std::optional<std::string> found;
    testing::eventually(
        [&] {
          for (auto& line : all_command_lines()) {
            // The trailing space makes the path match as a whole argument, so "first" wouldn't
            // match a folder named "first2".
            if (line.find("--user-data-dir=" + profile.string() + " ") != std::string::npos) found = line;
          }
          return found.has_value();
        },
        std::chrono::seconds(30));
    return found;
  }

  config::testing::TempDir dir_;
  // The stand-in's own child, named after this test process.
  const std::string helper_ = fmt::format("sleep 600{}", ::getpid());
  std::filesystem::path browser_;
  std::unique_ptr<App> app_;
  std::thread loop_;
  std::vector<std::string> destroyed_;  // main thread only
};

TEST_F(StandInBrowser, NoOtherUserCanReadTheLaunchTicket) {
  auto window = open_main("profile");
  ASSERT_TRUE(window) << window.error().chain();
  const std::string url = (*window)->launch_url();
  // The ticket follows "?w=", three characters long. The length check below also shows that
  // nothing comes after it in the address.
  const std::string ticket = url.substr(url.find("?w=") + 3);
  ASSERT_EQ(ticket.size(), 32u);
  const auto profile = dir_.path / "profile";
  // Waits for the process first; a scan made before it runs would find no ticket and prove
  // nothing.
  const auto line = browser_line(profile);
  ASSERT_TRUE(line) << "the stand-in browser never ran";
  for (const auto& l : all_command_lines()) {
    EXPECT_EQ(l.find(ticket), std::string::npos) << l;
    EXPECT_EQ(l.find((*window)->bridge_token()), std::string::npos) << l;
  }
  // The browser is sent to a page in its profile folder, which only this
  // user can enter, and which only this user can read.
  const auto page = profile / std::string(kLaunchPageName);
  EXPECT_THAT(*line, ::testing::HasSubstr("--app=file://" + page.string() + " "));
  struct stat folder{}, file{};
  ASSERT_EQ(::stat(profile.c_str(), &folder), 0);
  // lstat doesn't follow a link, so the regular-file check below would fail if the page were one.
  ASSERT_EQ(::lstat(page.c_str(), &file), 0);
  // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(folder.st_uid, ::geteuid());
  EXPECT_TRUE(S_ISREG(file.st_mode));
  EXPECT_THAT(config::testing::read_file(page), ::testing::HasSubstr(url));

  // Another local user, polling for the browser as an attacker would, reads
  // every command line and tries the page.
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  auto nobody = platform::lookup_user("nobody");
  ASSERT_TRUE(nobody) << nobody.error().chain();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  platform::UniqueFd read_end(fds[0]), write_end(fds[1]);
  platform::SpawnRequest request;
  // The word after the script becomes $0 and the page's path $1. The second cat comes last, so its
  // result is the exit status of the whole command.
  request.argv = {"/bin/sh", "-c", "cat /proc/[0-9]*/cmdline; cat \"$1\"", "attacker", page.string()};
  request.env = {"PATH=/usr/bin:/bin"};
  request.stdout_fd = write_end.get();
  request.user = *nobody;
  auto attacker = platform::spawn_process(request);
  ASSERT_TRUE(attacker) << attacker.error().chain();
  // The pipe reports its end only when no write end is open, so this copy must go before the read
  // loop or the loop would never finish.
  write_end.reset();
  std::string seen;
  char buffer[4096];
  for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  // A non-zero status means that cat couldn't open the page.
  EXPECT_NE((*attacker)->wait(), 0) << "the other user read the launch page";
  // Shows that the other user did read the browser's command line, without which the missing
  // ticket below would mean nothing.
  EXPECT_THAT(seen, ::testing::HasSubstr("--user-data-dir=" + profile.string()));
  EXPECT_EQ(seen.find(ticket), std::string::npos);
}

TEST_F(StandInBrowser, ABrowserThatEndsByItselfTakesItsWindowAndANewOneOpens) {
  auto window = open_main("first");
  ASSERT_TRUE(window) << window.error().chain();
  // The process must be visible before the loop below looks for it, or nothing would be killed.
  ASSERT_TRUE(browser_line(dir_.path / "first"));
  // The window manager closed it, or it crashed: the browser ends.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.starts_with("/bin/sh") && text.find("--user-data-dir=" + (dir_.path / "first").string()) != std::string::npos) {
      ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
    }
  }
  // The watcher thread notices the end and posts the destruction to the main loop, so it happens
  // some time after the kill.
  EXPECT_TRUE(testing::eventually([&] { return app_->window("main") == nullptr; }, std::chrono::seconds(30)));
  EXPECT_TRUE((*window)->state().destroyed);
  // One entry exactly: the window was destroyed once, and no other window was.
  EXPECT_EQ(app_->run_on_main([&] { return destroyed_; }), std::vector<std::string>{"main"});
  // Its helpers went with it.
  EXPECT_TRUE(testing::eventually(
      [&] {
        const auto lines = all_command_lines();
        return std::none_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(helper_); });
      },
      std::chrono::seconds(30)));
  // The label "main" is free again once the first window is gone; the folder is another, since the
  // first still exists.
  auto again = open_main("second");
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_TRUE(browser_line(dir_.path / "second"));
}

}  // namespace
}  // namespace corvane::shell::webview
