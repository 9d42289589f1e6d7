// The road of the controller's input to a real X display: a console page
// connects through the test relay to the real host, which captures an Xvfb
// display and injects into it through XTest; an X client of the test shows
// a window over the whole screen and records what reaches it.
#include <gtest/gtest.h>

#include <deque>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/thread.h"
#include "link/console/page_client.h"
#include "platform/linux/send_input_x11.h"
#include "platform/linux/x11_graphics.h"
#include "platform/linux/xvfb_fixture.h"
#include "src/host/host_through_relay_test.h"

// Xlib last: its macros would break the headers above.
#include "platform/linux/x_input_recorder.h"

namespace corvane::host {
namespace {

namespace page = link::console;
using nlohmann::json;
using platform::testing::XInputEvent;

class InputOnXvfb : public testing::HostThroughRelay {
 protected:
  void SetUp() override {
    if (!platform::testing::Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    LinkTest::SetUp();
    xvfb = std::make_unique<platform::testing::Xvfb>(320, 180);
    ASSERT_TRUE(xvfb->running());
    recorder = std::make_unique<platform::testing::XInputRecorder>(xvfb->display());
    ASSERT_TRUE(recorder->ready());
    auto g = platform::gfx::make_x11_graphics(xvfb->display());
    ASSERT_TRUE(g) << g.error().chain();
    graphics = std::move(*g);
    graphics_scope.emplace(*graphics);
    auto in = platform::input::make_xtest_input(xvfb->display());
    ASSERT_TRUE(in) << in.error().chain();
    injection = std::move(*in);
    input_scope.emplace(*injection);
    loop_env = [this] {
      HostPartsOptions options;
      options.pipelines.hardware = [](auto&&...) -> Result<std::unique_ptr<encoder::VideoEncoder>> {
        return fail("no hardware");
      };
      options.pipelines.available_codecs = [] { return std::vector<proto::Codec>{proto::Codec::H264}; };
      return default_session_loop_env(status, clock, std::move(options));
    };
    start_relay_and_host(false);
    link::console::ConsoleEnv env;
    env.clock = &clock;
    env.client.clock = &clock;
    auto e = link::console::ConsoleEndpoint::start(
        io.get_executor(), std::make_shared<page::RelayConsoleApp>(settings("CtlPC")), env);
    ASSERT_TRUE(e) << e.error().chain();
    endpoint = std::move(*e);
  }
  void TearDown() override {
    if (ws) {
      boost::system::error_code ignored;
      ws->next_layer().close(ignored);
    }
    if (endpoint) endpoint->stop();
    if (test_relay) stop_relay_and_host();
    LinkTest::TearDown();
    // The session's capture and input threads end by themselves once it is
    // over; they still use the X server and its connections until then.
    EXPECT_TRUE(wait_detached_threads_ended(std::chrono::seconds(30)));
  }

  void page_sends(std::string text) { run(page::write_page_frame(ws, {false, std::move(text)})); }
  json next_text(const std::function<bool(const json&)>& pred) {
    for (;;) {
      auto f = run(page::read_page_frame(ws));
      if (f.binary) continue;
      auto m = json::parse(f.data);
      if (pred(m)) return m;
    }
  }
  bool seen(XInputEvent::Kind kind, unsigned code, unsigned long keysym = 0) {
    recorder->poll();
    for (const auto& e : recorder->events())
      if (e.kind == kind && (code == 0 || e.code == code) && (keysym == 0 || e.keysym == keysym)) return true;
    return false;
  }

  std::unique_ptr<platform::testing::Xvfb> xvfb;
  std::unique_ptr<platform::testing::XInputRecorder> recorder;
  std::unique_ptr<platform::gfx::GraphicsSystem> graphics;
  std::optional<platform::gfx::testing::ScopedGraphics> graphics_scope;
  std::unique_ptr<platform::input::InputSystem> injection;
  std::optional<platform::input::testing::ScopedInputSystem> input_scope;
  std::shared_ptr<link::console::ConsoleEndpoint> endpoint;
  std::shared_ptr<page::PageSocket> ws;
};

TEST_F(InputOnXvfb, TypedTextAndClicksReachTheXServer) {
  ws = run(page::open_console_page(endpoint->port(), std::string(endpoint->token())));
  next_text([](const json& m) { return m["type"] == "server" && m["state"]["state"] == "connected"; });
  page_sends(fmt::format(R"({{"id":1,"cmd":"connect","code":"{}","ch":7,"pairing":"{}"}})", host_code, kPairingCode));
  const json first = next_text([](const json& m) { return m["type"] == "reply" && m["id"] == 1; });
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  next_text([](const json& m) { return m["type"] == "event" && m["event"]["type"] == "hello"; });
  page_sends(R"({"cmd":"input","sid":1,"events":[{"type":"mouseMove","x":0.5,"y":0.5},)"
             R"({"type":"mouseButton","button":"left","down":true},{"type":"mouseButton","button":"left","down":false},)"
             R"({"type":"key","code":"KeyA","down":true},{"type":"key","code":"KeyA","down":false},)"
             R"({"type":"text","text":"h\u00e9"}]})");
  run_until([&] { return seen(XInputEvent::KeyUp, 0, 0xE9); });
  EXPECT_TRUE(seen(XInputEvent::ButtonDown, 1));
  EXPECT_TRUE(seen(XInputEvent::ButtonUp, 1));
  EXPECT_TRUE(seen(XInputEvent::KeyDown, 30 + 8));
  EXPECT_TRUE(seen(XInputEvent::KeyDown, 0, 'h'));
  const auto click = std::ranges::find_if(recorder->events(), [](const auto& e) { return e.kind == XInputEvent::ButtonDown; });
  ASSERT_NE(click, recorder->events().end());
  EXPECT_EQ(click->x, 160);  // 0.5 of 320 pixels: 159.5, half away from zero
  EXPECT_EQ(click->y, 90);
}

}  // namespace
}  // namespace corvane::host
