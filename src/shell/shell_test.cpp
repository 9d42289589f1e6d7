// The application shell in model mode: UiState, the status JSON, the tray,
// the native commands and the UI-sync task, without a browser.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/log.h"
#include "platform/sim/clipboard_sim.h"
#include "platform/user_registry.h"
#include "src/config/test_fixture.h"
#include "src/shell/commands.h"
#include "src/shell/startup.h"
#include "src/shell/status_json.h"
#include "src/shell/tray_menu.h"
#include "src/shell/ui_sync.h"
#include "src/shell/windows.h"
#include "src/winsvc/user.h"
#include "tests/support/eventually.h"

namespace corvane::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using webview::MenuItem;

// ---- UiState ----

TEST(UiStateTest, WritesCoalesceAndOnlyRealChangesAdvanceTheVersion) {
  auto ui = UiState::create();
  // The watcher is taken before the writes below, so the touch and both modify calls count as
  // unseen when the coroutine first awaits changed().
  auto watcher = ui->watch();
  const auto v0 = ui->version();
  // console_enabled is already false, so this write leaves the value equal: modify_if_changed
  // reports false and the version stays at v0.
  EXPECT_FALSE(ui->modify_if_changed([](UiValue& v) { v.console_enabled = false; }));
  EXPECT_EQ(ui->version(), v0);
  // touch() advances the version by one even though the value is the same, which lets a caller
  // wake the watchers without a change of content.
  ui->touch();
  EXPECT_EQ(ui->version(), v0 + 1);
  ui->modify([](UiValue& v) { v.host.code = 1; });
  ui->modify([](UiValue& v) { v.host.code = 2; });

  boost::asio::io_context io;
  std::vector<std::optional<std::uint32_t>> seen;
  bool closed = false;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      auto snap = co_await watcher.changed();
      if (!snap) {
        closed = true;
        // An empty snapshot means the state is gone. Without this return the loop would go on to
        // dereference it.
        co_return;
      }
      seen.push_back(snap->value->host.code);
    }
  }, boost::asio::detached);
  // The coroutine loops until the state closes, so the run is bounded by time instead of waiting
  // for the work to finish.
  io.run_for(std::chrono::milliseconds(20));
  // Three writes while the watcher was away: one wake-up, the newest value.
  EXPECT_EQ(seen, (std::vector<std::optional<std::uint32_t>>{2}));
  // Dropping the test's handle ends the state. The waiting coroutine then gets an empty snapshot,
  // not one more value, which is why seen still has one entry at the end.
  ui.reset();
  // An io_context that ran out of work counts as stopped and returns at once from the next run, so
  // it has to be restarted before it can deliver the close.
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(closed);
  EXPECT_EQ(seen.size(), 1u);
}

// ---- JSON ----

TEST(StatusJson, HostStateHasEveryKeyInOrder) {
  HostState h;
  h.available = true;
  h.runtime = HostRuntime::Running;
  h.server = ServerState::connected();
  // The state holds the code as text already padded to six digits, so 7 comes out as "000007" and
  // the JSON keeps the leading zeros that a number would lose.
  h.code = code_digits(7);
  h.controllers.push_back(Controller{9, {"ana", "::1"}, "1234", false, true, false});
  h.autostart = AutostartView{true, true, std::nullopt};
  h.user_install = true;
  // The whole text is compared, not parsed fields, so this pins the key order and shows that unset
  // values are written as null instead of being left out.
  EXPECT_EQ(to_json(h),
            R"({"available":true,"runtime":"running","server":{"state":"connected"},"code":"000007","pairing":null,)"
            R"("pairingLocked":false,"paired":0,"controllers":[{"id":9,"name":"ana","ip":"::1","safety":"1234",)"
            R"("terminal":false,"application":true,"viewOnly":false}],"autostart":{"on":true,"enabled":true,"note":null},)"
            R"("lockOnEnd":null,"remoteTerminal":null,"preventSleep":null,"pauseAwdl":null,"permissions":null,)"
            R"("windowsToGo":false,"userInstall":true,"canUninstall":false})");
}

TEST(StatusJson, ServerStatesAndProblems) {
  // The first argument is the server's version and the second the client's. Swapping them would
  // still compile, and the differing numbers 3 and 2 are what catch it here.
  EXPECT_EQ(to_json(ServerState::disconnected(link::Problem::incompatible_versions(3, 2))),
            R"({"state":"disconnected","reason":{"kind":"incompatible","server":3,"client":2}})");
  EXPECT_EQ(to_json(link::Problem::of(ProblemKind::hostBusy)), R"({"kind":"hostBusy"})");
}

TEST(StatusJson, UpdateStateFailedWithoutReleaseAndHiddenFieldsCount) {
  UpdateState u;
  u.current = "0.4.4";
  u.can_install = true;
  u.status = UpdateState::Status::Failed;
  // The problem carries both a kind and a free detail text. The release was never set, and a
  // failed state still writes it, as null.
  u.problem = UpdateProblem{UpdateProblem::Kind::Network, "offline"};
  EXPECT_EQ(to_json(u),
            R"({"enabled":false,"current":"0.4.4","channel":"stable","autoCheck":false,"canInstall":true,)"
            R"("state":"failed","problem":{"kind":"network","detail":"offline"},"release":null})");
  UpdateState a;
  a.status = UpdateState::Status::Available;
  a.release = UpdateRelease{"1.0", false, "https://x"};
  UpdateState b = a;
  b.release->size = 5;  // not in the JSON
  // Two states can differ and still give the same text, so whether the page has something new to
  // learn has to be judged by the JSON and not by operator==.
  EXPECT_EQ(to_json(a), to_json(b));
  EXPECT_FALSE(a == b);
  // Idle states don't compare what only other states carry.
  UpdateState idle1, idle2;
  idle2.received = 5;
  EXPECT_TRUE(idle1 == idle2);
}

// ---- tray ----

std::vector<std::string> texts(const webview::Menu& menu) {
  std::vector<std::string> out;
  // Flattens an item to one string: a separator gives "---", an item with an id gives "id:text",
  // and a plain line without an id gives just its text. The expectations below therefore check the
  // ids that the tray's click handler compares against as well as the wording.
  for (const auto& i : menu) out.push_back(i.separator ? "---" : (i.id ? *i.id + ":" : "") + i.text);
  return out;
}

TEST(TrayMenu, AtStartUp) {
  // A default UiValue has no code and no controllers, so neither copy_code nor kick_all is
  // offered, while open and quit are there from the start.
  EXPECT_THAT(texts(build_tray_menu(UiValue{}, UiLanguage::English)),
              ElementsAre("Connecting to the server…", "---", "open:Open Vantorel", "---", "quit:Quit Vantorel"));
}

TEST(TrayMenu, ConnectedWithTwoControllers) {
  UiValue v;
  v.host.server = ServerState::connected();
  v.host.code = 123456;
  // Two controllers bring in the plural wording and the kick_all item. The first field of
  // Controller is its session id, and the other fields don't matter to the menu text checked here.
  v.host.controllers = {Controller{1}, Controller{2}};
  EXPECT_THAT(texts(build_tray_menu(v, UiLanguage::English)),
              ElementsAre("Control code  123 456", "● Being controlled by 2 controllers", "---", "open:Open Vantorel",
                          "copy_code:Copy control code", "kick_all:Disconnect all controllers", "---",
                          "quit:Quit Vantorel"));
  // The tooltip joins the same two status lines with a newline, after the program's name and
  // without the bullet that the menu puts before the second.
  EXPECT_EQ(tray_tooltip(v, UiLanguage::English),
            "Vantorel · Control code  123 456\nBeing controlled by 2 controllers");
  v.host.pairing_locked = true;
  // The locked pairing adds the attention item right after the status block: index 0 is the code,
  // 1 the controlled line, 2 the separator and 3 the warning.
  EXPECT_EQ(texts(build_tray_menu(v, UiLanguage::PortugueseBrazil))[3], "attention:⚠ Atenção necessária — abrir Vantorel");
  EXPECT_EQ(texts(build_tray_menu(v, UiLanguage::Chinese))[0], "控制码  123 456");
}

// The copy item puts six digits on the clipboard, or warns why it couldn't.
TEST(TrayMenu, CopyCodePutsSixDigitsOnTheClipboardOrWarns) {
  // Declared before the scope that installs it, so it is destroyed after that scope has ended.
  platform::sim::SimClipboard clipboard;
  platform::clip::testing::ScopedClipboard scope(clipboard);
  log::Capture logs;
  UiValue v;
  copy_control_code(v);  // no code: nothing
  v.host.code = 42;
  copy_control_code(v);
  // The copied text has no space in the middle, unlike the menu's "123 456" form, and the earlier
  // call without a code has left no entry.
  EXPECT_EQ(clipboard.texts(), std::vector<std::string>{"000042"});
  EXPECT_TRUE(logs.contains("corvane_lib", log::Level::info, "control code copied"));
  clipboard.fail_with("can't open the clipboard: $DISPLAY isn't set");
  // The log is emptied so that the success line of the earlier copy can't satisfy, or spoil, the
  // checks on the failing one.
  logs.clear();
  copy_control_code(v);
  EXPECT_TRUE(logs.contains("corvane_lib", log::Level::warn,
                            "copying failed: can't open the clipboard: $DISPLAY isn't set"));
  EXPECT_FALSE(logs.contains("corvane_lib", log::Level::info, "control code copied"));
  // The failed copy added nothing: the single entry is still the one from the successful call.
  EXPECT_EQ(clipboard.texts().size(), 1u);
}

TEST(TrayMenu, AllUsersWithThePipeDown) {
  UiValue v;
  // The presence of an AgentLink switches the menu to the all-users wording. With its link flags
  // false, the first line reports the stopped service and the attention item appears.
  v.agent = AgentLink{false, false, false, true};
  EXPECT_THAT(texts(build_tray_menu(v, UiLanguage::English)),
              ElementsAre("Host service isn't running", "---", "attention:⚠ Something needs your attention, open Vantorel",
                          "open:Open Vantorel", "---", "quit:Quit Vantorel"));
  v.agent->service_running = true;
  v.agent->other_session = true;
  // The server is connected and a code is set on purpose: other_session must win over both, so the
  // menu shows no code line and no copy_code item.
  v.host.server = ServerState::connected();
  v.host.code = 5;
  EXPECT_THAT(texts(build_tray_menu(v, UiLanguage::English)),
              ElementsAre("The host runs for the other user at the screen", "---", "open:Open Vantorel", "---",
                          "quit:Quit Vantorel"));
}

TEST(TrayMenu, UpdateItemPercentages) {
  UpdateState u;
  u.enabled = true;
  u.status = UpdateState::Status::Downloading;
  u.release = UpdateRelease{"2.0"};
  // Pairs of received and total. 5,000,000 of 10,000,000 is 50%; a total of 0, a size not known,
  // must give 0% without a division by zero; 20 of 10 is held at 100%.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{5'000'000, 10'000'000}, {5, 0}, {20, 10}};
  const char* expected[] = {"Downloading v2.0… 50%", "Downloading v2.0… 0%", "Downloading v2.0… 100%"};
  for (int i = 0; i < 3; ++i) {
    u.received = cases[i].first;
    u.total = cases[i].second;
    EXPECT_EQ(build_tray_update_item(u, UiLanguage::English)->text, expected[i]);
  }
  // The state is still Downloading with a release set, so this shows that the enabled switch alone
  // takes the item away.
  u.enabled = false;
  EXPECT_FALSE(build_tray_update_item(u, UiLanguage::English));
}

TEST(TrayIcon, GreyArithmetic) {
  // The two extremes pin the mapping: white goes to 231 and black to 40, so the contrast shrinks,
  // while an alpha of 255 becomes 216 and 0 stays 0.
  EXPECT_EQ(grey_pixel(255, 255, 255, 255), (std::array<std::uint8_t, 4>{231, 231, 231, 216}));
  EXPECT_EQ(grey_pixel(0, 0, 0, 0), (std::array<std::uint8_t, 4>{40, 40, 40, 0}));
  const auto& colour = tray_icon_image();
  const auto& grey = grey_tray_icon();
  ASSERT_EQ(colour.width, 512u);
  ASSERT_EQ(grey.rgba.size(), colour.rgba.size());
  // Byte offset of the centre pixel: row 256 times 512 pixels plus column 256, times four bytes a
  // pixel, which is 525312. It relies on the width of 512 asserted above.
  const std::size_t mid = (256 * 512 + 256) * 4;
  EXPECT_EQ(grey.rgba[mid], grey_pixel(colour.rgba[mid], colour.rgba[mid + 1], colour.rgba[mid + 2], 255)[0]);
  EXPECT_TRUE(webview::encode_png(grey));
}

TEST(ControlCode, Formats) {
  // format_control_code groups the digits for reading, while code_digits gives the bare six digits
  // that the JSON and the clipboard use. Both pad on the left with zeros.
  EXPECT_EQ(format_control_code(123456), "123 456");
  EXPECT_EQ(format_control_code(7), "000 007");
  EXPECT_EQ(code_digits(42), "000042");
}

// ---- server address ----

TEST(ServerAddress, Rules) {
  struct Case {
    std::string server, fingerprint, expected;
  };
  // Once the colon is dropped this has 2 + 62 = 64 hex digits, the length a fingerprint must have.
  // The capitals check that the result is lower-cased.
  const std::string hex64 = "AB:" + std::string(62, 'C');
  // The expected text is "server|fingerprint" on success and "error: " plus the message otherwise.
  // Blanks around the server are trimmed, the port's text is kept as typed ("0443" stays), "ca"
  // and "WebPKI" in whatever case both become "webpki", and a fingerprint of nothing but colons
  // and blanks counts as none.
  const std::vector<Case> cases{
      {"  relay.example:4433 ", "", "relay.example:4433|"},
      {"relay", "", "error: the server address must be host:port, got \"relay\""},
      {":4433", "", "error: invalid server host \"\""},
      {"a b:4433", "", "error: invalid server host \"a b\""},
      {"h:0", "", "error: invalid server port \"0\""},
      {"h:65536", "", "error: invalid server port \"65536\""},
      {"h:+1", "", "error: invalid server port \"+1\""},
      {"h:", "", "error: invalid server port \"\""},
      {"h:0443", " WebPKI ", "h:0443|webpki"},
      {"2001:db8::1:4433", "", "error: write IPv6 server addresses in brackets, like [2001:db8::1]:4433"},
      {"[2001:db8::1:4433", "", "error: write IPv6 server addresses in brackets, like [2001:db8::1]:4433"},
      {"[2001:db8::1]:4433", "ca", "[2001:db8::1]:4433|webpki"},
      {"h:1", " : ", "h:1|"},
      {"h:1", hex64, "h:1|ab" + std::string(62, 'c')},
      {"h:1", std::string(63, 'a'), "error: the server certificate fingerprint must be 64 hex digits, got 63"},
  };
  for (const auto& c : cases) {
    auto r = parse_server_address(c.server, c.fingerprint);
    EXPECT_EQ(r ? r->first + "|" + r->second : "error: " + r.error().message(), c.expected) << c.server;
  }
  // "xyz" is both too short and not hex. The message names the bad character, so that complaint
  // comes before the one about the length.
  EXPECT_THAT(parse_server_address("h:1", "xyz").error().message(), HasSubstr("contains 'x'"));
}

// ---- actions ----

TEST(Actions, Reading) {
  using nlohmann::json;
  EXPECT_EQ(action_log_text(*parse_action(json{{"cmd", "setLockOnEnd"}, {"on", true}})), "SetLockOnEnd { on: true }");
  // An unknown key beside the command is ignored, so a page that sends more than the action needs
  // is still understood.
  EXPECT_EQ(action_log_text(*parse_action(json{{"extra", 1}, {"cmd", "kickAll"}})), "KickAll");
  EXPECT_EQ(action_log_text(*parse_action(json{{"cmd", "openPermission"}, {"pane", "screen"}})),
            "OpenPermission { pane: Screen }");
  // In turn: an unknown pane, a missing argument, a command in the wrong case, no command, and a
  // number where a boolean is needed. The 1 is not taken for true.
  for (const json& bad : {json{{"cmd", "openPermission"}, {"pane", "camera"}}, json{{"cmd", "setLockOnEnd"}},
                          json{{"cmd", "KickAll"}}, json{{"on", true}}, json{{"cmd", "setAutostart"}, {"on", 1}}}) {
    EXPECT_FALSE(parse_action(bad)) << bad.dump();
  }
}

// ---- commands and the UI-sync task against the shell's model ----

class ShellAppTest : public config::testing::ConfigTest {
 protected:
  // The registry's folder lies under dir_, which the base class has already built by the time this
  // initialiser runs.
  ShellAppTest() : registry_(dir_.path / "registry") {
    webview::ShellOptions options;
    options.assets.add("/index.html", "<html><head></head></html>");
    // Two screens side by side, the second starting at x = 1920, each with 40 pixels less work
    // area than its full height. The pop-out placement test computes its expected sizes and
    // positions from these numbers.
    options.monitors = std::vector<webview::Monitor>{
        {"A", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0},
        {"B", {1920, 0, 1920, 1080}, {1920, 0, 1920, 1040}, 1.0},
    };
    app_ = std::make_unique<webview::App>(std::move(options));
    ui_ = UiState::create();
    // Starts from a known true, so that switching autostart off in a test is a real change of the
    // value.
    ui_->modify([](UiValue& v) { v.autostart = true; });
    // The state is handed over before the loop starts, because the handlers reach it through
    // app_state(), as on_run_event does at exit.
    app_->manage(std::make_shared<AppState>(ui_, Theme::System, InstallKind::PerUser, nullptr));
    app_->on_window_event([this](webview::Window& w, webview::WindowEventKind k) { on_main_window_event(*app_, w, k); });
    EXPECT_TRUE(app_->start());
    // The loop gets a thread of its own and the real on_run_event, so the tests talk to it as
    // other threads do and every teardown also runs the exit steps.
    loop_ = std::thread([this] { (void)app_->run(on_run_event); });
  }
  ~ShellAppTest() override {
    // The order matters: the exit request lets run() return, and the join must come before loop_
    // is destroyed, since destroying a joinable std::thread terminates the process. The saves are
    // drained while app_ still exists to look the state up in.
    app_->request_exit(0);
    loop_.join();
    app_state(*app_).saves.drain();
  }

  struct Answered {
    bool ok = false;
    std::string json;
  };
  // Sends a command as the page would: it is posted to the main thread, and the caller blocks
  // until the answer sets the promise. Calling it on the loop's own thread would deadlock, as the
  // posted work could not run.
  Answered call(std::string command, nlohmann::json args = nlohmann::json::object(), std::string window = "main") {
    // Shared because the call is copied into the posted lambda, and a std::promise can't be
    // copied.
    auto done = std::make_shared<std::promise<Answered>>();
    auto future = done->get_future();
    // The window pointer is null in tests that never open the main window, so the commands they
    // use have to work without one.
    webview::Call c{command, std::move(args), app_->window(window),
                    webview::Answer([done](bool ok, std::string json) { done->set_value({ok, std::move(json)}); })};
    app_->post([this, c]() mutable {
      // A command name that nothing handles is rejected here. Without that the future would not be
      // fulfilled and the test would hang.
      if (!invoke_app_command(*app_, c)) c.answer.reject(nlohmann::json("not handled"));
    });
    return future.get();
  }
  std::shared_ptr<webview::Window> open_main() {
    app_->run_on_main([&] { show_main_window(*app_); });
    // The window is awaited instead of being taken for granted as soon as run_on_main returns.
    EXPECT_TRUE(testing::eventually([&] { return app_->window("main") != nullptr; }));
    return app_->window("main");
  }

  platform::testing::ScopedRegistry registry_;
  UiHandle ui_;
  std::unique_ptr<webview::App> app_;
  std::thread loop_;
};

TEST_F(ShellAppTest, ArgumentErrorsChangeNothing) {
  auto main = open_main();
  struct Case {
    std::string command;
    nlohmann::json args;
    std::vector<std::string> mentions;
  };
  // Each case lists fragments the refusal must contain, chiefly the name of the faulty argument in
  // backquotes. Theme names are case-sensitive, so "Dark" is refused and the allowed values are
  // listed. popout-a doesn't exist here, yet the complaint is about the missing `on`.
  const std::vector<Case> cases{
      {"set_theme", {{"theme", "Dark"}}, {"`theme`", "set_theme", "`system`, `light`, `dark`"}},
      {"set_theme", {{"theme", ""}}, {"`theme`"}},
      {"warp_pointer", {{"x", 10}}, {"`y`"}},
      {"update_set_channel", {{"channel", "beta"}}, {"`stable`", "`prerelease`"}},
      {"app_action", {{"action", {{"cmd", "setLockOnEnd"}}}}, {"`action`"}},
      {"popout_set_fullscreen", {{"label", "popout-a"}}, {"`on`"}},
  };
  for (const auto& c : cases) {
    const auto a = call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command;
    for (const auto& m : c.mentions) EXPECT_THAT(a.json, HasSubstr(m)) << c.command;
  }
  EXPECT_EQ(app_state(*app_).current_theme(), Theme::System);
  // Command names are case-sensitive too, so this valid theme is refused with its misspelt
  // command.
  EXPECT_FALSE(call("Set_theme", {{"theme", "dark"}}).ok);
}

TEST_F(ShellAppTest, ThemeChangesTheWindowAtOnceAndSavesInOrder) {
  auto main = open_main();
  EXPECT_EQ(call("set_theme", {{"theme", "dark"}}).json, "null");
  // Checked without waiting: the window has its new background by the time the command is
  // answered, whether or not the file is written yet.
  EXPECT_EQ(main->state().background, kDarkBackground);
  // Four more changes follow quickly. If the saves could overtake each other, an earlier theme
  // might be the one left in the file; the last one, "light", has to win.
  for (auto t : {"light", "system", "dark", "light"}) call("set_theme", {{"theme", t}});
  app_state(*app_).saves.drain();
  EXPECT_THAT(text(), HasSubstr("theme = \"light\""));
  EXPECT_EQ(main->state().background, kLightBackground);
}

TEST_F(ShellAppTest, AutostartWritesTheSettingAndTheRunValue) {
  call("app_action", {{"action", {{"cmd", "setAutostart"}, {"on", false}}}});
  app_state(*app_).saves.drain();
  EXPECT_EQ(ui_->read().value->autostart, false);
  EXPECT_THAT(text(), HasSubstr("autostart = false"));
  auto& reg = platform::registry(platform::RegistryRoot::CurrentUser);
  // Switching autostart off removes the Run value altogether instead of leaving an empty one
  // behind.
  EXPECT_FALSE(reg.query_value(winsvc::kRunKey, winsvc::kRunValue));
  call("app_action", {{"action", {{"cmd", "setAutostart"}, {"on", true}}}});
  app_state(*app_).saves.drain();
  auto value = reg.query_value(winsvc::kRunKey, winsvc::kRunValue);
  ASSERT_TRUE(value);
  // The path is quoted so that blanks in it can't split the command, and --background is the flag
  // run_app looks for to start without the main window.
  EXPECT_EQ(utf16_to_utf8(*platform::registry_string_of(*value)),
            "\"" + (dir_.path / "corvane.exe").string() + "\" --background");
}

TEST_F(ShellAppTest, PopoutsArePlacedAndWindowCommandsFollowTheRules) {
  auto main = open_main();
  auto open = [&](std::string url, std::optional<webview::LogicalSize> size = std::nullopt) {
    // Windows are opened on the main thread, so the request is carried there and its result handed
    // back to the test.
    return app_->run_on_main([&] { return open_popout_window(*app_, webview::OpenRequest{url, size, {}, "main"}); });
  };
  // In turn: nothing after "popout-", a capital letter, no pop-out fragment, an address other than
  // about:blank, and a suffix of 58 letters, which is too long.
  for (const std::string& bad : std::vector<std::string>{"about:blank#popout-", "about:blank#popout-Ab", "about:blank",
                                                         "http://x/#popout-a1", "about:blank#popout-" + std::string(58, 'a')}) {
    EXPECT_FALSE(open(bad)) << bad;
  }
  auto display = open("about:blank#popout-a");
  ASSERT_TRUE(display);
  // Centred on the monitor the main window isn't on, at 80 % of its work area.
  EXPECT_EQ(display->state().size, (webview::PhysicalSize{1536, 832}));
  EXPECT_EQ(display->state().position, (webview::PhysicalPosition{1920 + 192, 104}));
  // The label is already in use by an open window, so a second request for it is refused.
  EXPECT_FALSE(open("about:blank#popout-a"));
  auto application = open("about:blank#popout-app-1", webview::LogicalSize{1600, 1000});
  ASSERT_TRUE(application);
  // The wanted 1600 x 1000 is too tall: the limit is 85% of the work area, 884 high. Both sides
  // shrink by the same factor of 0.884, which gives 1414 x 884 and keeps the shape.
  EXPECT_EQ(application->state().size, (webview::PhysicalSize{1414, 884}));

  // A label without a window is not an error: the query answers false. Likewise popout_focus on
  // "main" is answered with null instead of a refusal.
  EXPECT_EQ(call("popout_fullscreen", {{"label", "popout-zz"}}).json, "false");
  EXPECT_EQ(call("popout_focus", {{"label", "main"}}).json, "null");
  EXPECT_EQ(call("popout_set_fullscreen", {{"label", "popout-a"}, {"on", true}}).json, "null");
  EXPECT_EQ(call("popout_fullscreen", {{"label", "popout-a"}}).json, "true");
  EXPECT_EQ(call("warp_pointer", {{"x", 10.5}, {"y", -0.5}}).json, "null");
  // Halves are rounded away from zero: 10.5 becomes 11 and -0.5 becomes -1, where plain truncation
  // would give 10 and 0.
  EXPECT_EQ(main->state().pointer, (webview::PhysicalPosition{11, -1}));
  call("set_fullscreen", {{"on", true}});
  // Full screen also takes away the window's resizing, and leaving it must give that back, which
  // the next lines check.
  EXPECT_FALSE(*main->is_resizable());
  call("set_fullscreen", {{"on", false}});
  EXPECT_TRUE(*main->is_resizable());
  EXPECT_FALSE(*main->is_fullscreen());

  // Destroying the main window takes the pop-outs and the console with it.
  app_->run_on_main([&] { main->destroy(); });
  EXPECT_TRUE(testing::eventually([&] { return app_->windows().empty(); }));
  EXPECT_FALSE(ui_->read().value->console_enabled);
}

TEST_F(ShellAppTest, UiSyncEmitsOnlyChanges) {
  auto main = open_main();
  app_->run_on_main([&] { spawn_ui_sync_task(*app_); });
  // Gives the names of the events sent to the main window so far. The list grows, so the counts
  // below are running totals and not events since the last check.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& [event, payload] : app_->emitted("main")) out.push_back(event);
    return out;
  };
  // The first pass sends the whole picture, one event of each kind, before there is anything to
  // compare with.
  ASSERT_TRUE(testing::eventually([&] { return names().size() == 3; }));
  EXPECT_THAT(names(), ElementsAre("host-changed", "lang-changed", "update-changed"));
  // A touch and the console switch change no payload.
  ui_->touch();
  ui_->modify([](UiValue& v) { v.console_enabled = !v.console_enabled; });
  ui_->modify([](UiValue& v) {
    v.host.server = ServerState::connected();
    v.host.code = 42;
  });
  // Four and not more: the touch and the console switch added nothing, and the server and code
  // written in one modify share a single host-changed.
  ASSERT_TRUE(testing::eventually([&] { return names().size() == 4; }));
  EXPECT_THAT(app_->emitted("main").back().second, HasSubstr(R"("code":"000042")"));
  EXPECT_EQ(call("set_language", {{"lang", "pt-BR"}}).json, "null");
  ASSERT_TRUE(testing::eventually([&] { return names().size() == 5; }));
  EXPECT_EQ(app_->emitted("main").back(), (std::pair<std::string, std::string>{"lang-changed", "\"pt-BR\""}));
  // The first 39 characters are exactly the first two keys with their values and commas. The
  // command answers from the current state, without waiting for an event.
  EXPECT_EQ(call("host_state").json.substr(0, 39), R"({"available":false,"runtime":"running",)");
}

// The page's JSON keeps its keys in the written order: the documents'
// specified order, and a refusal's "kind" first.
TEST_F(ShellAppTest, AnswersKeepTheirKeysInOrder) {
  auto keys = [](const std::string& json) {
    std::vector<std::string> out;
    // ordered_json keeps the keys as they stand in the text. The plain json type sorts them by
    // name, which would hide a wrong order.
    const auto doc = nlohmann::ordered_json::parse(json);
    for (const auto& [key, value] : doc.items()) out.push_back(key);
    return out;
  };
  const auto config = call("server_config");
  ASSERT_TRUE(config.ok) << config.json;
  EXPECT_THAT(keys(config.json), ElementsAre("server", "fingerprint", "remembered", "defaultServer", "defaultFingerprint"));

  const auto refused = call("set_server_config", {{"server", "no port"}, {"fingerprint", ""}});
  EXPECT_FALSE(refused.ok);
  // The page gets the same message that parse_server_address gives, wrapped under the kind
  // "failed".
  EXPECT_EQ(refused.json, R"({"kind":"failed","detail":"the server address must be host:port, got \"no port\""})");

  // A plain json object, so its keys are sent in alphabetical order. The order that comes back is
  // therefore the program's own and not an echo of the request.
  nlohmann::json device{{"swapCtrlCommand", true}, {"lastUsed", 5}, {"name", "pc"}, {"code", "123456"},
                        {"quality", {{"drawCursor", true}, {"codec", "h264"}, {"adaptive", false}, {"maxShort", 720},
                                     {"bitrateKbps", 9000}, {"fps", 60}}}};
  ASSERT_EQ(call("devices_save", {{"devices", nlohmann::json::array({device})}}).json, "null");
  const auto loaded = call("devices_load");
  ASSERT_TRUE(loaded.ok) << loaded.json;
  const auto list = nlohmann::ordered_json::parse(loaded.json);
  ASSERT_EQ(list.size(), 1u) << loaded.json;
  // Five fields were saved and ten come back: those that were left out, such as alias and mouse,
  // are still written, each at its fixed place.
  EXPECT_THAT(keys(list[0].dump()), ElementsAre("code", "alias", "name", "os", "resume", "hostKey", "lastUsed",
                                                "quality", "mouse", "swapCtrlCommand"));
  EXPECT_THAT(keys(list[0]["quality"].dump()),
              ElementsAre("fps", "bitrateKbps", "maxShort", "adaptive", "codec", "drawCursor"));
}

// The page's Paste and "Type the clipboard text" read the desktop's
// clipboard text through clipboard_text: the text up to its first NUL, or
// noClipboardText when there is none to read.
TEST_F(ShellAppTest, ClipboardTextAnswersTheTextOrNoClipboardText) {
  using platform::sim::SimClipboard;
  namespace clip = platform::clip;
  const auto units = [](std::u16string_view text) {
    clip::ClipBytes bytes;
    // Clipboard text is UTF-16 with the low byte first: U+4E2D becomes 2D 4E.
    for (char16_t u : text) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(u & 0xFF), static_cast<std::uint8_t>(u >> 8)});
    return bytes;
  };
  const std::string refused = R"({"kind":"noClipboardText"})";
  struct Case {
    const char* what;
    std::function<void(SimClipboard&)> copy;
    std::string answer;
  };
  // The NUL case passes its length of 6, because a string built from the bare literal would stop
  // at the first NUL and not test the cut. Text with a lone surrogate is refused as a whole
  // instead of being repaired.
  const std::vector<Case> cases{
      {"text", [](SimClipboard& c) { c.copy_text("hello from the desktop é中😀"); }, R"("hello from the desktop é中😀")"},
      {"a NUL as the third character",
       [&](SimClipboard& c) { c.copy({{clip::kUnicodeText, units(std::u16string(u"ab\0cd\0", 6)), {}}}); }, R"("ab")"},
      {"empty", [](SimClipboard& c) { c.copy({}); }, refused},
      {"only a picture", [](SimClipboard& c) { c.copy({{c.register_format("PNG"), {0x89, 'P', 'N', 'G'}, {}}}); }, refused},
      {"a lone surrogate", [&](SimClipboard& c) { c.copy({{clip::kUnicodeText, units(std::u16string{u'a', static_cast<char16_t>(0xD800), u'b'}), {}}}); }, refused},
      {"the clipboard can't be opened", [](SimClipboard& c) { c.fail_with("can't open the clipboard"); }, refused},
  };
  for (const auto& c : cases) {
    SimClipboard clipboard;
    clip::testing::ScopedClipboard scope(clipboard);
    c.copy(clipboard);
    // call() blocks until the answer is there, so this case's clipboard is still installed while
    // the main thread reads it.
    const auto a = call("clipboard_text");
    // Success is expected exactly where the answer isn't the refusal, so a refusal sent as a
    // success would fail here.
    EXPECT_EQ(a.ok, c.answer != refused) << c.what;
    EXPECT_EQ(a.json, c.answer) << c.what;
  }
}

// A window host that makes each main window's profile folder, as the
// browser does.
class FolderMakingHost final : public webview::WindowHost {
 public:
  Result<void> open(webview::Window& window, const std::string&) override {
    // The folder is made as soon as the window opens, which gives the exit steps something real to
    // remove.
    if (window.options().data_dir) std::filesystem::create_directories(*window.options().data_dir);
    return {};
  }
  // Closing leaves the folder alone, so its removal has to come from the shell itself.
  void close(webview::Window&) override {}
  Result<void> focus(webview::Window&) override { return {}; }
};

// A fixture without a loop thread: the test below needs its own run callback to look at the folder
// at the moment of exit.
class ShellExitTest : public config::testing::ConfigTest {};

TEST_F(ShellExitTest, TheMainWindowsFolderIsGoneWhenTheLoopEnds) {
  // An empty folder stands in for the system's temporary one, so that whatever turns up in it was
  // put there by this app and can be counted.
  const auto tmp = dir_.path / "tmp";
  std::filesystem::create_directories(tmp);
  struct ScopedTmpdir {
    std::optional<std::string> previous;
    explicit ScopedTmpdir(const std::filesystem::path& dir) {
      // The old value is copied before setenv, because the pointer from getenv may not outlive a
      // change of the variable.
      if (const char* v = std::getenv("TMPDIR")) previous = v;
      ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~ScopedTmpdir() { previous ? (void)::setenv("TMPDIR", previous->c_str(), 1) : (void)::unsetenv("TMPDIR"); }
  } scoped_tmpdir(tmp);
  auto folders = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp)) out.push_back(e.path().filename().string());
    return out;
  };
  webview::ShellOptions options;
  options.assets.add("/index.html", "<html><head></head></html>");
  webview::App app(std::move(options));
  app.set_window_host(std::make_unique<FolderMakingHost>());
  app.manage(std::make_shared<AppState>(UiState::create(), Theme::System, InstallKind::PerUser, nullptr));
  app.on_window_event([&app](webview::Window& w, webview::WindowEventKind k) { on_main_window_event(app, w, k); });
  ASSERT_TRUE(app.start());
  // Preset to a text that fails the final check, so a loop that ends without an Exit event can't
  // pass as an empty folder.
  std::vector<std::string> left_at_exit{"(the loop never ended)"};
  std::thread loop([&] {
    (void)app.run([&](webview::App& a, webview::RunEvent& e) {
      // The real handler runs first and the folder is listed after it, so a removal left to a
      // background thread would show up as a leftover.
      on_run_event(a, e);
      // The process ends right after this: nothing may be left to threads.
      if (e.kind == webview::RunEventKind::Exit) left_at_exit = folders();
    });
  });
  app.run_on_main([&] { show_main_window(app); });
  // Waits until the folder exists. Otherwise an empty list at exit would prove nothing.
  EXPECT_TRUE(testing::eventually([&] { return folders().size() == 1; }, std::chrono::seconds(30)));
  app.request_exit(0);
  // The join comes before left_at_exit is read, since the loop's thread writes it.
  loop.join();
  EXPECT_THAT(left_at_exit, ::testing::IsEmpty());
}

TEST_F(ShellAppTest, UpdateCommandsWithoutAnUpdater) {
  // Without an updater these commands are answered with null instead of an error, and the chosen
  // channel isn't taken over: the status still says stable.
  EXPECT_EQ(call("update_check").json, "null");
  EXPECT_EQ(call("update_set_channel", {{"channel", "prerelease"}}).json, "null");
  EXPECT_THAT(call("update_status").json, HasSubstr(R"("channel":"stable")"));
  EXPECT_FALSE(exists());
}

}  // namespace
}  // namespace corvane::shell
