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
// The breakdown: each received frame is matched to its encode call (by its
// last bytes), which splits its delay into capture to the encoder (capture,
// read-back, hand-over to the encoding thread), the encoder's call, and the
// encoder to receipt (packet, hand-over to the I/O thread, sealing, QUIC,
// the relay hop and the controller's reading); medians and 95th percentiles
// of each. Then every thread's share of the time running and waiting for a
// processor: on a busy machine, the I/O thread's (relay, host link and
// controller in one) or the encoding thread's waiting tells a loaded figure
// from a regression.
//
//   corvane_bench_host_session [--seconds=N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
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

// The last bytes of an encoded frame, which end its packet too.
std::uint64_t tail_key(std::span<const std::uint8_t> bytes) {
  const std::size_t n = std::min<std::size_t>(bytes.size(), 64);
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = bytes.size() - n; i < bytes.size(); ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  return h;
}

// When an encode call began and ended, on the media clock (microseconds).
struct EncodeSpan {
  std::uint64_t began_us = 0;
  std::uint64_t ended_us = 0;
};

// The pipeline's encoder with each encode call timed.
class TimedEncoder final : public host::encoder::VideoEncoder {
 public:
  TimedEncoder(std::unique_ptr<host::encoder::VideoEncoder> inner, std::mutex& mutex, std::vector<double>& times,
               std::map<std::uint64_t, EncodeSpan>& spans)
      : inner_(std::move(inner)), mutex_(mutex), times_(times), spans_(spans) {}
  const host::encoder::EncoderInfo& info() const override { return inner_->info(); }
  void set_bitrate(std::uint32_t kbps) override { inner_->set_bitrate(kbps); }
  std::uint8_t ltr_slots() const override { return inner_->ltr_slots(); }
  void set_ltr_action(host::encoder::LtrAction action) override { inner_->set_ltr_action(action); }
  host::encoder::EncodeResult encode_memory(std::span<const std::uint8_t> bgra, bool keyframe) override {
    const auto began = Steady::now();
    const auto began_us = host::media_time_micros(Clock::system().now());
    auto r = inner_->encode_memory(bgra, keyframe);
    record(began, began_us, r);
    return r;
  }
  bool takes_textures() const override { return inner_->takes_textures(); }
  host::encoder::EncodeResult encode_texture(const host::capture::CapturedFrame& frame, bool keyframe) override {
    const auto began = Steady::now();
    const auto began_us = host::media_time_micros(Clock::system().now());
    auto r = inner_->encode_texture(frame, keyframe);
    record(began, began_us, r);
    return r;
  }

 private:
  void record(Steady::time_point began, std::uint64_t began_us, const host::encoder::EncodeResult& r) {
    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - began).count();
    const auto ended_us = host::media_time_micros(Clock::system().now());
    std::lock_guard lock(mutex_);
    times_.push_back(ms);
    if (r && *r) spans_[tail_key((*r)->data)] = {began_us, ended_us};
  }
  std::unique_ptr<host::encoder::VideoEncoder> inner_;
  std::mutex& mutex_;
  std::vector<double>& times_;
  std::map<std::uint64_t, EncodeSpan>& spans_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  const auto at = v.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return *at;
}
double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

struct Figures {
  std::size_t frames = 0;
  double seconds = 0;
  std::vector<double> delays_ms;
  // Of the frames matched to their encode call: capture to the encoder,
  // the call, and the encoder to receipt.
  std::vector<double> to_encoder_ms, encode_ms, after_encoder_ms;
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
  std::map<std::uint64_t, EncodeSpan> encode_spans;
  Clock& clock = Clock::system();
  IoThread io("io");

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
    return std::make_unique<TimedEncoder>(std::move(*made), encode_mutex, encode_ms, encode_spans);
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
  std::map<int, bench::TaskTimes> threads_from;
  std::map<int, bench::TaskTimes> threads_to;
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
        threads_from = bench::thread_times();
        std::lock_guard lock(encode_mutex);
        encode_ms.clear();
        continue;
      }
      ++figures.frames;
      figures.delays_ms.push_back((static_cast<double>(received_us) - static_cast<double>(header->capture_us)) / 1000.0);
      {
        std::lock_guard lock(encode_mutex);
        if (auto span = encode_spans.find(tail_key(f->plaintext)); span != encode_spans.end()) {
          const auto ms = [](std::uint64_t a, std::uint64_t b) {
            return (static_cast<double>(b) - static_cast<double>(a)) / 1000.0;
          };
          figures.to_encoder_ms.push_back(ms(header->capture_us, span->second.began_us));
          figures.encode_ms.push_back(ms(span->second.began_us, span->second.ended_us));
          figures.after_encoder_ms.push_back(ms(span->second.ended_us, received_us));
          encode_spans.erase(span);
        }
      }
      figures.seconds = std::chrono::duration<double>(now - *from).count();
      if (figures.seconds >= seconds) break;
    }
    threads_to = bench::thread_times();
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
  std::printf("\n  where the delay went, %zu frames matched to their encode call (median / 95th percentile, ms):\n",
              figures.encode_ms.size());
  const auto stage = [](const char* name, const std::vector<double>& v) {
    std::printf("    %-58s %6.2f / %6.2f\n", name, median(v), percentile(v, 0.95));
  };
  stage("capture to the encoder (capture, read-back, hand-over)", figures.to_encoder_ms);
  stage("the encoder's call (conversion and encoding)", figures.encode_ms);
  stage("encoder to receipt (hand-over, sealing, QUIC, relay hop)", figures.after_encoder_ms);
  std::printf("\n  threads over the measured time (the I/O thread runs the relay, the host link and the controller):\n");
  for (const auto& line : bench::thread_lines(threads_from, threads_to, figures.seconds)) std::printf("%s\n", line.c_str());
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
