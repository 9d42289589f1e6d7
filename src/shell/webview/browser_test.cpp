// The shell with Debian's Chromium (headless): the page loads through the
// shell as its proxy, runs the injected bridge under the CSP and calls a
// native command, and receives an event.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "src/config/test_support.h"
#include "src/shell/webview/shell.h"

namespace corvane::shell::webview {
namespace {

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
  options.browser = true;
  options.chromium_switches = {"--headless=new"};
  options.assets.add("/index.html", std::string(kPage));
  options.assets.add("/app.js", std::string(kApp));
  options.monitors = std::vector<Monitor>{{"A", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0}};
  App app(std::move(options));
  std::mutex mutex;
  std::vector<Json> reports;
  std::promise<void> got_event;
  app.on_command([&](Call& call) {
    if (call.command == "echo") {
      call.answer.resolve(Json{{"from", call.window->label()}, {"args", call.args}});
    } else if (call.command == "report") {
      std::lock_guard lock(mutex);
      reports.push_back(call.args);
      if (call.args.value("step", "") == "echo") {
        (void)app.emit_to("main", "ping", "{\"n\":7}");
      }
      if (call.args.value("step", "") == "event") got_event.set_value();
      call.answer.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  });
  ASSERT_TRUE(app.start());
  std::thread loop([&] {
    (void)app.run([](App&, RunEvent& e) {
      if (e.kind == RunEventKind::ExitRequested && !e.exit_code) e.prevent_exit = true;
    });
  });
  WindowOptions main;
  main.label = "main";
  main.data_dir = dir.path / "profile";
  main.init_script = "window.__CORVANE_LANG__ = \"en\";";
  auto window = app.run_on_main([&] { return app.create_window(main); });
  ASSERT_TRUE(window) << window.error().chain();
  const bool arrived = got_event.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  app.run_on_main([&] { (*window)->destroy(); });
  app.request_exit(0);
  loop.join();
  std::lock_guard lock(mutex);
  ASSERT_TRUE(arrived) << "reports: " << Json(reports).dump();
  std::vector<std::string> seen;
  for (const auto& r : reports) seen.push_back(r.dump());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"lang":"en","step":"echo","value":{"args":{"x":1},"from":"main"}})",
                                            R"({"payload":{"n":7},"step":"event"})", R"({"step":"minimized"})"}));
  EXPECT_TRUE((*window)->state().destroyed);
}

}  // namespace
}  // namespace corvane::shell::webview
