// The host's media writer on loopback through the test relay over QUIC:
// 64 KiB video frames, each sealed and written on a stream of its own (the
// way the media writer sends video), beside one long stream that carries the
// same sealed frames back to back. The controller side reads every stream to
// its end. Each figure is one timed run with a fresh relay and fresh
// connections; set-up is not timed. The summary prints both throughputs and
// the per-frame streams' share of the long stream's.
//
//   corvane_bench_media [--benchmark_filter=...] [--frames=N]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "bench/relay_pair.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/log.h"
#include "link/host/media_writer.h"
#include "link/lanes.h"
#include "link/secure/seal.h"
#include "proto/media.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::awaitable;
using bench::figures;
using bench::kFramePayload;
using bench::must;
using bench::receive_video;
using bench::RelayPair;
using link::Bytes;
using SteadyClock = std::chrono::steady_clock;

// The --frames flag can change this in main before a run reads it. Every sender, the receiver's
// stream count and the frames/s figures use the same value.
std::size_t g_media_frames = 3000;

// Bytes count up from 0x40 (0x40, 0x41, ...). Every SealKey in this benchmark is built from it.
const link::secure::AeadKey kVideoKey = [] {
  link::secure::AeadKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x40 + i);
  return k;
}();

// A queued video packet with a 64 KiB payload.
link::host::MediaPacket video_packet(std::uint32_t seq) {
  proto::MediaHeader h;
  h.kind = proto::MediaKind::Video;
  h.seq = seq;
  // Four zero bytes come first, then the header, then the payload, so header byte n sits at packet
  // byte 4 + n. The senders that number their frames rely on this: they patch seq at bytes 8 to
  // 11, which are header bytes 4 to 7.
  link::host::MediaPacket p(4, 0);
  auto header = h.to_bytes();
  p.insert(p.end(), header.begin(), header.end());
  const Bytes payload = bench::pattern(kFramePayload);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// ---------------------------------------------------------------- controller side

// ---------------------------------------------------------------- host side

// The media writer with video stream 0 fed `frames` packets.
awaitable<Result<void>> send_frames_per_stream(link::ConnPtr conn, std::uint64_t session_id, std::size_t frames) {
  using namespace link::host;
  auto ex = co_await asio::this_coro::executor;
  Clock& clock = Clock::system();
  auto paths = std::make_shared<link::MediaPaths>(conn);
  auto [queue, drain] = link::SessionSendQueue::create(ex);
  auto control = co_await link::open_session_lane(*conn, clock, session_id, link::LaneKind::control());
  auto bulk = co_await link::open_session_lane(*conn, clock, session_id, link::LaneKind::bulk());
  if (!control || !bulk) co_return fail("can't open the session lanes");
  std::array<std::shared_ptr<MediaPacketChannel>, 4> video;
  // All four channels exist because the writer's inputs take four, but only video[0] gets packets.
  for (auto& v : video) v = std::make_shared<MediaPacketChannel>(ex, kVideoPacketDepth);
  auto audio = std::make_shared<MediaPacketChannel>(ex, kAudioPacketDepth);
  auto history = std::make_shared<SentFrameHistory>();
  MediaWriterInputs in{.session_id = session_id,
                       .lanes = SendQueueLanes(drain),
                       .control_key = link::secure::SealKey(kVideoKey),
                       .bulk_key = link::secure::SealKey(kVideoKey),
                       .control_lane = std::move(*control),
                       .bulk_lane = std::move(*bulk),
                       .video = {VideoWriterInput{video[0], link::secure::SealKey(kVideoKey), history},
                                 VideoWriterInput{video[1], link::secure::SealKey(kVideoKey), history},
                                 VideoWriterInput{video[2], link::secure::SealKey(kVideoKey), history},
                                 VideoWriterInput{video[3], link::secure::SealKey(kVideoKey), history}},
                       .audio = audio,
                       .audio_key = link::secure::SealKey(kVideoKey),
                       .paths = paths,
                       .clock = &clock};
  // Everything comes in by value, so the coroutine's own frame keeps the channels and the send
  // queue alive while it is suspended.
  auto produce = [](std::array<std::shared_ptr<MediaPacketChannel>, 4> video,
                    std::shared_ptr<MediaPacketChannel> audio, std::optional<link::SessionSendQueue> /*held until the frames are in*/,
                    std::size_t frames) -> awaitable<void> {
    const auto packet = video_packet(0);
    for (std::uint32_t seq = 0; seq < frames; ++seq) {
      // send() consumes its packet, so each frame starts from a fresh copy of the template. That
      // copy falls inside the timed span.
      auto p = packet;
      // Little-endian: seq 258 (0x0102) is written as 02 01 00 00.
      for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
      if (!co_await video[0]->send(std::move(p))) co_return;
    }
    // The closes mark the end of input on every channel, the unfed ones included. The && below
    // waits for the writer as well as for this producer.
    for (auto& v : video) v->close();
    audio->close();
  };
  // Calling a coroutine that returns an awaitable runs none of it yet; both start when the && is
  // awaited.
  auto producing = produce(video, audio, std::move(queue), frames);
  auto writing = run_media_writer(std::move(in));
  // The producer yields nothing, so the combined result is the writer's alone. An exception on one
  // side cancels the other; an error Result is an ordinary return and doesn't.
  auto written = co_await (std::move(producing) && std::move(writing));
  co_return written;
}

// The same sealed frames back to back on one Video(0) lane.
awaitable<Result<void>> send_one_long_stream(link::ConnPtr conn, std::uint64_t session_id, std::size_t frames) {
  // Opened once, outside the loop, so the cost of opening a stream is paid a single time however
  // many frames follow.
  auto lane = co_await link::open_session_lane(*conn, Clock::system(), session_id, link::LaneKind::video(0));
  if (!lane) co_return fail(lane.error());
  link::secure::SealKey key(kVideoKey);
  const auto packet = video_packet(0);
  for (std::uint32_t seq = 0; seq < frames; ++seq) {
    Bytes frame;
    // Reserved before the copy: the assignment reuses this buffer, which leaves kSealOverhead
    // bytes spare for the sealing to grow into without another allocation.
    frame.reserve(packet.size() + link::secure::kSealOverhead);
    frame = packet;
    for (int i = 0; i < 4; ++i) frame[8 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
    // Sealing works in place, so seq has to be patched before this step.
    if (auto s = link::secure::seal_frame(key, frame); !s) co_return fail(s.error());
    if (auto w = co_await (*lane)->write_chunk(std::move(frame)); !w) co_return fail(w.error().to_error());
  }
  // The controller reads a stream to its end, so its read completes only after this.
  if (auto f = (*lane)->finish(); !f) co_return fail(f.error().to_error());
  co_return Result<void>{};
}

// The same frames, unsealed, each on a lane of its own written straight on
// the connection: what the transport alone gives one stream per frame.
awaitable<Result<void>> send_raw_streams(link::ConnPtr conn, std::uint64_t session_id, std::size_t frames) {
  // Sent as built each time, so every frame here carries seq 0.
  const auto packet = video_packet(0);
  for (std::uint32_t seq = 0; seq < frames; ++seq) {
    auto lane = co_await link::open_session_lane(*conn, Clock::system(), session_id, link::LaneKind::video(0));
    if (!lane) co_return fail(lane.error());
    if (auto w = co_await (*lane)->write_chunk(packet); !w) co_return fail(w.error().to_error());
    if (auto f = (*lane)->finish(); !f) co_return fail(f.error().to_error());
  }
  co_return Result<void>{};
}

// `name` does two jobs: it picks the raw sender and it is the key the summary looks figures up by.
// `per_frame` sets how many streams the receiver expects.
void media_run(benchmark::State& state, bool per_frame, const std::string& name) {
  for (auto _ : state) {
    try {
      RelayPair pair(true);
      const std::size_t streams = per_frame ? g_media_frames : 1;
      // The receiver starts before the clock is read, so launching it isn't timed.
      auto receiving = pair.controller_thread().start(receive_video(pair.controller(), streams));
      const auto start = SteadyClock::now();
      // The raw case is tested first because it also passes per_frame = true and would otherwise
      // get the media writer.
      auto sending = name == "raw stream per frame"
                         ? pair.host_thread().start(send_raw_streams(pair.host_conn(), pair.session_id(), g_media_frames))
                     : per_frame
                         ? pair.host_thread().start(send_frames_per_stream(pair.host_conn(), pair.session_id(), g_media_frames))
                         : pair.host_thread().start(send_one_long_stream(pair.host_conn(), pair.session_id(), g_media_frames));
      // The sender is checked first, so its own error is reported instead of waiting on a receiver
      // whose frames may never come.
      if (auto s = sending.get(); !s) throw std::runtime_error(s.error().chain());
      auto r = must(receiving.get(), "the controller didn't get every frame");
      // The end time comes from the receiver with the byte count, so the delay in waking this
      // thread isn't included. 3000 frames in 0.5 s give 6000 frames/s.
      const double secs = std::chrono::duration<double>(r.second - start).count();
      state.SetIterationTime(secs);
      state.counters["frames/s"] = static_cast<double>(g_media_frames) / secs;
      state.counters["MB/s"] = static_cast<double>(r.first) / secs / 1e6;
      // Kept in bytes per second; the summary divides by 1e6. A later iteration overwrites an
      // earlier one.
      figures()[name] = static_cast<double>(r.first) / secs;
      figures()[name + " frames/s"] = static_cast<double>(g_media_frames) / secs;
    } catch (const std::exception& e) {
      // SkipWithError doesn't leave the loop by itself, hence the return. A run that fails stores
      // no figures.
      state.SkipWithError(e.what());
      return;
    }
  }
}

void print_media_summary() {
  auto& f = figures();
  std::printf("\nSummary (loopback, QUIC relay, %zu frames of %zu KiB)\n", g_media_frames, kFramePayload >> 10);
  // The raw streams aren't listed here; their numbers show only in the benchmark's own output.
  for (const char* name : {"one stream per frame", "one long stream"}) {
    // A benchmark that was filtered out or failed has no entry, and indexing the map would add a
    // zero one.
    if (f.contains(name)) {
      std::printf("  %-24s %10.1f MB/s %10.0f frames/s\n", name, f[name] / 1e6, f[std::string(name) + " frames/s"]);
    }
  }
  if (f.contains("one stream per frame") && f.contains("one long stream")) {
    // 350 MB/s against 500 MB/s gives 0.70 and prints "met"; 349 gives 0.698 and prints "MISSED".
    // A miss is only printed and leaves the exit code at 0.
    const double ratio = f["one stream per frame"] / f["one long stream"];
    const double fps = f["one stream per frame frames/s"];
    std::printf("  %-24s %10.1f %%  (target >= 70 %%: %s)\n", "per frame / long", 100 * ratio,
                ratio >= 0.70 ? "met" : "MISSED");
    std::printf("  %-24s %10.0f    (target >= 1000: %s)\n", "frames/s per frame", fps, fps >= 1000 ? "met" : "MISSED");
  }
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  using namespace corvane;
  // Comes before the registrations and runs, so the frame count is settled by then.
  if (!bench::start_benchmarks(argc, argv, bench::frames_flag(g_media_frames))) return 1;
  // The last argument must match the summary's strings exactly, or its row is left out.
  bench::register_timed("quic_long_stream", [](benchmark::State& s) { media_run(s, false, "one long stream"); });
  bench::register_timed("quic_stream_per_frame",
                        [](benchmark::State& s) { media_run(s, true, "one stream per frame"); });
  // This exact name is what makes media_run choose the raw sender.
  bench::register_timed("quic_raw_stream_per_frame",
                        [](benchmark::State& s) { media_run(s, true, "raw stream per frame"); });
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Has to follow the runs, which fill in the figures it prints.
  print_media_summary();
  return 0;
}
