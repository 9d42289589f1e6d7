// A controller session's video path end to end on loopback through the test
// relay over QUIC: a scripted host (the host's own registration, handshake
// and lane code) sends 64 KiB video frames, each sealed on a stream of its
// own, into an established controller session, timed until the session's
// console sink has every frame (opened, ordered and checked). In the same
// run the same sealed frames go through a bare relay pair, each stream read
// to its end without opening. Both senders keep at most 48 frames ahead of
// what their receiver has taken. The summary prints both throughputs and the
// session's share of the bare one.
//
//   corvane_bench_session_video [--benchmark_filter=...] [--frames=N]
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/relay_pair.h"
#include "link/controller/connect.h"
#include "link/controller/link.h"
#include "link/secure/fake_host_gate.h"
#include "link/secure/host_handshake.h"
#include "link/secure/seal.h"
#include "proto/media.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace ctl = link::controller;
using link::Bytes;
using bench::figures;
using bench::IoThread;
using bench::kFramePayload;
using bench::must;
using bench::SteadyClock;

std::size_t g_video_frames = 2000;
constexpr std::uint32_t kCode = 246810;

// Video frame `seq` of stream 0 as a frame ready to seal: the length
// placeholder, the media header, 64 KiB of payload. The first is a
// keyframe, the rest depend on the one before (so each must arrive).
Bytes video_frame(std::uint32_t seq) {
  proto::MediaHeader h;
  h.kind = proto::MediaKind::Video;
  h.flags = seq == 0 ? proto::kVideoKeyframe : 0;
  h.seq = seq;
  Bytes frame(4, 0);
  const auto header = h.to_bytes();
  frame.insert(frame.end(), header.begin(), header.end());
  const Bytes payload = bench::pattern(kFramePayload);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// Frames a sender may have in flight: the host's flow control keeps a
// receiver below its limit of live video lanes (64), beyond which lanes are
// stopped and their frames lost.
constexpr std::size_t kWindow = 48;

// Each frame sealed with `key` on a Video(0) lane of its own; with `taken`,
// at most kWindow frames ahead of the frames the receiver has taken.
asio::awaitable<Result<void>> send_sealed_frames(link::ConnPtr conn, std::uint64_t session_id,
                                                 link::secure::SealKey& key, std::size_t frames,
                                                 const std::atomic<std::size_t>* taken = nullptr) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (std::uint32_t seq = 0; seq < frames; ++seq) {
    while (taken && seq >= taken->load() + kWindow) {
      pause.expires_after(std::chrono::microseconds(50));
      co_await pause.async_wait(asio::use_awaitable);
    }
    Bytes frame = video_frame(seq);
    if (auto s = link::secure::seal_frame(key, frame); !s) co_return fail(s.error());
    auto lane = co_await link::open_session_lane(*conn, Clock::system(), session_id, link::LaneKind::video(0));
    if (!lane) co_return fail(lane.error());
    if (auto w = co_await (*lane)->write_chunk(std::move(frame)); !w) co_return fail(w.error().to_error());
    if (auto f = (*lane)->finish(); !f) co_return fail(f.error().to_error());
  }
  co_return Result<void>{};
}

// The relay, a scripted host registered under kCode and a controller client
// with one session to it, each on its own thread.
class SessionRig {
 public:
  SessionRig() {
    relay_thread_.call([&] {
      relay_ = must(tools::relay::TestRelay::start(relay_thread_.executor(), {}, Clock::system()),
                    "can't start the test relay");
    });
    host_ = must(host_thread_.run(link::relay::connect_relay_server(
                     link::relay::Role::Host, relay_->client_settings(true, "PC"), link::make_cert_mismatch_flag(),
                     proto::ClientMsg{bench::cm::Register{proto::SavedCode{kCode, proto::RelaySecret{}}, true, false}})),
                 "the host can't reach the relay");
    (void)must(host_thread_.run(bench::next_server_msg(*host_.control_recv)), "no registration");
    host_thread_.call([&] {
      std::tie(registry_, acceptor_) = link::spawn_lane_acceptor(host_thread_.executor(), host_.conn, Clock::system());
    });
    controller_thread_.call([&] {
      client_ = std::make_shared<ctl::ControllerClient>(controller_thread_.executor(),
                                                        relay_->client_settings(true, "console"),
                                                        link::secure::generate_static_keypair(), nullptr);
      handle_ = std::make_unique<ctl::ControllerClientHandle>(client_, [](const ctl::ServerState&) {});
    });
    for (int i = 0; i < 500 && !client_->server_link(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!client_->server_link()) throw std::runtime_error("the controller didn't reach the relay");

    auto hosting = host_thread_.start(serve_one());
    ctl::ConnectOptions options;
    options.pairing = gate_->state->pairing_code;
    ctl::ConsoleSink sink;
    // Frames the receiver gave up on never come: the last frame ends the run.
    sink.media = [this](Bytes packet) {
      bytes_ += packet.size();
      ++frames_;
      const auto header = proto::MediaHeader::parse(packet);
      if (header && header->seq + 1 == g_video_frames) all_in_.set_value(SteadyClock::now());
      return true;
    };
    auto reply = controller_thread_.run(ctl::connect_controller_session(client_, std::to_string(kCode), options, sink));
    if (!reply) throw std::runtime_error("no session: " + reply.error().sentence());
    if (auto hosted = hosting.get(); !hosted) throw std::runtime_error(hosted.error().chain());
  }

  ~SessionRig() {
    controller_thread_.call([&] {
      handle_.reset();
      client_.reset();
    });
    host_thread_.call([&] {
      host_session_.reset();
      lanes_.reset();
      acceptor_.reset();
      if (host_.conn) host_.conn->close(0, "");
      host_ = {};
    });
    relay_thread_.call([&] { relay_->stop(); });
    // The relay goes once its tasks have unwound.
    relay_thread_.run(relay_->join());
    relay_thread_.call([&] { relay_.reset(); });
  }

  // Sends every frame; answers the bytes the console got and when the last came.
  std::pair<std::size_t, SteadyClock::time_point> run_frames() {
    auto done = all_in_.get_future();
    auto sent = host_thread_.start(
        send_sealed_frames(host_.conn, session_id_, host_session_->keys.video[0].seal, g_video_frames, &frames_));
    if (auto s = sent.get(); !s) throw std::runtime_error(s.error().chain());
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      throw std::runtime_error(fmt::format("the console got {} of {} frames", frames_.load(), g_video_frames));
    }
    return {bytes_.load(), done.get()};
  }
  std::size_t frames_delivered() const { return frames_.load(); }

 private:
  // Answers the next Incoming with the host's handshake; keeps its outcome.
  asio::awaitable<Result<void>> serve_one() {
    auto m = co_await bench::next_server_msg(*host_.control_recv);
    if (!m) co_return fail(m.error());
    auto* in = std::get_if<bench::sm::Incoming>(&*m);
    if (!in) co_return fail("not an Incoming");
    session_id_ = in->session_id;
    lanes_ = std::make_unique<link::LaneSet>(host_thread_.executor(), registry_, in->session_id);
    link::secure::HostHandshakeRequest request{in->init, *host_.conn, *lanes_, *gate_, kCode, Clock::system()};
    auto outcome = co_await link::secure::host_handshake(std::move(request));
    if (!outcome) co_return fail(outcome.error());
    host_session_.emplace(std::move(*outcome));
    co_return Result<void>{};
  }

  IoThread relay_thread_;
  IoThread host_thread_;
  IoThread controller_thread_;
  std::unique_ptr<tools::relay::TestRelay> relay_;
  link::relay::ConnectedRelay host_;
  std::shared_ptr<link::LaneRegistry> registry_;
  std::unique_ptr<link::AcceptorHandle> acceptor_;
  std::unique_ptr<link::LaneSet> lanes_;
  std::shared_ptr<link::secure::FakeHostGate> gate_ = std::make_shared<link::secure::FakeHostGate>();
  std::optional<link::secure::HostHandshakeOutcome> host_session_;
  std::uint64_t session_id_ = 0;
  std::shared_ptr<ctl::ControllerClient> client_;
  std::unique_ptr<ctl::ControllerClientHandle> handle_;
  std::atomic<std::size_t> frames_{0};
  std::atomic<std::size_t> bytes_{0};
  std::promise<SteadyClock::time_point> all_in_;
};

void record(benchmark::State& state, const std::string& name, std::size_t bytes, double secs) {
  state.SetIterationTime(secs);
  state.counters["frames/s"] = static_cast<double>(g_video_frames) / secs;
  state.counters["MB/s"] = static_cast<double>(bytes) / secs / 1e6;
  figures()[name] = static_cast<double>(bytes) / secs;
}

void session_run(benchmark::State& state) {
  for (auto _ : state) {
    try {
      SessionRig rig;
      const auto start = SteadyClock::now();
      auto [bytes, end] = rig.run_frames();
      record(state, "controller session", bytes, std::chrono::duration<double>(end - start).count());
      state.counters["delivered"] = static_cast<double>(rig.frames_delivered());
      figures()["delivered"] = static_cast<double>(rig.frames_delivered());
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}

void bare_run(benchmark::State& state) {
  for (auto _ : state) {
    try {
      bench::RelayPair pair(true);
      link::secure::SealKey key(link::secure::AeadKey{});
      std::atomic<std::size_t> read{0};
      auto receiving = pair.controller_thread().start(bench::receive_video(pair.controller(), g_video_frames, &read));
      const auto start = SteadyClock::now();
      auto sending =
          pair.host_thread().start(send_sealed_frames(pair.host_conn(), pair.session_id(), key, g_video_frames, &read));
      if (auto s = sending.get(); !s) throw std::runtime_error(s.error().chain());
      auto [bytes, end] = must(receiving.get(), "the controller didn't get every frame");
      record(state, "bare relay streams", bytes, std::chrono::duration<double>(end - start).count());
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}

void print_video_summary() {
  auto& f = figures();
  std::printf("\nSummary (loopback, QUIC relay, %zu frames of %zu KiB, one stream each)\n", g_video_frames,
              kFramePayload >> 10);
  for (const char* name : {"bare relay streams", "controller session"}) {
    if (f.contains(name)) std::printf("  %-22s %10.1f MB/s\n", name, f[name] / 1e6);
  }
  if (f.contains("delivered")) std::printf("  %-22s %10.0f of %zu\n", "frames delivered", f["delivered"], g_video_frames);
  if (f.contains("bare relay streams") && f.contains("controller session")) {
    const double ratio = f["controller session"] / f["bare relay streams"];
    std::printf("  %-22s %10.1f %%  (target >= 80 %%: %s)\n", "session / bare", 100 * ratio,
                ratio >= 0.80 ? "met" : "MISSED");
  }
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  using namespace corvane;
  if (!bench::start_benchmarks(argc, argv, bench::frames_flag(g_video_frames))) return 1;
  bench::register_timed("quic_bare_relay_streams", [](benchmark::State& s) { bare_run(s); });
  bench::register_timed("quic_controller_session_video", [](benchmark::State& s) { session_run(s); });
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_video_summary();
  return 0;
}
