// The road of the controller's input to a real X display: a console page
// connects through the test relay to the real host, which captures an Xvfb
// display and injects into it through XTest; an X client of the test shows
// a window over the whole screen, records what reaches it and writes what
// is typed into it, and the host's picture that the page decodes shows that
// text once it was typed.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/thread.h"
#include "dock/backend/loopback_importer.h"
#include "link/console/page_client.h"
#include "src/host/encoder/h264_decoder.h"
#include "platform/linux/send_input_x11.h"
#include "platform/linux/x11_graphics.h"
#include "platform/linux/xvfb_fixture.h"
#include "src/host/gamepad.h"
#include "src/host/host_through_relay_test.h"
#include "tests/support/scratch_dir.h"

// Xlib last: its macros would break the headers above.
#include "platform/linux/x_input_recorder.h"
#include "platform/linux/xterm_fixture.h"
#include "platform/linux/x_screen_mode.h"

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
    xvfb = std::make_unique<platform::testing::Xvfb>(screen_width, screen_height);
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

  // The page pairs with the host and its session (sid 1) says hello.
  void connect_page() {
    ws = run(page::open_console_page(endpoint->port(), std::string(endpoint->token())));
    next_text([](const json& m) { return m["type"] == "server" && m["state"]["state"] == "connected"; });
    page_sends(fmt::format(R"({{"id":1,"cmd":"connect","code":"{}","ch":7,"pairing":"{}"}})", host_code, kPairingCode));
    const json first = next_text([](const json& m) { return m["type"] == "reply" && m["id"] == 1; });
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    next_text([](const json& m) { return m["type"] == "event" && m["event"]["type"] == "hello"; });
  }
  void page_sends(std::string text) { run(page::write_page_frame(ws, {false, std::move(text)})); }
  // The next text message that `pred` takes. Video frames that come
  // meanwhile are acknowledged and decoded, as the page does; frames that
  // keep coming don't keep it waiting past 60 s.
  json next_text(const std::function<bool(const json&)>& pred) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto f = next_page_frame();
      if (!f) throw std::runtime_error("no message reached the page");
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("the message never reached the page");
      if (f->binary) {
        take_video(*f);
        continue;
      }
      auto m = json::parse(f->data);
      if (pred(m)) return m;
    }
  }
  // The next frame the page receives. The host's capture paces itself on
  // the fixture's manual clock, which moves on meanwhile; the X client
  // handles what reaches it (and draws what is typed) meanwhile too. None
  // when nothing came for 20 s.
  std::optional<page::PageFrame> next_page_frame() {
    auto frame = start(page::read_page_frame(ws));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (frame.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      clock.advance(std::chrono::milliseconds(10));
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
      recorder->poll();
      if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
    }
    return frame.get();
  }
  // A video frame of the session: acknowledged, decoded and kept as the
  // latest picture (BGRA, picture_width × picture_height) once it decodes.
  void take_video(const page::PageFrame& frame) {
    const auto video = page::page_video_frame(frame, 7);
    if (!video) return;
    run(page::write_page_frame(ws, page::page_video_ack(1, *video)));
    auto planes = decoder.decode(std::vector<std::uint8_t>(video->picture.begin(), video->picture.end()));
    if (!planes) return;  // before the first keyframe
    picture = encoder::to_bgra(*planes, encoder::kBt709);
    picture_width = planes->width;
    picture_height = planes->height;
  }
  // Reads frames until the latest picture satisfies `done`; false when it
  // didn't within 20 s.
  bool wait_for_picture(const std::function<bool(const std::vector<std::uint8_t>&)>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (picture.empty() || !done(picture)) {
      const auto f = next_page_frame();
      if (!f || std::chrono::steady_clock::now() > give_up) return false;
      if (f->binary) take_video(*f);
    }
    return true;
  }
  // How many dark pixels a picture has where the X client writes the text.
  static int dark_pixels_of_text(const std::vector<std::uint8_t>& bgra) {
    using R = platform::testing::XInputRecorder;
    int dark = 0;
    for (int y = R::kTextBaseline - 16; y < R::kTextBaseline + 6; ++y) {
      for (int x = R::kTextLeft - 4; x < R::kTextLeft + 60; ++x) {
        const std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * 320 + x) * 4];  // the screen is 320 wide
        if (p[0] + p[1] + p[2] < 3 * 128) ++dark;
      }
    }
    return dark;
  }

  bool seen(XInputEvent::Kind kind, unsigned code, unsigned long keysym = 0) {
    recorder->poll();
    for (const auto& e : recorder->events())
      if (e.kind == kind && (code == 0 || e.code == code) && (keysym == 0 || e.keysym == keysym)) return true;
    return false;
  }

  // The X server's screen, set before SetUp.
  int screen_width = 320, screen_height = 180;
  std::unique_ptr<platform::testing::Xvfb> xvfb;
  std::unique_ptr<platform::testing::XInputRecorder> recorder;
  std::unique_ptr<platform::gfx::GraphicsSystem> graphics;
  std::optional<platform::gfx::testing::ScopedGraphics> graphics_scope;
  std::unique_ptr<platform::input::InputSystem> injection;
  std::optional<platform::input::testing::ScopedInputSystem> input_scope;
  std::shared_ptr<link::console::ConsoleEndpoint> endpoint;
  std::shared_ptr<page::PageSocket> ws;
  encoder::Decoder decoder;
  std::vector<std::uint8_t> picture;  // the latest the page decoded
  std::uint32_t picture_width = 0, picture_height = 0;
};

TEST_F(InputOnXvfb, TypedTextAndClicksReachTheXServer) {
  ASSERT_NO_FATAL_FAILURE(connect_page());
  // The white window, nothing typed yet.
  ASSERT_TRUE(wait_for_picture([](const auto&) { return true; })) << "no picture reached the page";
  EXPECT_EQ(picture_width, 320u);
  EXPECT_EQ(dark_pixels_of_text(picture), 0);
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
  EXPECT_EQ(recorder->typed(), "ah\xE9");

  // The host's picture shows the typed text: its capture sees the window
  // change.
  EXPECT_TRUE(wait_for_picture([](const auto& p) { return dark_pixels_of_text(p) >= 20; }))
      << "the typed text never showed in the host's picture";
}

// A key the page holds repeats in a real terminal: the page sends the
// key-down again for every repeat, and N repeats give N + 1 characters.
TEST_F(InputOnXvfb, AKeyHeldOnThePageRepeatsInATerminal) {
  if (!platform::testing::XTerm::installed()) GTEST_SKIP() << "xterm is not installed";
  corvane::testing::ScratchDir folder("corvane-xterm");
  platform::testing::XTerm terminal(xvfb->display(), folder.path());
  ASSERT_TRUE(terminal.ready());
  ASSERT_NO_FATAL_FAILURE(connect_page());
  constexpr int kRepeats = 10;
  for (int i = 0; i <= kRepeats; ++i) page_sends(R"({"cmd":"input","sid":1,"events":[{"type":"key","code":"KeyB","down":true}]})");
  page_sends(R"({"cmd":"input","sid":1,"events":[{"type":"key","code":"KeyB","down":false},)"
             R"({"type":"key","code":"Enter","down":true},{"type":"key","code":"Enter","down":false}]})");
  run_until([&] { return terminal.typed().ends_with("\r"); });
  EXPECT_EQ(terminal.typed(), std::string(kRepeats + 1, 'b') + "\r");
}

// A person on the host changes the resolution mid-session with a real RandR
// mode change, 1280 × 720 to 1024 × 600 and back: each time the page hears
// of the display's new size, the stream's picture takes it, and clicks meant
// for 25 % and 90 % of the picture land there on the new screen (a position
// p of the picture maps to p × (size − 1), rounded).
class ModeChangeOnXvfb : public InputOnXvfb {
 protected:
  ModeChangeOnXvfb() {
    screen_width = 1280;
    screen_height = 720;
  }
};

TEST_F(ModeChangeOnXvfb, TheStreamAndTheClicksFollowTheScreensNewSize) {
  ASSERT_NO_FATAL_FAILURE(connect_page());
  ASSERT_TRUE(wait_for_picture([&](const auto&) { return picture_width == 1280; })) << "no picture reached the page";
  EXPECT_EQ(picture_height, 720u);
  struct Case {
    int width, height;
    int x25, y25, x90, y90;
  };
  for (const Case c : {Case{1024, 600, 256, 150, 921, 539}, Case{1280, 720, 320, 180, 1151, 647}}) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    ASSERT_TRUE(platform::testing::set_screen_mode(xvfb->display(), c.width, c.height));
    const json shown = next_text([&](const json& m) {
      return m["type"] == "event" && m["event"]["type"] == "displays" && m["event"]["displays"][0]["width"] == c.width;
    })["event"];
    EXPECT_EQ(shown["displays"].size(), 1u);
    EXPECT_EQ(shown["displays"][0]["height"], c.height);
    EXPECT_EQ(shown["shown"], json::array({0}));
    EXPECT_TRUE(wait_for_picture([&](const auto&) {
      return picture_width == static_cast<std::uint32_t>(c.width) && picture_height == static_cast<std::uint32_t>(c.height);
    })) << "the stream kept " << picture_width << "x" << picture_height;

    recorder->poll();
    const std::size_t before = recorder->events().size();
    page_sends(R"({"cmd":"input","sid":1,"events":[{"type":"mouseMove","x":0.25,"y":0.25},)"
               R"({"type":"mouseButton","button":"left","down":true},{"type":"mouseButton","button":"left","down":false},)"
               R"({"type":"mouseMove","x":0.9,"y":0.9},)"
               R"({"type":"mouseButton","button":"right","down":true},{"type":"mouseButton","button":"right","down":false}]})");
    std::vector<XInputEvent> clicks;
    run_until([&] {
      recorder->poll();
      clicks.clear();
      for (std::size_t i = before; i < recorder->events().size(); ++i)
        if (recorder->events()[i].kind == XInputEvent::ButtonDown) clicks.push_back(recorder->events()[i]);
      return clicks.size() == 2;
    });
    ASSERT_EQ(clicks.size(), 2u);
    EXPECT_EQ(clicks[0].code, 1u);
    EXPECT_EQ(std::pair(clicks[0].x, clicks[0].y), std::pair(c.x25, c.y25));
    EXPECT_EQ(clicks[1].code, 3u);
    EXPECT_EQ(std::pair(clicks[1].x, clicks[1].y), std::pair(c.x90, c.y90));
  }
}

// The controller's pads on a dock of the test's own whose back end (the
// loopback importer) plays the system's USB stack; the pads' keep timer
// waits on a clock of its own.
class PadsOnXvfb : public InputOnXvfb {
 protected:
  void SetUp() override {
    auto d = dock::open_dock(dock::backend::loopback_dock_setup(importer));
    ASSERT_TRUE(d) << d.error().display();
    pad_dock = *d;
    gamepad::set_gamepad_env(
        gamepad::GamepadEnv{[dock = pad_dock] { return dock::DockResult<std::shared_ptr<dock::Dock>>(dock); }, &pad_clock});
    InputOnXvfb::SetUp();
  }
  void TearDown() override {
    // The page goes first; the controller's pads are given back before the
    // base waits for every thread.
    if (ws) {
      boost::system::error_code ignored;
      ws->next_layer().close(ignored);
    }
    if (test_relay) {
      run_until([&] {
        pad_clock.advance(gamepad::kKeepPads);
        return gamepad::controller_entries() == 0 && gamepad::keep_timers_running() == 0;
      });
    }
    gamepad::reset_gamepad_registry();
    InputOnXvfb::TearDown();
    gamepad::set_gamepad_env(gamepad::GamepadEnv{});
    pad_dock.reset();
  }
  std::shared_ptr<dock::backend::LoopbackImporter::Shared> importer =
      std::make_shared<dock::backend::LoopbackImporter::Shared>();
  std::shared_ptr<dock::Dock> pad_dock;
  ManualClock pad_clock;
};

// A pad the page moves is plugged; the rumble a game sends to it (an OUT
// report on the pad's USB/IP connection) comes back to the page as "rumble".
TEST_F(PadsOnXvfb, APadsRumbleReachesThePage) {
  ASSERT_NO_FATAL_FAILURE(connect_page());
  page_sends(R"({"cmd":"input","sid":1,"events":[{"type":"gamepad","pad":1,"buttons":4096}]})");
  std::shared_ptr<dock::testing::TestHostConnection> pad;
  run_until([&] {
    std::lock_guard lock(importer->mutex);
    if (!importer->connections.empty()) pad = importer->connections.begin()->second;
    return pad != nullptr;
  });
  ASSERT_TRUE(pad->wait(pad->interrupt_out(0x01, {0x00, 0x08, 0x00, 0xC0, 0x40, 0x00, 0x00, 0x00})));
  const json rumble = next_text([](const json& m) { return m["type"] == "event" && m["event"]["type"] == "rumble"; });
  EXPECT_EQ(rumble["event"]["pad"], 1);
  EXPECT_EQ(rumble["event"]["large"], 0xC0);
  EXPECT_EQ(rumble["event"]["small"], 0x40);
}

}  // namespace
}  // namespace corvane::host
