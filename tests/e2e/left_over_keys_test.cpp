// A host that dies while a controller holds a key: the demo's host as a
// process of its own shows an Xvfb display the test starts and injects into
// it through XTest; a console page of the test connects to it through the
// test relay and holds Control down; the host is ended by a signal. The X
// server keeps a killed client's XTest keys down and its key repeat off, so
// the next host releases them as it starts and puts the repeat back as the
// desktop had it: what the page then types reaches the test's window as
// plain text, not as Control-letters. A host ended by SIGTERM lets go
// itself on its way out.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "link/console/page_client.h"
#include "link/console/service.h"
#include "link/ws/test_support.h"
#include "platform/linux/xvfb_fixture.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/source_paths.h"
#include "tools/relay/server.h"

// Xlib last: its macros would break the headers above.
#include "platform/linux/x_input_recorder.h"
#include "platform/linux/xtest_keyboard_state.h"
#include <X11/extensions/XTest.h>

extern char** environ;

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace page = link::console;
using nlohmann::json;
using platform::testing::XInputEvent;

constexpr std::string_view kPairingCode = "112233";  // the demo host's
constexpr std::uint32_t kHostCode = 246810;          // the code it asks the relay for
constexpr unsigned kControlL = 37;                   // Control_L's and Shift_R's key codes on Xvfb's keyboard
constexpr unsigned kShiftR = 62;

// The demo's host on an X display, with machine state of its own in
// `home`: online until its standard input ends or a signal ends it. Its
// log goes to `home`/host.log. A host still running when it goes is killed.
class DemoHostProcess {
 public:
  DemoHostProcess(const std::string& relay_ready, const std::string& display, std::uint32_t code,
                  const std::filesystem::path& home) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    std::vector<std::string> args{(testing::binary_dir() / "tools/demo/corvane-demo").string(), "--host", relay_ready,
                                  "--x-display", display, "--size", "320x180", "--code", std::to_string(code)};
    std::vector<std::string> env{"HOME=" + home.string(), "CORVANE_MACHINE_DIR=" + (home / "machine").string(),
                                 "XDG_CONFIG_HOME=" + (home / "config").string(),
                                 "XDG_RUNTIME_DIR=" + (home / "run").string(), "CORVANE_LOG=info"};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      if (v.starts_with("PATH=") || v.starts_with("ASAN_OPTIONS=") || v.starts_with("UBSAN_OPTIONS=")) env.emplace_back(v);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string log = (home / "host.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    fcntl(stdout_, F_SETFL, O_NONBLOCK);
  }
  ~DemoHostProcess() {
    if (running()) {
      kill(pid_, SIGKILL);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
  }
  DemoHostProcess(const DemoHostProcess&) = delete;
  DemoHostProcess& operator=(const DemoHostProcess&) = delete;

  bool running() const { return pid_ > 0 && !status_; }
  // Whether it printed its code: it is registered at the relay then.
  bool registered() {
    char buf[512];
    for (ssize_t n; (n = read(stdout_, buf, sizeof buf)) > 0;) printed_.append(buf, static_cast<std::size_t>(n));
    return printed_.find("{\"code\"") != std::string::npos;
  }
  void send_signal(int signal) { kill(pid_, signal); }
  // Whether it ended, without waiting.
  bool exited() {
    if (status_) return true;
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return pid_ <= 0;
    status_ = status;
    return true;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string printed_;
  std::optional<int> status_;
};

class LeftOverKeysSlow : public link::ws::testing::LinkTest {
 protected:
  void SetUp() override {
    if (!platform::testing::Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    LinkTest::SetUp();
    xvfb.emplace(320, 180);
    ASSERT_TRUE(xvfb->running());
    person = XOpenDisplay(xvfb->display().c_str());
    ASSERT_NE(person, nullptr);
    tools::relay::TestRelayConfig config;
    config.udp = false;  // the host reaches the relay over WebSocket alone
    auto r = tools::relay::TestRelay::start(io.get_executor(), config, clock);
    ASSERT_TRUE(r) << r.error().chain();
    relay = std::move(*r);
    auto e = page::ConsoleEndpoint::start(io.get_executor(),
                                          std::make_shared<page::RelayConsoleApp>(relay->client_settings(false, "CtlPC")));
    ASSERT_TRUE(e) << e.error().chain();
    endpoint = std::move(*e);
  }
  void TearDown() override {
    close_page();
    if (endpoint) endpoint->stop();
    if (relay) relay->stop();
    settle();
    relay.reset();
    if (person != nullptr) XCloseDisplay(person);
    LinkTest::TearDown();
  }

  // A host at the relay, registered under `code`.
  std::unique_ptr<DemoHostProcess> start_host(std::uint32_t code = kHostCode) {
    for (const char* folder : {"machine", "config", "run"}) std::filesystem::create_directories(home.path() / folder);
    std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
    auto host = std::make_unique<DemoHostProcess>(relay->ready_line(), xvfb->display(), code, home.path());
    run_until([&] { return host->registered() || host->exited(); });
    if (!host->running()) {
      std::ifstream log(home.path() / "host.log");
      ADD_FAILURE() << "the host ended; its log:\n" << std::string(std::istreambuf_iterator<char>(log), {});
    }
    return host;
  }
  void end_host(DemoHostProcess& host, int signal) {
    host.send_signal(signal);
    run_until([&] { return host.exited(); });
  }

  // A console page connected to the host of `code`: its session's id.
  std::uint32_t connect_page(std::uint32_t code = kHostCode) {
    close_page();
    ws = run(page::open_console_page(endpoint->port(), std::string(endpoint->token())));
    texts = std::make_shared<std::deque<json>>();
    // Text messages are kept; video frames are left unacknowledged.
    asio::co_spawn(io, [](std::shared_ptr<page::PageSocket> ws, std::shared_ptr<std::deque<json>> texts) -> asio::awaitable<void> {
      for (;;) {
        auto f = co_await page::read_page_frame(ws);
        if (!f.binary) texts->push_back(json::parse(f.data));
      }
    }(ws, texts), [](std::exception_ptr) {});
    next_text([](const json& m) { return m["type"] == "server" && m["state"]["state"] == "connected"; });
    page_sends(fmt::format(R"({{"id":1,"cmd":"connect","code":"{}","ch":7,"pairing":"{}"}})", code, kPairingCode));
    const json reply = next_text([](const json& m) { return m["type"] == "reply" && m["id"] == 1; });
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    next_text([](const json& m) { return m["type"] == "event" && m["event"]["type"] == "hello"; });
    return reply.contains("ok") ? reply["ok"]["sid"].get<std::uint32_t>() : 0;
  }
  void close_page() {
    if (!ws) return;
    boost::system::error_code ignored;
    ws->next_layer().close(ignored);
    ws.reset();
    settle();
  }
  void page_sends(std::string text) { run(page::write_page_frame(ws, {false, std::move(text)})); }
  void page_sends_input(std::uint32_t sid, std::string_view events) {
    page_sends(fmt::format(R"({{"cmd":"input","sid":{},"events":[{}]}})", sid, events));
  }
  json next_text(const std::function<bool(const json&)>& pred) {
    json found;
    run_until([&] {
      while (!texts->empty()) {
        json m = std::move(texts->front());
        texts->pop_front();
        if (pred(m)) {
          found = std::move(m);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Runs the context until the test's window has seen what `done` wants.
  void until_window_saw(const std::function<bool(const std::vector<XInputEvent>&)>& done) {
    run_until([&] {
      window->poll();
      return done(window->events());
    });
  }

  // The desktop's key repeat, as `xset r on|off` sets it for every keyboard.
  void set_desktop_repeat(bool on) {
    XKeyboardControl control{};
    control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
    XChangeKeyboardControl(person, KBAutoRepeatMode, &control);
    XSync(person, False);
  }

  std::optional<platform::testing::Xvfb> xvfb;
  // The person's own window, which records what reaches it.
  std::optional<platform::testing::XInputRecorder> window;
  // The person's connection, which reads the XTest keyboard's state.
  Display* person = nullptr;
  std::unique_ptr<tools::relay::TestRelay> relay;
  std::shared_ptr<page::ConsoleEndpoint> endpoint;
  std::shared_ptr<page::PageSocket> ws;
  std::shared_ptr<std::deque<json>> texts;
  corvane::testing::ScratchDir home{"corvane-left-over-keys"};
};

bool control_down_on_xtest(Display* d) { return platform::testing::xtest_keys_down(d).test(kControlL); }

TEST_F(LeftOverKeysSlow, TheNextHostReleasesWhatAGoneHostHeldAndPutsTheRepeatBack) {
  struct Case {
    int signal;
    bool desktop_repeats;
  };
  for (const Case c : {Case{SIGKILL, true}, Case{SIGKILL, false}, Case{SIGTERM, true}}) {
    SCOPED_TRACE(fmt::format("host ended by {}, desktop repeat {}", strsignal(c.signal), c.desktop_repeats ? "on" : "off"));
    window.emplace(xvfb->display());
    ASSERT_TRUE(window->ready());
    set_desktop_repeat(c.desktop_repeats);
    ASSERT_EQ(platform::testing::xtest_keyboard_repeats(person), c.desktop_repeats);

    auto first = start_host();
    ASSERT_TRUE(first->running());
    std::uint32_t sid = connect_page();
    page_sends_input(sid, R"({"type":"key","code":"ControlLeft","down":true})");
    until_window_saw([](const auto& ev) { return !ev.empty() && ev.back().kind == XInputEvent::KeyDown && ev.back().code == kControlL; });
    EXPECT_FALSE(platform::testing::xtest_keyboard_repeats(person)) << "the host holds the repeat off while a key is down";
    // Another program holds a key on the XTest keyboard too.
    XTestFakeKeyEvent(person, kShiftR, True, CurrentTime);
    XSync(person, False);
    end_host(*first, c.signal);
    if (c.signal == SIGKILL) {
      // What the X server keeps of a client killed meanwhile.
      EXPECT_TRUE(control_down_on_xtest(person));
      EXPECT_FALSE(platform::testing::xtest_keyboard_repeats(person));
    } else {
      // A host asked to end lets go on its way out.
      EXPECT_FALSE(control_down_on_xtest(person));
      EXPECT_EQ(platform::testing::xtest_keyboard_repeats(person), c.desktop_repeats);
    }

    auto next = start_host();
    ASSERT_TRUE(next->running());
    EXPECT_FALSE(control_down_on_xtest(person));
    EXPECT_EQ(platform::testing::xtest_keyboard_repeats(person), c.desktop_repeats);
    EXPECT_TRUE(platform::testing::xtest_keys_down(person).test(kShiftR)) << "the other program's key went up";
    XTestFakeKeyEvent(person, kShiftR, False, CurrentTime);
    XSync(person, False);
    sid = connect_page();
    window->poll();
    const std::size_t before = window->events().size();
    page_sends_input(sid, R"({"type":"text","text":"banana"})");
    until_window_saw([&](const auto& ev) {
      return std::ranges::count_if(ev.begin() + static_cast<std::ptrdiff_t>(before), ev.end(),
                                   [](const auto& e) { return e.kind == XInputEvent::KeyUp && e.code != kControlL; }) >= 6;
    });
    EXPECT_TRUE(window->typed().ends_with("banana")) << window->typed();
    for (std::size_t i = before; i < window->events().size(); ++i)
      EXPECT_EQ(window->events()[i].state & ControlMask, 0u) << "event " << i << " came with Control held";
    close_page();
    end_host(*next, SIGTERM);
    window.reset();
  }
}

// Two hosts on one display, the first killed while a controller holds
// Control: the one that lives on releases it once its own last session
// ends.
TEST_F(LeftOverKeysSlow, AHostThatLivesOnReleasesWhatAKilledOneHeldWhenItsLastSessionEnds) {
  constexpr std::uint32_t kOtherCode = 135790;
  window.emplace(xvfb->display());
  ASSERT_TRUE(window->ready());
  auto first = start_host();
  ASSERT_TRUE(first->running());
  auto second = start_host(kOtherCode);
  ASSERT_TRUE(second->running());
  const std::uint32_t sid = connect_page();
  page_sends_input(sid, R"({"type":"key","code":"ControlLeft","down":true})");
  until_window_saw([](const auto& ev) { return !ev.empty() && ev.back().kind == XInputEvent::KeyDown && ev.back().code == kControlL; });
  end_host(*first, SIGKILL);
  ASSERT_TRUE(control_down_on_xtest(person));

  connect_page(kOtherCode);
  EXPECT_TRUE(control_down_on_xtest(person)) << "released before the session ended";
  close_page();
  run_until([&] { return !control_down_on_xtest(person); });
  EXPECT_TRUE(platform::testing::xtest_keyboard_repeats(person));
  end_host(*second, SIGTERM);
}

}  // namespace
}  // namespace corvane
