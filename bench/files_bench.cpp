// File transfer through the test relay over QUIC, each beside one bare relay
// stream carrying the same bytes in the same run:
//
// - a download through the remote file manager: the host's `FsManager`
//   reading a real file one 256 KiB chunk per acknowledgement, its answers
//   queued on the session's send queue and written by the session's own
//   bulk-lane writer (sealing included); the controller reads the sealed
//   frames, opens and decodes them and acknowledges each chunk at once on a
//   sealed lane of its own, which the host opens and decodes before it
//   serves the acknowledgement with the streams task's own
//   `serve_fs_request` (the manager on the blocking pool, the answer queued
//   and waiting for room on a full lane). The web UI's share (base64, the
//   page) is not in it. The process's heap is set up as the program's is.
// - a Fetch through the files engine: the host's files server and fetch
//   streamer serving a real copied file on a file lane, the controller's
//   engine taking the lane and opening its frames, and a reader on a thread
//   of its own reading through `RemoteClipFiles` as the clipboard code does
//   (2 MiB credit window, Credit top-ups).
//
// The file is a real file of the size asked for, in the page cache after
// the first run. Every byte that arrives is compared with what was sent.
// Figures: the rate of each path and its share of the bare stream's (target
// 70 %), and the memory a transfer holds: the process's peak resident size
// during the run above its size when the run started.
//
// The breakdown: each thread's running and waiting over the run; for the
// download, where one chunk's round goes (the host's request handling on
// the blocking pool with its answer queued, the controller's handling of
// the chunk, and what is left for the wire and the hand-overs); for the
// Fetch, how long the reader waited for bytes.
//
//   corvane_bench_files [--mib=N]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/heap.h"
#include "bench/files_pair.h"
#include "bench/relay_pair.h"
#include "link/file_tables.h"
#include "link/files/blocking.h"
#include "link/files/fetch.h"
#include "link/files/fs_manager.h"
#include "link/files/remote_clip.h"
#include "link/files/serve.h"
#include "link/files/stream.h"
#include "link/host/media_writer.h"
#include "link/host/streams.h"
#include "link/lanes.h"
#include "link/queue.h"
#include "link/secure/seal.h"
#include "proto/controller_msg.h"
#include "proto/host_msg.h"
#include "tests/support/scratch_dir.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using bench::IoThread;
using bench::RelayPair;
using bench::Usages;
using link::Bytes;
using SteadyClock = std::chrono::steady_clock;

std::size_t g_bytes = std::size_t{256} << 20;
constexpr std::size_t kBareChunk = 256 * 1024;
constexpr std::uint32_t kFrameLimit = 4 * 1024 * 1024;

double seconds_since(SteadyClock::time_point t) { return std::chrono::duration<double>(SteadyClock::now() - t).count(); }

// The process's resident size in bytes.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The peak resident size above the size at start, sampled every 2 ms.
class ResidentPeak {
 public:
  ResidentPeak() : base_(resident_bytes()), thread_([this] {
    while (!stop_) {
      const std::size_t now = resident_bytes();
      if (now > peak_) peak_ = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }) {}
  ~ResidentPeak() { stop(); }
  double held_mib() {
    stop();
    return peak_ > base_ ? static_cast<double>(peak_ - base_) / (1 << 20) : 0.0;
  }

 private:
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t base_;
  std::atomic<std::size_t> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Figure {
  double rate = 0;      // bytes per second
  double held_mib = 0;  // the transfer's peak resident memory
  std::vector<std::string> breakdown;
};

struct Run {
  Figure bare;
  Figure path;
};
std::map<std::string, Run>& file_runs() {
  static std::map<std::string, Run> r;
  return r;
}

// The test file, written once.
const fs::path& test_file() {
  // Removed with the file when the run ends.
  static const corvane::testing::ScratchDir dir("corvane-files-bench");
  static const fs::path path = [] {
    auto file = dir / "big.bin";
    std::ofstream out(file, std::ios::binary);
    const Bytes block = bench::pattern(1 << 20);
    for (std::size_t written = 0; written < g_bytes; written += block.size()) {
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(std::min(block.size(), g_bytes - written)));
    }
    return file;
  }();
  return path;
}
const Bytes& expected_bytes() {
  static const Bytes bytes = [] {
    Bytes all(g_bytes);
    std::ifstream in(test_file(), std::ios::binary);
    in.read(reinterpret_cast<char*>(all.data()), static_cast<std::streamsize>(all.size()));
    return all;
  }();
  return bytes;
}

// The bare stream of the same bytes over the same kind of relay pair.
Figure bare_stream() {
  RelayPair pair(true);
  auto chunks = bench::stream_chunks(g_bytes, kBareChunk);
  ResidentPeak memory;
  Usages usages({{"host", &pair.host_thread()}, {"relay", &pair.relay_thread()}, {"controller", &pair.controller_thread()}});
  auto receiving = pair.controller_thread().start(bench::receive_stream(pair.controller(), kBareChunk));
  const auto start = SteadyClock::now();
  auto sending = pair.host_thread().start(bench::send_stream(pair.host(), pair.session_id(), std::move(chunks)));
  bench::must(sending.get(), "the bare stream failed");
  auto got = bench::must(receiving.get(), "the bare stream failed");
  if (got.bytes != g_bytes) throw std::runtime_error("the bare stream arrived short");
  const double secs = std::chrono::duration<double>(got.end - start).count();
  Figure f{static_cast<double>(g_bytes) / secs, memory.held_mib(), usages.lines(secs, static_cast<double>(g_bytes))};
  return f;
}

// ---------------------------------------------------------------- the file manager

// Where a download's time went, in seconds summed over its chunks.
struct DownloadTimes {
  std::atomic<std::uint64_t> host_ns{0};        // request handling on the blocking pool, answers queued
  std::atomic<std::uint64_t> controller_ns{0};  // opening, decoding, comparing, acknowledging
  std::atomic<std::uint64_t> chunks{0};
};

std::uint64_t ns_since(SteadyClock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - t).count());
}

// The host's side: acknowledgements from the controller's lane, each served
// as the host's streams task serves it (run through the manager on the
// blocking pool, its answers queued, waiting for room on a full lane).
awaitable<Result<void>> serve_downloads(link::relay::RelayConn& conn, link::secure::AeadKey key,
                                        link::host::FsManagerHandle manager, link::SessionSendQueue queue,
                                        DownloadTimes& times) {
  auto in = co_await conn.accept_uni();
  if (!in) co_return fail(in.error().to_error());
  std::array<std::uint8_t, link::kLaneHeaderSize> header{};
  if (!co_await (*in)->read_exact(header)) co_return fail("no lane header");
  link::secure::OpenKey open(key, link::secure::ReplayMode::Strict);
  Bytes body;
  for (;;) {
    auto got = co_await link::read_frame(**in, body, kFrameLimit);
    if (!got) co_return fail("can't read the controller's lane");
    if (!*got) co_return Result<void>{};
    auto plain = open.open_in_place(body);
    if (!plain) co_return fail("a controller frame didn't open");
    auto msg = proto::decode_controller_msg(*plain);
    if (!msg || !msg->message) co_return fail("a controller frame didn't decode");
    auto* fsm = std::get_if<proto::controller_msg::Fs>(&*msg->message);
    if (fsm == nullptr || !fsm->request) continue;
    const auto began = SteadyClock::now();
    auto serving = link::host::serve_fs_request(manager, queue, link::files::files_blocking_pool(), Clock::system(),
                                                std::move(*fsm->request));
    const auto served = co_await std::move(serving);
    times.host_ns += ns_since(began);
    if (served == link::host::FsServed::LaneClosed) co_return fail("the bulk lane closed");
  }
}

awaitable<Result<void>> send_controller_msg(link::LaneSendStream& lane, link::secure::SealKey& seal,
                                            const proto::ControllerMsg& msg) {
  auto frame = proto::encode_controller_msg_frame(msg);
  frame.reserve(frame.size() + link::secure::kSealOverhead);
  if (auto s = link::secure::seal_frame(seal, frame); !s) co_return std::unexpected(s.error());
  if (!co_await lane.write_all(frame)) co_return fail("can't write to the host");
  co_return Result<void>{};
}

// The controller's side: DownloadStart, then an acknowledgement for every
// chunk as it arrives, until the last.
awaitable<Result<SteadyClock::time_point>> download_file(link::relay::RelayConn& conn, std::uint64_t session_id,
                                                    link::secure::AeadKey to_host, link::secure::AeadKey from_host,
                                                    std::string path, DownloadTimes& times) {
  namespace fq = proto::fs_request;
  namespace fr = proto::fs_response;
  auto out = co_await conn.open_uni();
  if (!out) co_return fail(out.error());
  // Named, here and below: GCC 12 destroys a temporary in a co_await
  // expression twice.
  const auto lane_header = link::encode_lane_header(session_id, *link::lane_code(link::LaneKind::bulk()));
  if (!co_await (*out)->write_all(lane_header)) co_return fail("can't open the controller's lane");
  link::secure::SealKey seal(to_host);
  const proto::ControllerMsg start_msg(proto::controller_msg::Fs{fq::DownloadStart{1, path, 0}});
  auto started = co_await send_controller_msg(**out, seal, start_msg);
  if (!started) co_return std::unexpected(started.error());
  auto in = co_await conn.accept_uni();
  if (!in) co_return fail(in.error().to_error());
  std::array<std::uint8_t, link::kLaneHeaderSize> header{};
  if (!co_await (*in)->read_exact(header)) co_return fail("no lane header");
  link::secure::OpenKey open(from_host, link::secure::ReplayMode::Strict);
  const Bytes& expected = expected_bytes();
  std::uint64_t received = 0;
  Bytes body;
  for (;;) {
    auto got = co_await link::read_frame(**in, body, kFrameLimit);
    if (!got || !*got) co_return fail("the host's lane ended early");
    const auto began = SteadyClock::now();
    auto plain = open.open_in_place(body);
    if (!plain) co_return fail("a host frame didn't open");
    auto msg = proto::decode_host_msg(*plain);
    if (!msg) co_return fail("a host frame didn't decode");
    auto* fsm = std::get_if<proto::host_msg::Fs>(&*msg);
    if (fsm == nullptr || !fsm->response) continue;
    if (auto* e = std::get_if<fr::Error>(&*fsm->response)) co_return fail("the download failed: {}", e->message);
    auto* chunk = std::get_if<fr::DownloadChunk>(&*fsm->response);
    if (chunk == nullptr) continue;
    if (chunk->offset != received || received + chunk->data.size() > expected.size() ||
        std::memcmp(chunk->data.data(), expected.data() + received, chunk->data.size()) != 0) {
      co_return fail("the download's bytes differ at {}", received);
    }
    received += chunk->data.size();
    times.chunks += 1;
    if (chunk->eof) {
      if (received != expected.size()) co_return fail("the download ended short at {}", received);
      times.controller_ns += ns_since(began);
      co_return SteadyClock::now();
    }
    const proto::ControllerMsg ack(proto::controller_msg::Fs{fq::DownloadAck{1, received}});
    auto acked = co_await send_controller_msg(**out, seal, ack);
    if (!acked) co_return std::unexpected(acked.error());
    times.controller_ns += ns_since(began);
  }
}

Figure file_manager_download() {
  (void)expected_bytes();
  RelayPair pair(true);
  link::secure::AeadKey to_host{};
  to_host.fill(3);
  link::secure::AeadKey from_host{};
  from_host.fill(4);
  auto fs = std::make_shared<link::files::FsManager>(link::files::FsEnvironment{std::nullopt});
  const link::host::FsManagerHandle manager(std::move(fs), true);
  DownloadTimes times;
  // The host's session send queue and its own bulk-lane writer.
  auto [created_queue, created_drain] = link::SessionSendQueue::create(pair.host_thread().executor());
  link::SessionSendQueue queue = created_queue;
  link::SendQueueDrain drain = created_drain;
  auto bulk = bench::must(pair.host_thread().run(link::open_session_lane(pair.host(), Clock::system(),
                                                                         pair.session_id(), link::LaneKind::bulk())),
                          "can't open the host's bulk lane");
  auto writer = pair.host_thread().start(link::host::write_session_frames(drain, 1, link::secure::SealKey(from_host),
                                                                          std::move(bulk), nullptr, Clock::system()));
  ResidentPeak memory;
  auto serving = pair.host_thread().start(serve_downloads(pair.host(), to_host, manager, queue, times));
  Usages usages({{"host", &pair.host_thread()}, {"relay", &pair.relay_thread()}, {"controller", &pair.controller_thread()}});
  const auto before = bench::thread_times();
  const auto start = SteadyClock::now();
  auto downloading = pair.controller_thread().start(
      download_file(pair.controller(), pair.session_id(), to_host, from_host, test_file().string(), times));
  const auto end = bench::must(downloading.get(), "the download failed");
  const double secs = std::chrono::duration<double>(end - start).count();
  Figure f{static_cast<double>(g_bytes) / secs, memory.held_mib(), usages.lines(secs, static_cast<double>(g_bytes))};
  for (auto& line : bench::thread_lines(before, bench::thread_times(), secs)) f.breakdown.push_back(line);
  const double n = static_cast<double>(times.chunks.load());
  const double round_us = secs / n * 1e6;
  const double host_us = static_cast<double>(times.host_ns.load()) / n / 1e3;
  const double controller_us = static_cast<double>(times.controller_ns.load()) / n / 1e3;
  f.breakdown.push_back(fmt::format("    one chunk's round: {:.0f} us = host request (blocking pool, answer queued) "
                                    "{:.0f} us + controller's handling {:.0f} us + wire, sealing and hand-overs {:.0f} us "
                                    "({:.0f} chunks)",
                                    round_us, host_us, controller_us, round_us - host_us - controller_us, n));
  pair.host_thread().call([&drain] { drain.close_lane(1); });
  (void)writer.get();
  pair.close_controller();
  (void)serving.get();
  return f;
}

// ---------------------------------------------------------------- the files engine

Figure engine_fetch() {
  (void)expected_bytes();
  RelayPair pair(true);
  bench::FilesPair engines(pair);
  // The host offers the file as copied; the controller hears of it.
  auto source = link::files::clip_items_from_paths({test_file()});
  const auto items = source->items();
  auto offer = link::files::remote_clip_files(engines.offer(source));

  ResidentPeak memory;
  Usages usages({{"host", &pair.host_thread()}, {"relay", &pair.relay_thread()}, {"controller", &pair.controller_thread()}});
  const auto before = bench::thread_times();
  const auto start = SteadyClock::now();
  auto reader = offer->open(items[0].path, items[0].size, items[0].mtime);
  const Bytes& expected = expected_bytes();
  Bytes buffer(1 << 20);
  std::uint64_t received = 0;
  double waited = 0;
  for (;;) {
    const auto asked = SteadyClock::now();
    auto got = reader->read(buffer);
    waited += seconds_since(asked);
    if (!got) throw std::runtime_error(fmt::format("the fetch failed: {}", link::files::file_error_text(got.error())));
    if (*got == 0) break;
    if (received + *got > expected.size() || std::memcmp(buffer.data(), expected.data() + received, *got) != 0) {
      throw std::runtime_error(fmt::format("the fetch's bytes differ at {}", received));
    }
    received += *got;
  }
  const double secs = seconds_since(start);
  if (received != g_bytes) throw std::runtime_error("the fetch arrived short");
  Figure f{static_cast<double>(g_bytes) / secs, memory.held_mib(), usages.lines(secs, static_cast<double>(g_bytes))};
  for (auto& line : bench::thread_lines(before, bench::thread_times(), secs)) f.breakdown.push_back(line);
  f.breakdown.push_back(fmt::format("    the reader waited for bytes {:.1f} % of the time", 100 * waited / secs));
  reader.reset();
  offer.reset();
  return f;
}

// Both figures of one path in one run, bare stream first.
template <class F>
void measure_beside_bare(benchmark::State& state, const std::string& name, F path) {
  for (auto _ : state) {
    try {
      Run r;
      r.bare = bare_stream();
      r.path = path();
      state.SetIterationTime(static_cast<double>(g_bytes) / r.path.rate);
      file_runs()[name] = std::move(r);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(g_bytes) * state.iterations());
}

void print_summary() {
  std::printf("\nSummary (test relay over QUIC on loopback, %zu MiB)\n", g_bytes >> 20);
  for (const auto& [name, r] : file_runs()) {
    const double share = r.path.rate / r.bare.rate;
    std::printf("  %-28s %8.1f MB/s, holding %6.1f MiB; bare stream %8.1f MB/s, holding %6.1f MiB\n", name.c_str(),
                r.path.rate / 1e6, r.path.held_mib, r.bare.rate / 1e6, r.bare.held_mib);
    std::printf("  %-28s %8.1f %% of the bare stream (target >= 70 %%: %s)\n", "", 100 * share,
                share >= 0.70 ? "met" : "MISSED");
  }
  if (auto it = file_runs().find("file manager download"); it != file_runs().end()) {
    // One chunk per acknowledgement: each round holds a chunk's trip and
    // the acknowledgement's, one after the other.
    std::printf("  %-28s %8.0f us for a 256 KiB chunk at the bare stream's rate; one round took %.0f us\n", "",
                262'144 / it->second.bare.rate * 1e6, 262'144 / it->second.path.rate * 1e6);
  }
  for (const auto& [name, r] : file_runs()) {
    std::printf("\n  %s, where the time went:\n", name.c_str());
    for (const auto& line : r.path.breakdown) std::printf("%s\n", line.c_str());
    std::printf("  its bare stream:\n");
    for (const auto& line : r.bare.breakdown) std::printf("%s\n", line.c_str());
  }
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  using namespace corvane;
  keep_heap_top();  // as the program's main does
  const bool started = bench::start_benchmarks(argc, argv, [](std::string_view a) {
    if (!a.starts_with("--mib=")) return false;
    g_bytes = std::stoull(std::string(a.substr(6))) << 20;
    return true;
  });
  if (!started) return 1;
  bench::register_timed("file_manager_download", [](benchmark::State& s) {
    measure_beside_bare(s, "file manager download", file_manager_download);
  });
  bench::register_timed("engine_fetch", [](benchmark::State& s) { measure_beside_bare(s, "files engine fetch", engine_fetch); });
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
