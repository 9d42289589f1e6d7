// Pasting the peer's copied files through the virtual files, beside a Fetch
// of the same bytes through the files engine in the same run, over the test
// relay (QUIC on loopback):
//
// - the paste: the peer's offer goes to the virtual-files thread, which puts
//   its data object on a simulated clipboard and calls ready; then a paste as
//   a file manager makes it on this thread: FileGroupDescriptorW (which
//   lists the offered folder on the peer), then each file's FileContents
//   stream read to its end;
// - the Fetch: each of the same files opened through the offer's
//   `RemoteClipFiles` and read to its end, as the clipboard code does.
//
// Both read with buffers of the same size and compare every byte with what
// the peer's files hold; the Fetch runs once before and once after the
// paste, and its figure is the mean of the two. Two offers: a folder of 1,000 files of 64 KiB, and
// one file of 256 MiB. Figures: each path's rate and the paste's share of
// the Fetch's (target 80 %).
//
// The breakdown: where the paste's time went (placing, the descriptor with
// its listing, opening the streams, first reads, which start each file's
// fetch on the peer, later reads, comparing) and the Fetch's likewise, then
// each thread's running and waiting over the paste: on a busy machine the
// waiting, not the work, may be what a figure shows.
//
// The peer's files are written into a temporary folder that is removed on
// every way out of the run, a failed one included.
//
//   corvane_bench_clipfiles [--files=N] [--file-kib=K] [--big-mib=M] [--read-kib=R]
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench/files_pair.h"
#include "bench/relay_pair.h"
#include "platform/sim/clipboard_sim.h"
#include "src/clipfiles/data_object.h"
#include "src/clipfiles/shell_paste.h"
#include "src/clipfiles/worker.h"
#include "tests/support/scratch_dir.h"

// In a namespace of its own: the test build compiles every benchmark's
// source in one batch.
namespace corvane::clipfiles_bench {
namespace {

namespace com = platform::com;
namespace fs = std::filesystem;
using bench::RelayPair;
using bench::Usages;
using link::Bytes;
using SteadyClock = std::chrono::steady_clock;

std::size_t g_files = 1000;
std::size_t g_file_bytes = 64 * 1024;
std::size_t g_big_bytes = std::size_t{256} << 20;
std::size_t g_read_bytes = 1 << 20;

double seconds_since(SteadyClock::time_point t) { return std::chrono::duration<double>(SteadyClock::now() - t).count(); }

// The peer's copied files: their offered roots, and every file's bytes by
// its path below the offer ("many/f0001.bin").
struct PeerFiles {
  std::vector<fs::path> roots;
  std::map<std::string, Bytes> bytes;
  std::size_t total = 0;
};

void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("can't write " + path.string());
}

PeerFiles many_files(const fs::path& folder) {
  PeerFiles f;
  const auto root = folder / "many";
  fs::create_directories(root);
  const Bytes block = bench::pattern(g_file_bytes + g_files);
  for (std::size_t i = 0; i < g_files; ++i) {
    const auto name = fmt::format("f{:04}.bin", i);
    Bytes bytes(block.begin() + static_cast<std::ptrdiff_t>(i),
                block.begin() + static_cast<std::ptrdiff_t>(i + g_file_bytes));
    write_bytes(root / name, bytes);
    f.total += bytes.size();
    f.bytes["many/" + name] = std::move(bytes);
  }
  f.roots = {root};
  return f;
}

PeerFiles one_big_file(const fs::path& folder) {
  PeerFiles f;
  Bytes bytes = bench::pattern(g_big_bytes);
  write_bytes(folder / "big.bin", bytes);
  f.total = bytes.size();
  f.bytes["big.bin"] = std::move(bytes);
  f.roots = {folder / "big.bin"};
  return f;
}

// Where one path's time went, in seconds.
struct Times {
  double total = 0;
  double placing = 0;     // the paste: from the Place request to ready()
  double descriptor = 0;  // the paste: FileGroupDescriptorW, with the listing
  double opening = 0;     // FileContents (the paste) or open (the Fetch)
  double first_reads = 0;  // each file's first read: its fetch starts on the peer
  double later_reads = 0;
  double comparing = 0;
  std::size_t files = 0;
  std::vector<std::string> threads;
};

// Reads one file to its end through `read` (answering the count, 0 at the
// end), timing its first read apart, and compares the bytes with `want`.
template <class Read>
void read_whole(const std::string& name, const Bytes& want, Read read, Bytes& buffer, Times& t) {
  std::size_t at = 0;
  for (bool first = true;; first = false) {
    const auto asked = SteadyClock::now();
    const std::size_t n = read(buffer);
    (first ? t.first_reads : t.later_reads) += seconds_since(asked);
    if (n == 0) break;
    const auto compared = SteadyClock::now();
    if (at + n > want.size() || std::memcmp(buffer.data(), want.data() + at, n) != 0) {
      throw std::runtime_error(fmt::format("{}: the bytes differ at {}", name, at));
    }
    t.comparing += seconds_since(compared);
    at += n;
  }
  if (at != want.size()) throw std::runtime_error(fmt::format("{}: {} bytes of {}", name, at, want.size()));
  ++t.files;
}

Times fetch(link::files::RemoteClipFiles& offer, const PeerFiles& files) {
  Times t;
  Bytes buffer(g_read_bytes);
  const auto start = SteadyClock::now();
  for (const auto& [name, want] : files.bytes) {
    const auto opening = SteadyClock::now();
    link::files::FilePath path;
    for (const auto& part : fs::path(name)) path.push_back(part.string());
    auto reader = offer.open(path, want.size(), std::nullopt);
    t.opening += seconds_since(opening);
    read_whole(name, want, [&](Bytes& b) {
      auto got = reader->read(b);
      if (!got) throw std::runtime_error(fmt::format("{}: {}", name, link::files::file_error_text(got.error())));
      return *got;
    }, buffer, t);
  }
  t.total = seconds_since(start);
  return t;
}

// The offer as the virtual-files thread gets it, which says when placing
// is over.
class ReadyOffer final : public link::files::RemoteClipFiles {
 public:
  explicit ReadyOffer(std::shared_ptr<link::files::RemoteClipFiles> offer) : offer_(std::move(offer)) {}
  link::files::Entries items() const override { return offer_->items(); }
  std::expected<link::files::Entries, proto::FileError> list(const link::files::FilePath& path, bool recursive) override {
    return offer_->list(path, recursive);
  }
  std::unique_ptr<link::files::RemoteFileHandle> open(const link::files::FilePath& path, std::uint64_t size,
                                                      std::optional<std::uint64_t> mtime) override {
    return offer_->open(path, size, mtime);
  }
  void ready() override {
    offer_->ready();
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    wake_.notify_all();
  }
  std::uint64_t key() const override { return offer_->key(); }
  void wait_ready() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return ready_; });
  }

 private:
  std::shared_ptr<link::files::RemoteClipFiles> offer_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ready_ = false;
};

void must_succeed(com::HResult hr, const char* what) {
  if (com::failed(hr)) throw std::runtime_error(fmt::format("{} failed: 0x{:08X}", what, static_cast<std::uint32_t>(hr)));
}

Times paste(std::shared_ptr<link::files::RemoteClipFiles> offer, const PeerFiles& files,
            platform::sim::SimClipboard& board, clipfiles::ClipFilesWorker& worker) {
  Times t;
  Bytes buffer(g_read_bytes);
  const auto formats = clipfiles::register_clip_file_formats(board);
  const auto start = SteadyClock::now();
  auto placed = std::make_shared<ReadyOffer>(std::move(offer));
  worker.send(clipfiles::clip_files_request::Place{placed});
  placed->wait_ready();
  t.placing = seconds_since(start);

  const auto listing = SteadyClock::now();
  com::Ptr<com::DataObject> object;
  must_succeed(board.ole_get_clipboard(object.put()), "OleGetClipboard");
  com::FormatEtc want{formats.group_descriptor, nullptr, com::kAspectContent, -1, com::kTymedHGlobal};
  com::StgMedium medium;
  must_succeed(object->get_data(&want, &medium), "FileGroupDescriptorW");
  std::vector<std::uint8_t> block(com::global_size(medium.hglobal));
  std::memcpy(block.data(), com::global_lock(medium.hglobal), block.size());
  com::global_unlock(medium.hglobal);
  com::release_stg_medium(medium);
  const auto items = clipfiles::testing::read_descriptor(block);
  t.descriptor = seconds_since(listing);

  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].attributes & clipfiles::kAttributeDirectory) continue;
    std::string name = items[i].path;
    std::ranges::replace(name, '\\', '/');
    auto it = files.bytes.find(name);
    if (it == files.bytes.end()) throw std::runtime_error("the paste names a file the peer has not: " + name);
    const auto opening = SteadyClock::now();
    com::FormatEtc contents{formats.contents, nullptr, com::kAspectContent, static_cast<std::int32_t>(i),
                            com::kTymedIStream};
    must_succeed(object->get_data(&contents, &medium), "FileContents");
    auto stream = com::Ptr<com::Stream>::adopt(medium.stream);
    t.opening += seconds_since(opening);
    read_whole(name, it->second, [&](Bytes& b) {
      std::uint32_t got = 0;
      must_succeed(stream->read(b.data(), static_cast<std::uint32_t>(b.size()), &got), "Read");
      return std::size_t{got};
    }, buffer, t);
  }
  if (t.files != files.bytes.size()) throw std::runtime_error("the paste left files out");
  t.total = seconds_since(start);
  return t;
}

Times mean(const Times& a, const Times& b) {
  Times m;
  for (auto field : {&Times::total, &Times::placing, &Times::descriptor, &Times::opening, &Times::first_reads,
                     &Times::later_reads, &Times::comparing}) {
    m.*field = (a.*field + b.*field) / 2;
  }
  m.files = a.files;
  return m;
}

std::vector<std::string> breakdown(const Times& t, bool pasted) {
  const double n = static_cast<double>(t.files);
  std::vector<std::string> lines;
  auto line = [&](std::string_view what, double seconds, std::string more = {}) {
    lines.push_back(fmt::format("    {:<62} {:8.1f} ms{}", what, seconds * 1e3, more));
  };
  if (pasted) {
    line("placing on the clipboard (virtual-files thread, until ready)", t.placing);
    line("FileGroupDescriptorW (with the folder's listing on the peer)", t.descriptor);
  }
  line(fmt::format("opening {} files", t.files), t.opening, fmt::format(" ({:.1f} us each)", t.opening / n * 1e6));
  line("first reads (each file's fetch starting on the peer)", t.first_reads,
       fmt::format(" ({:.1f} us each)", t.first_reads / n * 1e6));
  line("later reads", t.later_reads);
  line("comparing the bytes", t.comparing);
  line("the rest", t.total - t.placing - t.descriptor - t.opening - t.first_reads - t.later_reads - t.comparing);
  return lines;
}

struct Run {
  std::size_t bytes = 0;
  Times fetched;
  Times pasted;
};
std::map<std::string, Run>& runs() {
  static std::map<std::string, Run> r;
  return r;
}

// One offer of the peer's, read by a Fetch and then pasted, in one run.
void fetch_and_paste(benchmark::State& state, const std::string& name, PeerFiles (*make)(const fs::path&)) {
  for (auto _ : state) {
    try {
      // Removed with everything in it however the run ends.
      const corvane::testing::ScratchDir folder("corvane-clipfiles-bench");
      const PeerFiles files = make(folder.path());
      RelayPair pair(true);
      bench::FilesPair engines(pair);
      auto source = link::files::clip_items_from_paths(files.roots);
      auto offer = link::files::remote_clip_files(engines.offer(source));
      Run r;
      r.bytes = files.total;
      r.fetched = fetch(*offer, files);
      platform::sim::SimClipboard board;
      clipfiles::ClipFilesWorker worker(&board, Clock::system());
      Usages usages({{"host", &pair.host_thread()}, {"relay", &pair.relay_thread()}, {"controller", &pair.controller_thread()}});
      const auto before = bench::thread_times();
      r.pasted = paste(offer, files, board, worker);
      r.pasted.threads = usages.lines(r.pasted.total, static_cast<double>(files.total));
      for (auto& line : bench::thread_lines(before, bench::thread_times(), r.pasted.total)) {
        r.pasted.threads.push_back(std::move(line));
      }
      // A Fetch on each side of the paste, so that neither path finds the
      // connection warmer than the other did.
      r.fetched = mean(r.fetched, fetch(*offer, files));
      // The clipboard lets the object go before the exchange ends.
      board.copy_text("done");
      state.SetIterationTime(r.pasted.total);
      state.SetBytesProcessed(static_cast<std::int64_t>(files.total));
      runs()[name] = std::move(r);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}

void print_summary() {
  std::printf("\nSummary (test relay over QUIC on loopback, reads of %zu KiB)\n", g_read_bytes >> 10);
  for (const auto& [name, r] : runs()) {
    const double fetched = static_cast<double>(r.bytes) / r.fetched.total;
    const double pasted = static_cast<double>(r.bytes) / r.pasted.total;
    const double share = pasted / fetched;
    std::printf("  %-28s paste %8.1f MB/s (%7.1f ms); Fetch %8.1f MB/s (%7.1f ms)\n", name.c_str(), pasted / 1e6,
                r.pasted.total * 1e3, fetched / 1e6, r.fetched.total * 1e3);
    std::printf("  %-28s paste %5.1f %% of the Fetch (target >= 80 %%: %s)\n", "", 100 * share,
                share >= 0.80 ? "met" : "MISSED");
  }
  for (const auto& [name, r] : runs()) {
    std::printf("\n  %s, where the paste's time went:\n", name.c_str());
    for (const auto& line : breakdown(r.pasted, true)) std::printf("%s\n", line.c_str());
    std::printf("  the Fetch's (the mean of one before and one after the paste):\n");
    for (const auto& line : breakdown(r.fetched, false)) std::printf("%s\n", line.c_str());
    std::printf("  the threads over the paste:\n");
    for (const auto& line : r.pasted.threads) std::printf("%s\n", line.c_str());
  }
}

// "--<flag>=N" into `out`, scaled by `unit`.
bool size_flag(std::string_view arg, std::string_view flag, std::size_t unit, std::size_t& out) {
  if (!arg.starts_with(flag)) return false;
  out = std::stoull(std::string(arg.substr(flag.size()))) * unit;
  return true;
}

}  // namespace
}  // namespace corvane::clipfiles_bench

int main(int argc, char** argv) {
  using namespace corvane;
  using namespace corvane::clipfiles_bench;
  const bool started = bench::start_benchmarks(argc, argv, [](std::string_view a) {
    return size_flag(a, "--files=", 1, g_files) || size_flag(a, "--file-kib=", 1024, g_file_bytes) ||
           size_flag(a, "--big-mib=", std::size_t{1} << 20, g_big_bytes) ||
           size_flag(a, "--read-kib=", 1024, g_read_bytes);
  });
  if (!started) return 1;
  bench::register_timed("paste_many_files", [](benchmark::State& s) {
    fetch_and_paste(s, fmt::format("{} files of {} KiB", g_files, g_file_bytes >> 10), many_files);
  });
  bench::register_timed("paste_one_big_file", [](benchmark::State& s) {
    fetch_and_paste(s, fmt::format("one file of {} MiB", g_big_bytes >> 20), one_big_file);
  });
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
