// The whole road from the host to a console page: the test relay, the real
// host (its link's main loop and session tasks with the host's own session
// loop, its input thread a recording one) and the console service, driven by
// two independent pages: our own Beast page and Python's websockets and
// json. Connect by pairing code and then by the known key with the host's
// safety codes; "hello" and "stats" events; an input batch reaching the
// host's input thread in order; chat; disconnect releasing everything on the
// host; each refused connect giving its Problem. The video part (binary
// frames that decode to the host's pattern, acknowledged) is its own suite.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "link/console/page_client.h"
#include "link/secure/testing/python_peer.h"
#include "platform/sim/display_world.h"
#include "proto/input.h"
#include "proto/media.h"
#include "src/host/capture/test_support.h"
#include "src/host/encoder/test_support.h"
#include "src/host/host_through_relay_test.h"

namespace corvane::host {
namespace {

namespace asio = boost::asio;
namespace page = link::console;
using namespace std::chrono_literals;
using nlohmann::json;

// What the session's input thread was given, in order.
struct InputRecord {
  std::vector<std::vector<proto::InputEvent>> batches;
};

const std::vector<proto::InputEvent> kTyped{proto::input_event::Key{"KeyA", true}, proto::input_event::Text{"hi"},
                                            proto::input_event::Key{"KeyA", false}};
constexpr std::string_view kTypedJson =
    R"([{"type":"key","code":"KeyA","down":true},{"type":"text","text":"hi"},{"type":"key","code":"KeyA","down":false}])";

class ConsoleAgainstHost : public testing::HostThroughRelay {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    world.add_adapter(u"gpu");
    world.add_output(0, {.name = u"\\\\.\\DISPLAY1", .desktop = {0, 0, kW, kH}, .primary = true});
    loop_env = [this] {
      HostPartsOptions options;
      options.pipelines.hardware = [](auto&&...) -> Result<std::unique_ptr<encoder::VideoEncoder>> {
        return fail("no hardware");
      };
      options.pipelines.available_codecs = [] { return std::vector<proto::Codec>{proto::Codec::H264}; };
      auto env = default_session_loop_env(status, clock, std::move(options));
      env.make_parts = [base = env.make_parts, record = input](const SessionPartsInput& in) {
        SessionParts parts = base(in);
        parts.input = std::make_unique<BatchInput>([record](const auto& events) { record->batches.push_back(events); });
        return parts;
      };
      return env;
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
    stop_relay_and_host();
    LinkTest::TearDown();
  }

  void open_page() {
    ws = run(page::open_console_page(endpoint->port(), std::string(endpoint->token())));
    EXPECT_EQ(next_text([](const json& m) { return m["type"] == "server"; })["state"]["state"], "connecting");
    EXPECT_EQ(next_text([](const json& m) { return m["type"] == "server"; })["state"]["state"], "connected");
  }
  void page_sends(std::string text) { run(page::write_page_frame(ws, {false, std::move(text)})); }

  // The first frame that `take` accepts, from those read but not yet taken
  // and then from the page; the others stay for later.
  template <class Take>
  page::PageFrame next_frame(Take take) {
    for (std::size_t i = 0;; ++i) {
      if (i == pending.size()) pending.push_back(run(page::read_page_frame(ws)));
      if (take(pending[i])) {
        auto frame = std::move(pending[i]);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        return frame;
      }
    }
  }
  template <class Pred>
  json next_text(Pred pred) {
    auto frame = next_frame([&](const page::PageFrame& f) { return !f.binary && pred(json::parse(f.data)); });
    return json::parse(frame.data);
  }
  json reply(int id) {
    return next_text([id](const json& m) { return m["type"] == "reply" && m["id"] == id; });
  }
  json event(std::uint32_t ch, std::string_view type) {
    return next_text(
        [&](const json& m) { return m["type"] == "event" && m["ch"] == ch && m["event"]["type"] == type; })["event"];
  }
  std::string code() const { return std::to_string(host_code); }

  // The host's one display, 320 × 180, on the synthetic display world.
  static constexpr std::uint32_t kW = 320;
  static constexpr std::uint32_t kH = 180;
  platform::sim::SimDisplayWorld world;
  platform::gfx::testing::ScopedGraphics scope{world};
  std::shared_ptr<InputRecord> input = std::make_shared<InputRecord>();
  std::shared_ptr<link::console::ConsoleEndpoint> endpoint;
  std::shared_ptr<page::PageSocket> ws;
  std::deque<page::PageFrame> pending;
};

TEST_F(ConsoleAgainstHost, PairingThenKnownKeyInputChatStatsAndDisconnect) {
  open_page();
  page_sends(fmt::format(R"({{"id":1,"cmd":"connect","code":"{}","ch":7,"pairing":"{}"}})", code(), kPairingCode));
  const json first = reply(1);
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  EXPECT_EQ(first["ok"]["sid"], 1);
  EXPECT_EQ(first["ok"]["hostKey"], host_key());
  run_until([&] { return host_safety.size() == 1; });
  EXPECT_EQ(first["ok"]["safety"], host_safety[0]);

  const json hello = event(7, "hello");
  EXPECT_FALSE(hello["hostname"].get<std::string>().empty());
  EXPECT_GE(hello["maxStreams"], 1);

  page_sends(fmt::format(R"({{"cmd":"input","sid":1,"events":{}}})", kTypedJson));
  page_sends(R"({"id":2,"cmd":"chat","sid":1,"text":" hello host "})");
  EXPECT_EQ(reply(2), json::parse(R"({"type":"reply","id":2,"ok":null})"));
  run_until([&] { return !input->batches.empty(); });
  EXPECT_EQ(input->batches[0], kTyped);

  clock.advance(1s);
  const json stats = event(7, "stats");
  EXPECT_EQ(stats["direct"], false);

  page_sends(R"({"id":3,"cmd":"disconnect","sid":1})");
  EXPECT_EQ(reply(3), json::parse(R"({"type":"reply","id":3,"ok":null})"));
  run_until([&] { return input->batches.size() == 2; });
  EXPECT_EQ(input->batches[1], std::vector<proto::InputEvent>{proto::input_event::ReleaseAll{}});

  page_sends(fmt::format(R"({{"id":4,"cmd":"connect","code":"{}","ch":8,"hostKey":"{}"}})", code(), host_key()));
  const json second = reply(4);
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  EXPECT_EQ(second["ok"]["sid"], 2);
  run_until([&] { return host_safety.size() == 2; });
  EXPECT_EQ(second["ok"]["safety"], host_safety[1]);
  EXPECT_NE(host_safety[0], host_safety[1]);
}

TEST_F(ConsoleAgainstHost, EachRefusedConnectGivesItsProblem) {
  open_page();
  struct Case {
    std::string members;
    std::string err;
  };
  const Case cases[] = {
      {R"("code":"12")", R"({"kind":"invalidCode"})"},
      {R"("code":"999999")", R"({"kind":"codeNotFound"})"},
      {fmt::format(R"("code":"{}")", code()), R"({"kind":"pairingRequired"})"},
      {fmt::format(R"("code":"{}","pairing":"445566")", code()), R"({"kind":"pairingFailed"})"},
      {fmt::format(R"("code":"{}","hostKey":"{}")", code(), std::string(64, 'a')), R"({"kind":"hostKeyChanged"})"},
  };
  int id = 0;
  for (const Case& c : cases) {
    ++id;
    page_sends(fmt::format(R"({{"id":{},"cmd":"connect","ch":1,{}}})", id, c.members));
    EXPECT_EQ(reply(id)["err"], json::parse(c.err)) << c.members;
  }
}

// Python's websockets and json as the page, the context running on a thread
// of its own while the script talks.
TEST_F(ConsoleAgainstHost, PythonPagePairsTypesChatsAndComesBackByKey) {
  auto guard = asio::make_work_guard(io);
  std::thread runner([this] { io.run(); });
  std::vector<std::string> lines;
  {
    link::secure::testing::PythonPeer peer(
        "console_road.py", {endpoint->url(), std::string(link::console::kHttpOrigin), code(), std::string(kPairingCode)},
        "link/console/testing");
    for (std::string line = peer.read_line(); !line.empty(); line = peer.read_line()) lines.push_back(line);
  }
  guard.reset();
  io.stop();
  runner.join();
  io.restart();
  ASSERT_EQ(lines.size(), 6u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(lines[0], fmt::format("connected 1 {} {}", host_key(), host_safety.at(0)));
  EXPECT_EQ(lines[1], "hello");
  EXPECT_EQ(lines[2], "chat None");
  EXPECT_EQ(lines[3], "disconnect None");
  EXPECT_EQ(lines[4], fmt::format("known 2 {}", host_safety.at(1)));
  EXPECT_EQ(lines[5], "refused {'kind': 'pairingFailed'}");
  ASSERT_GE(input->batches.size(), 2u);
  EXPECT_EQ(input->batches[0], kTyped);
  EXPECT_EQ(input->batches[1], std::vector<proto::InputEvent>{proto::input_event::ReleaseAll{}});
}

// The host's video reaching the page: binary frames of the session's
// channel carry H.264 that OpenH264 decodes to the synthetic display's
// pattern; the page acknowledges them and "stats" counts them. Real
// encoding: over a second of real time.
class ConsoleAgainstHostVideoSlow : public ConsoleAgainstHost {};

TEST_F(ConsoleAgainstHostVideoSlow, FramesDecodeToTheHostsPatternAndAreAcknowledged) {
  open_page();
  page_sends(fmt::format(R"({{"id":1,"cmd":"connect","code":"{}","ch":7,"pairing":"{}"}})", code(), kPairingCode));
  ASSERT_TRUE(reply(1).contains("ok"));
  const json encoder = event(7, "encoder");
  EXPECT_EQ(encoder["codec"], "h264");

  encoder::testing::Decoder decoder;
  std::optional<std::vector<std::uint8_t>> picture;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t acked = 0;
  for (int frames = 0; frames < 120 && !picture; ++frames) {
    auto frame = next_frame([](const page::PageFrame& f) { return page::page_video_frame(f, 7).has_value(); });
    const auto video = page::page_video_frame(frame, 7);
    run(page::write_page_frame(ws, page::page_video_ack(1, *video)));
    acked = video->seq;
    auto planes = decoder.decode(std::vector<std::uint8_t>(video->picture.begin(), video->picture.end()));
    if (!planes) continue;
    width = planes->width;
    height = planes->height;
    picture = encoder::testing::to_bgra(*planes, encoder::testing::kBt709);
  }
  ASSERT_TRUE(picture) << "no frame decoded";
  EXPECT_EQ(width, kW);
  EXPECT_EQ(height, kH);
  EXPECT_GT(acked, 0u);
  const auto n = platform::sim::read_frame_counter(*picture, width, height);
  ASSERT_TRUE(n);
  std::vector<std::uint8_t> expected(std::size_t{width} * height * 4);
  platform::sim::render_pattern(expected, width, height, *n);
  EXPECT_GT(encoder::testing::psnr(*picture, expected), 30.0);

  // The next statistics count the frames that came.
  clock.advance(1s);
  const json stats = next_text([](const json& m) {
    return m["type"] == "event" && m["ch"] == 7 && m["event"]["type"] == "stats" && m["event"]["frames"] > 0;
  });
  EXPECT_EQ(stats["event"]["width"], kW);
}

}  // namespace
}  // namespace corvane::host
