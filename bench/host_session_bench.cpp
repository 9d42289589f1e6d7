// A 1080p60 desktop session end to end in one process: the host's own link,
// session task and session loop with the host's own parts on a synthetic
// 1080p display, capturing and encoding with OpenH264; the test relay on
// loopback over QUIC; a controller built from the program's own relay client
// and handshake that opens video stream 0, acknowledges every frame at once
// and reads the media header's capture time on arrival.
//
// Figures, after a warm-up: the sustained frame rate at the controller, the
// median delay from capture to the controller's receipt, the median time of
// the encoder's own calls (timed around the pipeline's encoder), and the
// difference of the two medians, which is what the session path adds to
// encoding (capture read-back, conversion, pacing, sealing, the relay hop).
//
//   corvane_bench_host_session [--seconds=N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/heap.h"
#include "bench/relay_pair.h"
#include "link/host/main_loop.h"
#include "link/paths.h"
#include "link/relay/quic_transport.h"
#include "platform/graphics.h"
#include "platform/sim/display_world.h"
#include "proto/media.h"
#include "src/host/media_clock.h"
#include "src/host/session.h"
#include "src/host/session_loop.h"
#include "src/host/test_controller.h"
#include "tools/relay/server.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
using bench::IoThread;
using Steady = std::chrono::steady_clock;

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr auto kWarmUp = std::chrono::seconds(2);

// The pipeline's encoder with each encode call timed.
class TimedEncoder final : public host::encoder::VideoEncoder {
 public:
  TimedEncoder(std::unique_ptr<host::encoder::VideoEncoder> inner, std::mutex& mutex, std::vector<double>& times)
      : inner_(std::move(inner)), mutex_(mutex), times_(times) {}
  const host::encoder::EncoderInfo& info() const override { return inner_->info(); }
  void set_bitrate(std::uint32_t kbps) override { inner_->set_bitrate(kbps); }
  std::uint8_t ltr_slots() const override { return inner_->ltr_slots(); }
  void set_ltr_action(host::encoder::LtrAction action) override { inner_->set_ltr_action(action); }
  host::encoder::EncodeResult encode_memory(std::span<const std::uint8_t> bgra, bool keyframe) override {
    const auto began = Steady::now();
    auto r = inner_->encode_memory(bgra, keyframe);
    record(began);
    return r;
  }
  bool takes_textures() const override { return inner_->takes_textures(); }
  host::encoder::EncodeResult encode_texture(const host::capture::CapturedFrame& frame, bool keyframe) override {
    const auto began = Steady::now();
    auto r = inner_->encode_texture(frame, keyframe);
    record(began);
    return r;
  }

 private:
  void record(Steady::time_point began) {
    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - began).count();
    std::lock_guard lock(mutex_);
    times_.push_back(ms);
  }
  std::unique_ptr<host::encoder::VideoEncoder> inner_;
  std::mutex& mutex_;
  std::vector<double>& times_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

struct Figures {
  std::size_t frames = 0;
  double seconds = 0;
  std::vector<double> delays_ms;
};

int run(int seconds) {
  keep_heap_top();  // as the program's main does
  host::media_clock_epoch();
  platform::sim::SimDisplayWorld world;
  platform::gfx::testing::ScopedGraphics scope(world);
  world.add_adapter(u"gpu");
  world.add_output(0, {.name = u"\\\\.\\DISPLAY1", .desktop = {0, 0, kW, kH}, .primary = true});
  // New images come in real time: an idle acquisition waits for its timeout.
  world.set_real_waits(true);

  std::mutex encode_mutex;
  std::vector<double> encode_ms;
  Clock& clock = Clock::system();
  IoThread io;

  host::HostPartsOptions options;
  options.pipelines.hardware = [](auto&&...) -> Result<std::unique_ptr<host::encoder::VideoEncoder>> {
    return fail("no hardware");
  };
  options.pipelines.available_codecs = [] { return std::vector<proto::Codec>{proto::Codec::H264}; };
  options.pipelines.software = [&, software = options.pipelines.software](std::uint32_t w, std::uint32_t h,
                                                                          std::uint8_t fps, std::uint32_t kbps)
      -> Result<std::unique_ptr<host::encoder::VideoEncoder>> {
    auto made = software(w, h, fps, kbps);
    if (!made) return std::unexpected(std::move(made.error()));
    return std::make_unique<TimedEncoder>(std::move(*made), encode_mutex, encode_ms);
  };

  // The relay, the host's link and its session tasks, all on the I/O thread.
  std::unique_ptr<tools::relay::TestRelay> relay;
  link::host::HostStatusCell status{link::host::HostStatus{}};
  const auto identity = link::secure::generate_static_keypair();
  const auto controller_key = link::secure::generate_static_keypair();
  std::shared_ptr<link::host::PairingState> pairing;
  link::host::LinkHostContext context;
  link::host::RegistrationRecord record;
  link::host::HostCommandChannel commands{io.executor(), link::host::kHostCommandDepth};
  std::atomic<std::uint32_t> host_code{0};
  std::shared_ptr<const link::relay::RelaySettings> settings;
  std::future<Result<void>> host_loop;
  io.call([&] {
    relay = bench::must(tools::relay::TestRelay::start(io.executor(), {}, clock), "start the test relay");
    settings = relay->client_settings(true, "Bench");
    pairing = link::host::PairingState::create(link::host::PairingFields{"112233", {}, false}, nullptr, clock);
    (void)pairing->take_attempt(false)->complete(link::secure::public_key_of(controller_key), "bench");
    auto gate = std::make_shared<link::host::HostGate>(identity, pairing, link::host::GateRules{});
    context.status = &status;
    context.pairing = pairing;
    context.clock = &clock;
    context.connect_env.clock = &clock;
    context.connect_env.quic = link::relay::quic_relay_connector(clock);
    context.store_state = [&](proto::RelaySecret, std::uint32_t code, bool) -> asio::awaitable<void> {
      host_code = code;
      co_return;
    };
    context.forget_code = []() -> asio::awaitable<void> { co_return; };
    host::SessionEnv env;
    env.gate = gate;
    env.status = &status;
    env.clock = &clock;
    env.loop = host::make_session_loop(host::default_session_loop_env(status, clock, options));
    env.audit = [](const host::SessionAuditRecord&) {};
    context.run_session = [env](link::host::SessionStart s) { return host::run_host_session(std::move(s), env); };
    host_loop = io.start(link::host::run_link_host(settings, record, context, commands, true));
  });
  while (host_code == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  host::testing::TestController controller(io.executor(), settings, context.connect_env, clock, controller_key);
  Figures figures;
  std::atomic<bool> measured{false};
  std::atomic<std::size_t> received{0};
  // Named: the coroutine reads its captures through the lambda, which must outlive it.
  auto measure = [&]() -> asio::awaitable<void> {
    host::testing::TestControllerOptions o{.host_key = link::secure::public_key_of(identity)};
    o.intro.settings = {.fps = 60, .bitrate_kbps = 20000, .codec = proto::Codec::H264};
    o.intro.view = {proto::StreamView{.display = 0, .max_short = 0}};
    auto outcome = bench::must(co_await controller.connect(host_code, std::move(o)), "connect the controller");
    // The host's messages are read and dropped so that its lane never fills.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](std::unique_ptr<link::Merge> m) -> asio::awaitable<void> {
          for (;;) {
            auto out = co_await m->next_frame();
            if (std::holds_alternative<link::MergeEnd>(out) || std::holds_alternative<Error>(out)) co_return;
          }
        }(controller.host_messages(outcome)),
        asio::detached);
    auto video = controller.video(outcome, 0);
    link::MediaPaths paths(controller.conn());
    link::ControlDatagramSealer sealer(std::move(outcome.keys.control_datagram.seal), controller.session_id());
    const auto began = Steady::now();
    std::optional<Steady::time_point> from;
    for (;;) {
      auto out = co_await video->next_frame();
      auto* f = std::get_if<link::MergedFrame>(&out);
      if (f == nullptr) {
        if (std::holds_alternative<link::MergeEnd>(out) || std::holds_alternative<Error>(out)) break;
        continue;
      }
      const auto now = Steady::now();
      ++received;
      const auto header = proto::MediaHeader::parse(f->plaintext);
      if (!header) break;
      const std::uint64_t received_us = host::media_time_micros(clock.now());
      link::send_controller_datagram(paths, sealer, proto::controller_datagram::Ack{header->seq, f->time_us, 0});
      if (now - began < kWarmUp) continue;
      if (!from) {
        from = now;
        std::lock_guard lock(encode_mutex);
        encode_ms.clear();
        continue;
      }
      ++figures.frames;
      figures.delays_ms.push_back((static_cast<double>(received_us) - static_cast<double>(header->capture_us)) / 1000.0);
      figures.seconds = std::chrono::duration<double>(now - *from).count();
      if (figures.seconds >= seconds) break;
    }
    measured = true;
  };
  auto measuring = io.start(measure());
  const auto give_up = Steady::now() + std::chrono::seconds(seconds + 60);
  while (!measured && Steady::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::size_t encodes = 0;
    {
      std::lock_guard lock(encode_mutex);
      encodes = encode_ms.size();
    }
    std::fprintf(stderr, "received %zu frames, %zu encodes\n", received.load(), encodes);
  }

  double encode_median = 0;
  std::size_t encodes = 0;
  {
    std::lock_guard lock(encode_mutex);
    encode_median = median(encode_ms);
    encodes = encode_ms.size();
  }
  const double delay_median = median(figures.delays_ms);
  const double fps = figures.seconds > 0 ? static_cast<double>(figures.frames) / figures.seconds : 0;
  std::printf("host session 1080p60 over QUIC (test relay, loopback, one process)\n");
  std::printf("  frames received        %zu in %.2f s\n", figures.frames, figures.seconds);
  std::printf("  sustained frame rate   %.2f fps (target >= 59)\n", fps);
  std::printf("  median capture->receipt %.2f ms\n", delay_median);
  std::printf("  median encode          %.2f ms (%zu encodes)\n", encode_median, encodes);
  std::printf("  delay beyond encoding  %.2f ms (target <= 3)\n", delay_median - encode_median);
  std::fflush(stdout);
  // The session ends (its pipelines with it) before the world goes.
  io.call([&] { commands.try_send(link::host::HostCommand::NewCode); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  io.call([&] { relay->stop(); });
  host_loop.wait_for(std::chrono::seconds(10));
  // The relay goes only once its tasks have ended, and on its own thread.
  io.run(relay->join());
  io.call([&] { relay.reset(); });

  return measured ? 0 : 1;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  int seconds = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::max(1, std::atoi(argv[i] + 10));
  }
  return corvane::run(seconds);
}
