#include "tools/demo/demo.h"

#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <png.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/clock.h"
#include "base/thread.h"
#include "link/console/page_client.h"
#include "link/console/service.h"
#include "link/host/gate.h"
#include "link/host/main_loop.h"
#include "link/host/pairing.h"
#include "link/problem.h"
#include "link/relay/connect.h"
#include "link/secure/keys.h"
#include "link/trust.h"
#include "platform/graphics.h"
#include "platform/sim/display_world.h"
#include "proto/input.h"
#include "proto/media.h"
#include "src/host/encoder/encoder.h"
#include "src/host/encoder/h264_decoder.h"
#include "src/host/input/windows.h"
#include "src/host/relay_host.h"
#include "src/host/session_loop.h"
#include "tools/relay/relay_process.h"

namespace corvane::tools::demo {
namespace {

namespace asio = boost::asio;
namespace ie = proto::input_event;
using namespace boost::asio::experimental::awaitable_operators;
using nlohmann::json;

constexpr std::string_view kOs = "Linux";
// The host lets a new controller in with this pairing code.
constexpr std::string_view kPairingCode = "112233";
// The console channel the client opens its session on.
constexpr std::uint32_t kChannel = 7;
// The host's one display on the synthetic display world.
constexpr std::int32_t kWidth = 640;
constexpr std::int32_t kHeight = 360;
constexpr auto kVideoTime = std::chrono::seconds(2);
constexpr std::string_view kTyped = "hello from the console";
// Bounds the whole road in case a step waits for a message that never comes.
constexpr auto kRoadLimit = std::chrono::seconds(60);
constexpr auto kHostStopLimit = std::chrono::seconds(3);

// One line of the demo's own output: who speaks, then what happened.
template <class... Args>
void say(std::string_view who, fmt::format_string<Args...> format, Args&&... args) {
  fmt::print("{:<14} {}\n", who, fmt::format(format, std::forward<Args>(args)...));
  std::fflush(stdout);
}

std::string_view button_name(proto::MouseButton button) {
  switch (button) {
    case proto::MouseButton::Left: return "left";
    case proto::MouseButton::Right: return "right";
    case proto::MouseButton::Middle: return "middle";
    case proto::MouseButton::Back: return "back";
    case proto::MouseButton::Forward: return "forward";
  }
  return "another";
}

std::string describe(const proto::InputEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ie::MouseMove>) {
          return fmt::format("pointer to ({:.2f}, {:.2f})", e.x, e.y);
        } else if constexpr (std::is_same_v<E, ie::MouseButton>) {
          return fmt::format("{} button {}", button_name(e.button), e.down ? "down" : "up");
        } else if constexpr (std::is_same_v<E, ie::Wheel>) {
          return fmt::format("wheel {} {} notch", e.dy < 0 ? "down" : "up", std::abs(e.dy) / 120.0);
        } else if constexpr (std::is_same_v<E, ie::Key>) {
          return fmt::format("key {} {}", e.code, e.down ? "down" : "up");
        } else if constexpr (std::is_same_v<E, ie::Text>) {
          return fmt::format("text \"{}\"", e.text);
        } else {
          return std::string(E::kName);
        }
      },
      proto::cbor::variant_base(event));
}

std::string describe(const std::vector<proto::InputEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += ", ";
    out += describe(e);
  }
  return out;
}

// The relay's addresses as the configuration would hold them, the
// certificate pinned to the fingerprint the relay printed: its QUIC listener
// with the WebSocket listener as the fallback, or the WebSocket listener
// alone when the relay has no QUIC listener.
Result<std::shared_ptr<const link::relay::RelaySettings>> relay_settings(const relay::ReadyLine& ready,
                                                                        std::string_view computer_name) {
  auto pin = link::parse_server_fingerprint(ready.fingerprint);
  if (!pin) return fail(std::move(pin.error()).context("can't read the relay's fingerprint"));
  if (!*pin) return fail("can't pin the relay's certificate: the relay printed no fingerprint");
  std::string wss = fmt::format("{}{}:{}", link::relay::kWssPrefix, ready.address, ready.wss_port);
  link::relay::RelaySettings settings{wss, std::string(computer_name), std::string(kOs), std::nullopt,
                                      link::PinnedSha256{**pin}};
  if (ready.quic_port) {
    settings.server = fmt::format("{}:{}", ready.address, *ready.quic_port);
    settings.fallback = std::move(wss);
  }
  return std::make_shared<const link::relay::RelaySettings>(std::move(settings));
}

// The host's screen: the synthetic display world with one display, which
// shows a moving test pattern, installed as this process's graphics.
struct DemoWorld {
  explicit DemoWorld(std::int32_t width = kWidth, std::int32_t height = kHeight) {
    world.add_adapter(u"gpu");
    world.add_output(0, {.name = u"\\\\.\\DISPLAY1", .desktop = {0, 0, width, height}, .primary = true});
  }
  platform::sim::SimDisplayWorld world;
  platform::gfx::testing::ScopedGraphics scope{world};
};

// The host's state around its link: its identity, the pairing code, the
// code the relay gave it, and what its sessions saw.
struct DemoHost {
  explicit DemoHost(asio::any_io_executor executor)
      : commands(executor, link::host::kHostCommandDepth), codes(executor, 4) {}
  link::secure::StaticKeypair identity = link::secure::generate_static_keypair();
  std::shared_ptr<link::host::PairingState> pairing = link::host::PairingState::create(
      link::host::PairingFields{std::string(kPairingCode), {}, false}, nullptr, Clock::system());
  std::shared_ptr<link::host::HostGate> gate =
      std::make_shared<link::host::HostGate>(identity, pairing, link::host::GateRules{});
  link::host::HostStatusCell status{link::host::HostStatus{}};
  link::host::RegistrationRecord record{true, {}, kDemoHostCode};
  link::host::HostCommandChannel commands;
  link::host::LinkHostContext context;
  Channel<std::uint32_t> codes;
  std::optional<Error> link_error;
  std::vector<std::string> safety;
  bool got_typed_text = false;
};

// When an encode began (wall clock) and how long it took.
struct EncodeTiming {
  std::chrono::system_clock::time_point began;
  std::chrono::microseconds took;
};
using EncodeReport = std::function<void(const EncodeTiming&)>;

// An encoder that reports when each encode of the one it wraps began and how
// long it took.
class TimedEncoder final : public host::encoder::VideoEncoder {
 public:
  TimedEncoder(std::unique_ptr<host::encoder::VideoEncoder> inner, EncodeReport report)
      : inner_(std::move(inner)), report_(std::move(report)) {}
  const host::encoder::EncoderInfo& info() const override { return inner_->info(); }
  void set_bitrate(std::uint32_t kbps) override { inner_->set_bitrate(kbps); }
  std::uint8_t ltr_slots() const override { return inner_->ltr_slots(); }
  void set_ltr_action(host::encoder::LtrAction action) override { inner_->set_ltr_action(action); }
  host::encoder::EncodeResult encode_memory(std::span<const std::uint8_t> bgra, bool keyframe) override {
    return timed([&] { return inner_->encode_memory(bgra, keyframe); });
  }
  bool takes_textures() const override { return inner_->takes_textures(); }
  host::encoder::EncodeResult encode_texture(const host::capture::CapturedFrame& frame, bool keyframe) override {
    return timed([&] { return inner_->encode_texture(frame, keyframe); });
  }

 private:
  template <class F>
  host::encoder::EncodeResult timed(F encode) {
    const auto began = std::chrono::system_clock::now();
    const auto start = std::chrono::steady_clock::now();
    auto result = encode();
    report_({began, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)});
    return result;
  }
  std::unique_ptr<host::encoder::VideoEncoder> inner_;
  EncodeReport report_;
};

// The host's session loop as the program runs it, with OpenH264 as its only
// encoder (each encode's timing reported to `on_encode` when given) and an
// input injector that prints each batch it got.
// With `inject`, the input goes to the host's own injection instead (the X
// display the host shows).
host::SessionLoopEnv host_loop_env(DemoHost& h, EncodeReport on_encode = {},
                                   bool inject = false) {
  host::HostPartsOptions options;
  options.pipelines.hardware = [](auto&&...) -> Result<std::unique_ptr<host::encoder::VideoEncoder>> {
    return fail("{}", host::encoder::kNoHardwareEncoder);
  };
  if (on_encode) {
    options.pipelines.software = [software = options.pipelines.software, on_encode](
                                     std::uint32_t w, std::uint32_t hgt, std::uint8_t fps,
                                     std::uint32_t kbps) -> Result<std::unique_ptr<host::encoder::VideoEncoder>> {
      auto made = software(w, hgt, fps, kbps);
      if (!made) return std::unexpected(std::move(made.error()));
      return std::make_unique<TimedEncoder>(std::move(*made), on_encode);
    };
  }
  options.pipelines.available_codecs = [] { return std::vector<proto::Codec>{proto::Codec::H264}; };
  auto env = host::default_session_loop_env(h.status, Clock::system(), std::move(options));
  if (inject) return env;
  env.make_parts = [base = env.make_parts, &h](const host::SessionPartsInput& in) {
    host::SessionParts parts = base(in);
    parts.input = std::make_unique<host::BatchInput>([&h](const std::vector<proto::InputEvent>& events) {
      say("host", "input injector got: {}", describe(events));
      for (const auto& e : events) {
        if (const auto* text = std::get_if<ie::Text>(&proto::cbor::variant_base(e)); text && text->text == kTyped)
          h.got_typed_text = true;
      }
    });
    return parts;
  };
  return env;
}

// Where the decoded frame goes: a new folder of our own in the temporary
// folder, since a fixed name there could be a link another user left, and
// two demos at once would write over each other.
Result<std::filesystem::path> frame_path() {
  std::string folder = (std::filesystem::temp_directory_path() / "corvane-demo-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return fail("can't make a folder for the decoded frame: {}", std::strerror(errno));
  return std::filesystem::path(folder) / "frame.png";
}

// Saves a BGRA picture as a PNG file.
Result<void> save_png(const std::filesystem::path& path, const std::vector<std::uint8_t>& bgra, std::uint32_t width,
                      std::uint32_t height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_BGRA;
  if (png_image_write_to_file(&image, path.c_str(), 0, bgra.data(), 0, nullptr) == 0) {
    std::string cause = image.message;
    png_image_free(&image);
    return fail("can't save {}: {}", path.string(), cause);
  }
  return {};
}

// The console client: speaks the console protocol as the web UI's page
// does, over our own Beast WebSocket. Video frames of its session are
// acknowledged and counted as they come, and the first one that decodes is
// saved as a PNG.
class ConsoleClient {
 public:
  ConsoleClient(std::shared_ptr<link::console::PageSocket> ws, std::filesystem::path png_path)
      : ws_(std::move(ws)), png_path_(std::move(png_path)) {}

  asio::awaitable<void> send(std::string text) {
    // A named frame: GCC 12 frees a braced temporary argument of a coroutine
    // twice.
    link::console::PageFrame frame{false, std::move(text)};
    co_await link::console::write_page_frame(ws_, std::move(frame));
  }

  // The next text message that `accept` takes, reading on until then;
  // none once `done` holds first. Messages from the console that don't
  // parse end the demo with an error.
  asio::awaitable<Result<std::optional<json>>> next(const std::function<bool(const json&)>& accept,
                                                    const std::function<bool()>& done = {}) {
    for (;;) {
      if (done && done()) co_return std::optional<json>{};
      auto frame = co_await link::console::read_page_frame(ws_);
      if (frame.binary) {
        if (auto seen = co_await on_binary(frame); !seen) co_return fail(std::move(seen.error()));
        continue;
      }
      json message = json::parse(frame.data, nullptr, false);
      if (message.is_discarded() || !message.is_object())
        co_return fail("can't read the console's message: {}", frame.data);
      describe_event(message);
      if (accept(message)) co_return std::optional<json>{std::move(message)};
    }
  }
  asio::awaitable<Result<json>> reply(int id) {
    const std::function<bool(const json&)> is_reply = [id](const json& m) {
      return m.value("type", "") == "reply" && m.value("id", 0) == id;
    };
    auto r = co_await next(is_reply);
    if (!r) co_return fail(std::move(r.error()));
    co_return std::move(**r);
  }

  void set_session(std::uint32_t sid) { sid_ = sid; }
  std::uint32_t frames() const { return frames_; }
  std::uint32_t acknowledged() const { return acked_; }
  bool saved() const { return saved_; }

 private:
  void describe_event(const json& m) const {
    if (m.value("type", "") != "event" || !m["event"].is_object()) return;
    const json& e = m["event"];
    const std::string type = e.value("type", "");
    if (type == "hello") say("console client", "event hello: the host is {}", e.value("hostname", std::string("?")));
    if (type == "encoder") say("console client", "event encoder: the host encodes its video as {}", e.value("codec", std::string("?")));
  }

  // A frame [u32 channel][media packet]: the session's video frames are
  // acknowledged ([1][u32 session][u32 sequence][stream]) and decoded
  // until one picture is saved.
  asio::awaitable<Result<void>> on_binary(const link::console::PageFrame& frame) {
    const auto video = link::console::page_video_frame(frame, kChannel);
    if (!video) co_return Result<void>{};
    const std::uint32_t seq = video->seq;
    co_await link::console::write_page_frame(ws_, link::console::page_video_ack(sid_, *video));
    ++frames_;
    acked_ = seq;
    if (saved_) co_return Result<void>{};
    auto planes = decoder_.decode(std::vector<std::uint8_t>(video->picture.begin(), video->picture.end()));
    if (!planes) co_return Result<void>{};  // a frame before the first keyframe
    if (auto s = save_png(png_path_, host::encoder::to_bgra(*planes, host::encoder::kBt709), planes->width,
                          planes->height);
        !s)
      co_return fail(std::move(s.error()));
    saved_ = true;
    say("console client", "decoded video frame {} ({} × {}) and saved it as {}", seq, planes->width, planes->height,
        png_path_.string());
    co_return Result<void>{};
  }

  std::shared_ptr<link::console::PageSocket> ws_;
  std::filesystem::path png_path_;
  host::encoder::Decoder decoder_;
  std::uint32_t sid_ = 0;
  std::uint32_t frames_ = 0;
  std::uint32_t acked_ = 0;
  bool saved_ = false;
};

bool is_type(const json& m, std::string_view type) { return m.value("type", "") == type; }

// The console client's road: it opens the console, waits for the console's
// relay connection, connects by the host's code with the pairing code,
// receives video, types into the host and disconnects.
asio::awaitable<Result<void>> console_road(DemoHost& host, link::console::ConsoleEndpoint& endpoint,
                                           std::filesystem::path png_path) {
  auto code = co_await host.codes.receive();
  if (!code)
    co_return fail(host.link_error.value_or(Error("the host link ended")).context("can't register the host"));
  say("host", "registered at the relay; control code {:03} {:03}, pairing code {}", *code / 1000, *code % 1000,
      kPairingCode);

  ConsoleClient client(co_await link::console::open_console_page(endpoint.port(), std::string(endpoint.token())),
                       std::move(png_path));
  say("console client", "opened the console on 127.0.0.1:{}", endpoint.port());
  auto server = co_await client.next([](const json& m) {
    return is_type(m, "server") && m["state"].is_object() && m["state"].value("state", "") == "connected";
  });
  if (!server) co_return fail(std::move(server.error()).context("can't reach the relay from the console"));
  say("console client", "the console is connected to the relay");

  co_await client.send(fmt::format(R"({{"id":1,"cmd":"connect","code":"{}","ch":{},"pairing":"{}"}})", *code,
                                   kChannel, kPairingCode));
  auto connected = co_await client.reply(1);
  if (!connected) co_return fail(std::move(connected.error()));
  if (connected->contains("err")) {
    const json& err = (*connected)["err"];
    const auto kind = link::problem_kind_from_name(err.is_object() ? err.value("kind", "") : "");
    co_return fail("can't reach the host: {}",
                   kind ? link::Problem::of(*kind).sentence() : fmt::format("the console answered {}", err.dump()));
  }
  const json& ok = (*connected)["ok"];
  if (!ok.is_object() || !ok["sid"].is_number_unsigned() || !ok["safety"].is_string())
    co_return fail("can't connect to the host: the console answered {}", connected->dump());
  const std::string safety = ok["safety"].get<std::string>();
  client.set_session(ok["sid"].get<std::uint32_t>());
  say("console client", "connected to the host (session {}); safety code {}", ok["sid"].get<std::uint32_t>(), safety);
  if (auto s = co_await client.next([](const json&) { return false; }, [&] { return !host.safety.empty(); }); !s)
    co_return fail(std::move(s.error()));
  if (host.safety.front() != safety)
    co_return fail("can't trust the session: the safety codes differ (host {}, console {})", host.safety.front(),
                   safety);
  say("demo", "both ends show safety code {}: they hold the same session keys", safety);

  const auto until = std::chrono::steady_clock::now() + kVideoTime;
  if (auto s = co_await client.next([](const json&) { return false; },
                                    [&] { return std::chrono::steady_clock::now() >= until; });
      !s)
    co_return fail(std::move(s.error()));
  say("console client", "received {} video frames in {} s, acknowledged up to frame {}", client.frames(),
      kVideoTime.count(), client.acknowledged());
  if (!client.saved()) co_return fail("can't show the host's video: no frame decoded in {} s", kVideoTime.count());

  co_await client.send(fmt::format(R"({{"cmd":"input","sid":{},"events":[{{"type":"text","text":"{}"}}]}})",
                                   ok["sid"].get<std::uint32_t>(), kTyped));
  say("console client", "typed \"{}\" into the host", kTyped);
  if (auto s = co_await client.next([](const json&) { return false; }, [&] { return host.got_typed_text; }); !s)
    co_return fail(std::move(s.error()));

  co_await client.send(fmt::format(R"({{"id":2,"cmd":"disconnect","sid":{}}})", ok["sid"].get<std::uint32_t>()));
  auto gone = co_await client.reply(2);
  if (!gone) co_return fail(std::move(gone.error()));
  if (!gone->contains("ok")) co_return fail("can't disconnect: the console answered {}", gone->dump());
  say("console client", "disconnected from the host");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> bounded_console_road(DemoHost& host, link::console::ConsoleEndpoint& endpoint,
                                                   std::filesystem::path png_path) {
  try {
    auto done = co_await (console_road(host, endpoint, std::move(png_path)) ||
                          Clock::system().sleep_for(kRoadLimit));
    if (done.index() == 1)
      co_return fail("can't run the console's road: it didn't end within {} s", kRoadLimit.count());
    co_return std::move(std::get<0>(done));
  } catch (const boost::system::system_error& e) {
    co_return fail("can't talk to the console: {}", e.code().message());
  }
}

}  // namespace

Result<void> run_demo(const DemoOptions& options) {
  std::vector<std::string> switches{"--address", "127.0.0.1"};
  switches.insert(switches.end(), options.relay_switches.begin(), options.relay_switches.end());
  auto started = relay::RelayProcess::start(std::move(switches), options.relay_binary);
  if (!started) return fail(std::move(started.error()).context("can't start the test relay"));
  auto& relay = **started;
  const auto& ready = relay.ready();
  say("relay", "started (pid {}) on {}: {}WebSocket over TLS on tcp port {}", relay.pid(), ready.address,
      ready.quic_port ? fmt::format("QUIC on udp port {}, ", *ready.quic_port) : std::string("no QUIC, "),
      ready.wss_port);
  say("relay", "certificate SHA-256 {} (both ends pin it)", ready.fingerprint);

  Result<void> outcome = fail("can't run the console's road: it didn't finish");
  {
    DemoWorld world;
    asio::io_context io(1);
    DemoHost host(io.get_executor());
    auto host_settings = relay_settings(ready, "demo-host");
    auto console_settings = relay_settings(ready, "demo-controller");
    if (!host_settings || !console_settings) {
      outcome = fail(host_settings ? console_settings.error() : host_settings.error());
    } else {
      host.context = host::relay_host_context(
          {Clock::system(), host.status, host.pairing, host.gate,
           [&host](std::uint32_t code) { host.codes.try_send(code); },
           [&host](const host::HostSession& s) {
             host.safety.push_back(s.admitted.safety);
             say("host", "admitted the console's controller; safety code {}", s.admitted.safety);
           }},
          host_loop_env(host));
      say("host", "shows a {} × {} synthetic display; encodes with OpenH264", kWidth, kHeight);
      bool host_ended = false;
      asio::cancellation_signal stop_host;
      asio::co_spawn(io, link::host::run_link_host(*host_settings, host.record, host.context, host.commands, true),
                     asio::bind_cancellation_slot(stop_host.slot(), [&](std::exception_ptr e, Result<void> r) {
                       host_ended = true;
                       if (e) host.link_error = Error("an unexpected exception");
                       else if (!r) host.link_error = std::move(r.error());
                       host.codes.close();
                     }));
      auto endpoint = link::console::ConsoleEndpoint::start(
          io.get_executor(), std::make_shared<link::console::RelayConsoleApp>(*console_settings));
      if (!endpoint) {
        outcome = fail(std::move(endpoint.error()).context("can't start the console service"));
      } else {
        say("console", "service listening on 127.0.0.1:{} behind its path token", (*endpoint)->port());
        auto png_path = frame_path();
        if (!png_path) {
          outcome = std::unexpected(std::move(png_path.error()));
        } else {
          bool finished = false;
          asio::co_spawn(io, bounded_console_road(host, **endpoint, *png_path),
                         [&](std::exception_ptr e, Result<void> r) {
                           finished = true;
                           outcome = e ? fail("can't run the console's road: an unexpected exception") : std::move(r);
                         });
          while (!finished && io.run_one() > 0) {
          }
        }
        (*endpoint)->stop();
        say("console", "stopped");
      }
      // Lets the console's closing frames go out, then takes the host offline.
      io.restart();
      io.run_for(std::chrono::milliseconds(300));
      stop_host.emit(asio::cancellation_type::terminal);
      for (const auto give_up = std::chrono::steady_clock::now() + kHostStopLimit;
           !host_ended && std::chrono::steady_clock::now() < give_up;) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(20));
      }
      say("host", "{}", host_ended ? "went offline" : "still online as the demo ends");
    }
  }

  const int status = relay.stop();
  say("relay", "stopped (exit status {})", status);
  if (!outcome) return outcome;
  if (status != 0) return fail("can't stop the test relay cleanly: exit status {}", status);
  return {};
}

Result<void> run_demo_host(const DemoHostOptions& options) {
  auto ready = relay::parse_ready_line(options.relay_ready);
  if (!ready) return fail(std::move(ready.error()).context("can't read the relay's ready line"));
  auto settings = relay_settings(*ready, "demo-host");
  if (!settings) return fail(std::move(settings.error()));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> capture_log(nullptr, &std::fclose);
  if (!options.capture_log.empty()) {
    capture_log.reset(std::fopen(options.capture_log.c_str(), "w"));
    if (!capture_log) return fail("can't write {}: {}", options.capture_log.string(), std::strerror(errno));
  }

  // Declared before the world: its observer uses them until the world goes.
  std::mutex log_mutex;
  EncodeReport on_encode;
  std::optional<DemoWorld> world;
  if (!options.x_display.empty()) {
    // Capture, windows and input all follow $DISPLAY, read on first use.
    ::setenv("DISPLAY", options.x_display.c_str(), 1);
    // A host killed before this one may have left keys down there.
    host::input::release_left_over_input();
  } else {
    world.emplace(options.width, options.height);
  }
  if (capture_log && world) {
    // "c <frame number> <wall-clock µs>" per image the display presents,
    // "e <µs taken> <wall-clock µs at its start>" per encode.
    world->world.set_present_observer([&, file = capture_log.get()](std::u16string_view, std::uint32_t n) {
      const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      std::lock_guard lock(log_mutex);
      std::fprintf(file, "c %u %lld\n", n, static_cast<long long>(now.count()));
      std::fflush(file);
    });
    on_encode = [&, file = capture_log.get()](const EncodeTiming& t) {
      const auto began = std::chrono::duration_cast<std::chrono::microseconds>(t.began.time_since_epoch());
      std::lock_guard lock(log_mutex);
      std::fprintf(file, "e %lld %lld\n", static_cast<long long>(t.took.count()), static_cast<long long>(began.count()));
      std::fflush(file);
    };
  }
  asio::io_context io(1);
  DemoHost host(io.get_executor());
  host.record.code = options.code;
  host.context = host::relay_host_context(
      {Clock::system(), host.status, host.pairing, host.gate,
       [&host](std::uint32_t code) { host.codes.try_send(code); },
       [](const host::HostSession& s) { say("host", "admitted a controller; safety code {}", s.admitted.safety); }},
      host_loop_env(host, on_encode, !options.x_display.empty()));
  if (world) {
    say("host", "shows a {} × {} synthetic display; encodes with OpenH264", options.width, options.height);
  } else {
    say("host", "shows the X display {} and injects the controller's input there; encodes with OpenH264",
        options.x_display);
  }

  std::optional<Error> outcome;
  asio::cancellation_signal stop_host;
  bool host_ended = false;
  bool stopping = false;
  asio::co_spawn(io, link::host::run_link_host(*settings, host.record, host.context, host.commands, true),
                 asio::bind_cancellation_slot(stop_host.slot(), [&](std::exception_ptr e, Result<void> r) {
                   host_ended = true;
                   // Cancellation is how it ends when asked to.
                   if (e && !stopping) outcome = Error("the host link ended with an unexpected exception");
                   else if (!r) outcome = std::move(r.error());
                   host.codes.close();
                   io.stop();
                 }));
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (auto code = co_await host.codes.receive()) {
      fmt::print("{}\n", json{{"code", fmt::format("{:06}", *code)}, {"pairing", kPairingCode}}.dump());
      say("host", "registered at the relay; control code {:03} {:03}, pairing code {}", *code / 1000, *code % 1000,
          kPairingCode);
    }
  }, asio::detached);
  const auto go_offline = [&] {
    if (stopping) return;
    stopping = true;
    stop_host.emit(asio::cancellation_type::terminal);
  };
  // Runs until standard input ends (the parent closed it or went away), or
  // until a termination signal, which ends the sessions the same way: a
  // key a controller holds goes up before the host goes.
  asio::posix::stream_descriptor input(io, ::dup(STDIN_FILENO));
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::array<char, 256> sink;
    for (;;) {
      auto [ec, n] = co_await input.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    go_offline();
  }, asio::detached);
  asio::signal_set signals(io, SIGTERM, SIGINT, SIGHUP);
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    say("host", "stopping on signal {}", signal);
    go_offline();
  });
  io.run();
  // The sessions' input threads release what their controllers held as
  // they end.
  if (!wait_detached_threads_ended(std::chrono::seconds(5))) say("host", "quitting before every session thread ended");
  if (!host_ended) return fail("can't stop the host: its link didn't end");
  say("host", "went offline");
  if (outcome) return fail(std::move(*outcome).context("can't keep the host online"));
  return {};
}

}  // namespace corvane::tools::demo
