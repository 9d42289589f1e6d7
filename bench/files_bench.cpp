// File transfer through the test relay over QUIC, each beside one bare relay
// stream carrying the same bytes in the same run:
//
// - a download through the remote file manager: the host's `FsManager`
//   reading a real file one 256 KiB chunk per acknowledgement, its answers
//   queued on the session's send queue and written by the session's own
//   bulk-lane writer (sealing included); the controller reads the sealed
//   frames through a bulk merge of its own, as a session does, and
//   acknowledges each chunk at once on a sealed lane of its own, which the
//   host reads through its bulk merge before it serves the acknowledgement
//   with the streams task's own `serve_fs_request` (answered at once from
//   the chunk read ahead, or the manager on the blocking pool; the answer
//   queued and waiting for room on a full lane). The web UI's share
//   (base64, the page) is not in it. The process's heap is set up as the
//   program's is. Its floor, measured in the same run: the paced bare stream, a bare
//   relay stream that waits for a 16-byte acknowledgement after each
//   256 KiB (target: the download at 90 % of it). The two take turns over
//   three passes, and the median pass is shown. Then the same download
//   with the rights taken as the agent takes them: this process belongs to
//   a session whose logind record names a user made for the run (root
//   only; the records in a /run of the process's own), and each request
//   takes that user's rights; beside it, what taking them costs a request and
//   what finding the session's user afresh (nothing kept) costs.
// - a Fetch through the files engine: the host's files server and fetch
//   streamer serving a real copied file on a file lane, the controller's
//   engine taking the lane and opening its frames, and a reader on a thread
//   of its own reading through `RemoteClipFiles` as the clipboard code does
//   (2 MiB credit window, Credit top-ups).
//
// The file is a real file of the size asked for, in the page cache after
// the first run. Every byte that arrives is compared with what was sent.
// Figures: the rate of each path and its share of the bare stream's (target
// 70 % for the Fetch), and the memory a transfer holds: the process's peak
// resident size during the run above its size when the run started.
//
// The breakdown: each thread's running and waiting over the run; for the
// download and the paced bare stream, each step of a round (median and
// spread): the request's way to the host, the host's handling up to the
// chunk queued, the chunk's way to the controller's reading, and the
// controller's handling up to its next request; for the Fetch, how long
// the reader waited for bytes.
//
//   corvane_bench_files [--mib=N]
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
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
#include "link/merge.h"
#include "link/queue.h"
#include "link/secure/seal.h"
#include "link/transport.h"
#include "proto/controller_msg.h"
#include "platform/session.h"
#include "proto/host_msg.h"
#include "src/host/fs_rights.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_user.h"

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
constexpr std::size_t kBareAck = 16;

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
  std::optional<Figure> paced;  // the downloads' floor
  Figure path;
  std::optional<double> rights_us;  // the agent's rights taken, per request
  std::optional<double> lookup_us;  // the session's user found afresh
  std::vector<double> pass_shares;  // each pass's share of its paced bare stream, in order of size
};
constexpr const char* kOwnDownload = "file manager download";
constexpr const char* kAgentDownload = "file manager download, agent";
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
    // Read by the agent's user too.
    fs::permissions(dir.path(), fs::perms(0755));
    fs::permissions(file, fs::perms(0644));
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

// ---------------------------------------------------------------- rounds

// The moments of each round of a transfer paced one chunk per
// acknowledgement, by chunk: the controller's request for the chunk handed
// to its stream (DownloadStart or the acknowledgement of the chunk before),
// the host's reading of that request, the chunk queued (the answer on the
// session's send queue; the paced stream's bytes handed to the stream), and
// the controller's reading of its last byte. Each vector is written by one
// thread and read once both ends are done.
struct Rounds {
  explicit Rounds(std::size_t chunks) : asked(chunks), heard(chunks), queued(chunks), read(chunks) {}
  std::vector<SteadyClock::time_point> asked, heard, queued, read;

  // Median and range in microseconds of each step over the rounds after the
  // first (which opens the file and the lanes).
  std::vector<std::string> lines() const {
    using Stamps = std::vector<SteadyClock::time_point>;
    auto step = [&](const char* what, const Stamps& from, const Stamps& to, std::size_t shift) {
      std::vector<double> us;
      for (std::size_t k = 1; k + shift < from.size() && k + shift < to.size(); ++k) {
        us.push_back(std::chrono::duration<double, std::micro>(to[k + shift] - from[k]).count());
      }
      if (us.empty()) return std::string();
      std::sort(us.begin(), us.end());
      return fmt::format("      {:<52} median {:6.0f} us (10-90 %: {:.0f}-{:.0f})", what, us[us.size() / 2],
                         us[us.size() / 10], us[us.size() * 9 / 10]);
    };
    return {step("the request's way (controller's stream to host's read)", asked, heard, 0),
            step("the host's handling (read to chunk queued)", heard, queued, 0),
            step("the chunk's way (queued to the controller's read)", queued, read, 0),
            step("the controller's handling (read to next request)", read, asked, 1)};
  }
};

std::size_t chunk_count() { return (g_bytes + kBareChunk - 1) / kBareChunk; }

// ---------------------------------------------------------------- the paced bare stream

// The host's side of the paced bare stream: each 256 KiB handed to one relay
// lane, then a wait for the controller's 16 bytes on a lane of its own.
awaitable<Result<void>> send_paced(link::relay::RelayConn& conn, std::uint64_t session_id, std::vector<Bytes> chunks,
                                   Rounds& rounds) {
  auto lane = co_await conn.open_uni();
  if (!lane) co_return fail(lane.error());
  const auto kind = link::LaneKind::bulk();
  (void)(*lane)->set_priority(link::lane_priority(kind));
  const auto header = link::encode_lane_header(session_id, *link::lane_code(kind));
  if (!co_await (*lane)->write_all(header)) co_return fail("can't write the lane header");
  auto acks = co_await conn.accept_uni();
  if (!acks) co_return fail(acks.error().to_error());
  std::array<std::uint8_t, link::kLaneHeaderSize> ack_header{};
  if (!co_await (*acks)->read_exact(ack_header)) co_return fail("no acknowledgement lane");
  std::array<std::uint8_t, kBareAck> ack{};
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    if (k > 0) {
      if (!co_await (*acks)->read_exact(ack)) co_return fail("no acknowledgement");
      rounds.heard[k] = SteadyClock::now();
    }
    rounds.queued[k] = SteadyClock::now();
    auto w = co_await (*lane)->write_chunk(std::move(chunks[k]));
    if (!w) co_return fail("can't write: {}", w.error().text());
  }
  if (auto f = (*lane)->finish(); !f) co_return fail("can't finish: {}", f.error().text());
  co_return Result<void>{};
}

// The controller's side: reads each chunk whole, then answers 16 bytes.
awaitable<Result<SteadyClock::time_point>> receive_paced(link::relay::RelayConn& conn, std::uint64_t session_id,
                                                         Rounds& rounds) {
  auto in = co_await conn.accept_uni();
  if (!in) co_return fail(in.error().to_error());
  std::array<std::uint8_t, link::kLaneHeaderSize> header{};
  if (!co_await (*in)->read_exact(header)) co_return fail("no lane header");
  auto out = co_await conn.open_uni();
  if (!out) co_return fail(out.error());
  const auto lane_header = link::encode_lane_header(session_id, *link::lane_code(link::LaneKind::bulk()));
  if (!co_await (*out)->write_all(lane_header)) co_return fail("can't open the acknowledgement lane");
  Bytes buffer(kBareChunk);
  const std::array<std::uint8_t, kBareAck> ack{};
  std::size_t left = g_bytes;
  for (std::size_t k = 0; left > 0; ++k) {
    const std::size_t n = std::min(left, kBareChunk);
    if (!co_await (*in)->read_exact(std::span(buffer).first(n))) co_return fail("the paced stream ended early");
    rounds.read[k] = SteadyClock::now();
    left -= n;
    if (left == 0) break;
    rounds.asked[k + 1] = SteadyClock::now();
    if (!co_await (*out)->write_all(ack)) co_return fail("can't acknowledge");
  }
  co_return SteadyClock::now();
}

// The bare stream paced as the file manager's download is: one 256 KiB chunk
// per 16-byte acknowledgement, nothing of ours on either side.
Figure paced_bare_stream() {
  RelayPair pair(true);
  auto chunks = bench::stream_chunks(g_bytes, kBareChunk);
  Rounds rounds(chunks.size());
  ResidentPeak memory;
  Usages usages({{"host", &pair.host_thread()}, {"relay", &pair.relay_thread()}, {"controller", &pair.controller_thread()}});
  auto receiving = pair.controller_thread().start(receive_paced(pair.controller(), pair.session_id(), rounds));
  const auto start = SteadyClock::now();
  auto sending = pair.host_thread().start(send_paced(pair.host(), pair.session_id(), std::move(chunks), rounds));
  bench::must(sending.get(), "the paced stream failed");
  const auto end = bench::must(receiving.get(), "the paced stream failed");
  const double secs = std::chrono::duration<double>(end - start).count();
  Figure f{static_cast<double>(g_bytes) / secs, memory.held_mib(), usages.lines(secs, static_cast<double>(g_bytes))};
  f.breakdown.push_back("    each round:");
  for (auto& line : rounds.lines()) f.breakdown.push_back(line);
  return f;
}

// ---------------------------------------------------------------- the file manager

// The host's side: acknowledgements from the controller's lane, each served
// as the host's streams task serves it (answered at once from the chunk
// read ahead, or run through the manager on the blocking pool; its answers
// queued, waiting for room on a full lane).
awaitable<Result<void>> serve_downloads(link::ConnPtr conn, std::uint64_t session_id, link::secure::AeadKey key,
                                        link::host::FsManagerHandle manager, link::SessionSendQueue queue,
                                        Rounds& rounds) {
  // The controller's lanes reach the host's own bulk merge, as a session's do.
  auto ex = co_await asio::this_coro::executor;
  auto [registry, acceptor] = link::spawn_lane_acceptor(ex, std::move(conn), Clock::system());
  link::LaneSet lanes(ex, registry, session_id);
  link::Merge merge(ex, Clock::system(), link::LaneKind::bulk(),
                    link::secure::OpenKey(key, link::secure::ReplayMode::Strict), std::move(lanes.bulk));
  for (std::size_t k = 0;; ++k) {
    auto msg = co_await link::recv_controller_message(merge);
    if (!msg) co_return fail("can't read the controller's lane: {}", msg.error());
    if (!*msg) co_return Result<void>{};
    if (k < rounds.heard.size()) rounds.heard[k] = SteadyClock::now();
    auto* fsm = std::get_if<proto::controller_msg::Fs>(&**msg);
    if (fsm == nullptr || !fsm->request) continue;
    auto serving = link::host::serve_fs_request(manager, queue, link::files::files_blocking_pool(), Clock::system(),
                                                std::move(*fsm->request));
    const auto served = co_await std::move(serving);
    if (k < rounds.queued.size()) rounds.queued[k] = SteadyClock::now();
    if (served == link::host::FsServed::LaneClosed) co_return fail("the bulk lane closed");
  }
}

// Encodes, seals and writes `msg`; `handed` is when it went to the stream.
awaitable<Result<void>> send_controller_msg(link::LaneSendStream& lane, link::secure::SealKey& seal,
                                            const proto::ControllerMsg& msg, SteadyClock::time_point& handed) {
  auto frame = proto::encode_controller_msg_frame(msg);
  frame.reserve(frame.size() + link::secure::kSealOverhead);
  if (auto s = link::secure::seal_frame(seal, frame); !s) co_return std::unexpected(s.error());
  handed = SteadyClock::now();
  if (!co_await lane.write_all(frame)) co_return fail("can't write to the host");
  co_return Result<void>{};
}

// The controller's side: DownloadStart, then an acknowledgement for every
// chunk as it arrives, until the last.
awaitable<Result<SteadyClock::time_point>> download_file(link::relay::RelayConnPtr conn_ptr, std::uint64_t session_id,
                                                    link::secure::AeadKey to_host, link::secure::AeadKey from_host,
                                                    std::string path, Rounds& rounds) {
  namespace fq = proto::fs_request;
  namespace fr = proto::fs_response;
  link::relay::RelayConn& conn = *conn_ptr;
  auto out = co_await conn.open_uni();
  if (!out) co_return fail(out.error());
  // Named, here and below: GCC 12 destroys a temporary in a co_await
  // expression twice.
  const auto lane_header = link::encode_lane_header(session_id, *link::lane_code(link::LaneKind::bulk()));
  if (!co_await (*out)->write_all(lane_header)) co_return fail("can't open the controller's lane");
  link::secure::SealKey seal(to_host);
  const proto::ControllerMsg start_msg(proto::controller_msg::Fs{fq::DownloadStart{1, path, 0}});
  auto started = co_await send_controller_msg(**out, seal, start_msg, rounds.asked[0]);
  if (!started) co_return std::unexpected(started.error());
  // The host's lanes reach the controller's own bulk merge, as a session's do.
  auto ex = co_await asio::this_coro::executor;
  auto [registry, acceptor] = link::spawn_lane_acceptor(ex, conn_ptr, Clock::system());
  link::LaneSet lanes(ex, registry, session_id);
  link::Merge merge(ex, Clock::system(), link::LaneKind::bulk(),
                    link::secure::OpenKey(from_host, link::secure::ReplayMode::Strict), std::move(lanes.bulk));
  const Bytes& expected = expected_bytes();
  std::uint64_t received = 0;
  for (std::size_t k = 0;;) {
    auto msg = co_await link::recv_host_message(merge);
    if (!msg) co_return fail("the host's lane failed: {}", msg.error());
    if (!*msg) co_return fail("the host's lane ended early");
    const auto arrived = SteadyClock::now();
    auto* fsm = std::get_if<proto::host_msg::Fs>(&**msg);
    if (fsm == nullptr || !fsm->response) continue;
    if (auto* e = std::get_if<fr::Error>(&*fsm->response)) co_return fail("the download failed: {}", e->message);
    auto* chunk = std::get_if<fr::DownloadChunk>(&*fsm->response);
    if (chunk == nullptr) continue;
    if (chunk->offset != received || received + chunk->data.size() > expected.size()) {
      co_return fail("the download's chunk at {} is out of place", chunk->offset);
    }
    const std::uint64_t at = received;
    received += chunk->data.size();
    if (k < rounds.read.size()) rounds.read[k] = arrived;
    ++k;
    if (!chunk->eof) {
      const proto::ControllerMsg ack(proto::controller_msg::Fs{fq::DownloadAck{1, received}});
      SteadyClock::time_point handed;
      auto acked = co_await send_controller_msg(**out, seal, ack, handed);
      if (!acked) co_return std::unexpected(acked.error());
      if (k < rounds.asked.size()) rounds.asked[k] = handed;
    }
    // The bench's own check, once the next chunk is asked for: the paced
    // bare stream compares nothing on its way either.
    if (std::memcmp(chunk->data.data(), expected.data() + at, chunk->data.size()) != 0) {
      co_return fail("the download's bytes differ at {}", at);
    }
    if (chunk->eof) {
      if (received != expected.size()) co_return fail("the download ended short at {}", received);
      co_return SteadyClock::now();
    }
  }
}

// The download with the manager's rights: the process's own (`rights`
// none), or the agent's.
Figure file_manager_download(std::shared_ptr<link::files::FsRights> rights) {
  (void)expected_bytes();
  RelayPair pair(true);
  link::secure::AeadKey to_host{};
  to_host.fill(3);
  link::secure::AeadKey from_host{};
  from_host.fill(4);
  auto fs = std::make_shared<link::files::FsManager>(link::files::FsEnvironment{std::nullopt}, std::move(rights));
  const link::host::FsManagerHandle manager(std::move(fs), true);
  Rounds rounds(chunk_count());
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
  auto serving =
      pair.host_thread().start(serve_downloads(pair.host_conn(), pair.session_id(), to_host, manager, queue, rounds));
  Usages usages({{"host", &pair.host_thread()}, {"relay", &pair.relay_thread()}, {"controller", &pair.controller_thread()}});
  const auto before = bench::thread_times();
  const auto start = SteadyClock::now();
  auto downloading = pair.controller_thread().start(
      download_file(pair.controller_conn(), pair.session_id(), to_host, from_host, test_file().string(), rounds));
  const auto end = bench::must(downloading.get(), "the download failed");
  const double secs = std::chrono::duration<double>(end - start).count();
  Figure f{static_cast<double>(g_bytes) / secs, memory.held_mib(), usages.lines(secs, static_cast<double>(g_bytes))};
  for (auto& line : bench::thread_lines(before, bench::thread_times(), secs)) f.breakdown.push_back(line);
  pair.host_thread().call([&drain] { drain.close_lane(1); });
  (void)writer.get();
  pair.close_controller();
  (void)serving.get();
  f.breakdown.push_back("    each round:");
  for (auto& line : rounds.lines()) f.breakdown.push_back(line);
  return f;
}

// ---------------------------------------------------------------- the agent's rights

// The agent's session for the run: this process, like the agent, belongs to
// session 1, whose logind record names a user made for the run, and the
// manager takes that user's rights for every request as the agent's does.
// The records lie in a /run of this process's own (a private mount
// namespace, entered before any thread starts), the session in a simulated
// session file. Needs root; says why when it can't.
struct AgentSession {
  std::unique_ptr<corvane::testing::TestUser> user;
  std::string skipped;  // why there is no agent's run
};
AgentSession& agent_session() {
  static AgentSession s;
  return s;
}

std::string enter_agent_session() {
  auto user = corvane::testing::TestUser::make();
  if (!user) return user.error();
  if (::unshare(CLONE_NEWNS) != 0) return fmt::format("can't make a mount namespace: {}", std::strerror(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("corvane-run", "/run", "tmpfs", 0, "mode=0755") != 0) {
    return fmt::format("can't mount a /run of its own: {}", std::strerror(errno));
  }
  const fs::path state = "/run/systemd";
  for (auto sub : {"seats", "sessions", "users"}) fs::create_directories(state / sub);
  const auto uid = (*user)->uid();
  auto put = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
  put(state / "seats" / "seat0", fmt::format("ACTIVE=1\nACTIVE_UID={0}\nSESSIONS=1\nUIDS={0}\n", uid));
  put(state / "sessions" / "1", fmt::format("UID={}\nACTIVE=1\nSTATE=active\nCLASS=user\nTYPE=x11\nSEAT=seat0\n", uid));
  put(state / "users" / std::to_string(uid), fmt::format("NAME={}\nSTATE=active\n", (*user)->name()));
  const fs::path sessions = state / "corvane-sessions";
  ::setenv("CORVANE_SIM_SESSIONS", sessions.c_str(), 1);
  if (!platform::sim::set_console_session(sessions, 1) ||
      !platform::sim::make_session_provider(sessions)->assign_session(static_cast<int>(::getpid()), 1)) {
    return "can't put the process into session 1";
  }
  agent_session().user = std::move(*user);
  return {};
}

// One request's taking of the agent's rights, averaged over many.
double rights_us_per_request() {
  auto rights = host::own_session_fs_rights();
  constexpr int kTakes = 2000;
  const auto start = SteadyClock::now();
  for (int i = 0; i < kTakes; ++i) {
    auto taken = rights->enter();
    if (!taken) throw std::runtime_error("the agent's rights can't be taken: " + taken.error());
  }
  return std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count() / kTakes;
}

// What finding the session's user costs when nothing is kept: logind's
// record and the account files read again.
double session_lookup_us() {
  constexpr int kLookups = 200;
  const auto start = SteadyClock::now();
  for (int i = 0; i < kLookups; ++i) {
    if (!platform::session_user(1)) throw std::runtime_error("nobody is signed in to the agent's session");
  }
  return std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count() / kLookups;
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

// Of the passes of one download, the one whose share of its paced bare
// stream is the median, with every pass's share.
Run median_pass(const std::vector<Run>& passes) {
  std::vector<std::pair<double, std::size_t>> shares;
  for (std::size_t i = 0; i < passes.size(); ++i) shares.emplace_back(passes[i].path.rate / passes[i].paced.value().rate, i);
  std::sort(shares.begin(), shares.end());
  Run median = passes[shares[shares.size() / 2].second];
  for (const auto& [share, i] : shares) median.pass_shares.push_back(share);
  return median;
}

// The downloads in one run beside the bare stream and the paced bare
// stream: with the process's own rights, then with the agent's. The paced
// bare stream and the downloads take turns over three passes, so that the
// machine's load drifting between two of them doesn't decide the share.
void measure_downloads(benchmark::State& state) {
  constexpr int kPasses = 3;
  for (auto _ : state) {
    try {
      const Figure bare = bare_stream();
      std::vector<Run> own, agent;
      for (int pass = 0; pass < kPasses; ++pass) {
        const Figure paced = paced_bare_stream();
        own.push_back(Run{bare, paced, file_manager_download(nullptr), std::nullopt, std::nullopt, {}});
        if (agent_session().user) {
          agent.push_back(Run{bare, paced, file_manager_download(host::own_session_fs_rights()), std::nullopt,
                              std::nullopt, {}});
        }
      }
      Run own_median = median_pass(own);
      state.SetIterationTime(static_cast<double>(g_bytes) / own_median.path.rate);
      if (!agent.empty()) {
        Run agent_median = median_pass(agent);
        agent_median.rights_us = rights_us_per_request();
        agent_median.lookup_us = session_lookup_us();
        file_runs()[kAgentDownload] = std::move(agent_median);
      }
      file_runs()[kOwnDownload] = std::move(own_median);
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
    std::printf("  %-30s %8.1f MB/s, holding %6.1f MiB; bare stream %8.1f MB/s, holding %6.1f MiB\n", name.c_str(),
                r.path.rate / 1e6, r.path.held_mib, r.bare.rate / 1e6, r.bare.held_mib);
    if (!r.paced) {
      std::printf("  %-30s %8.1f %% of the bare stream (target >= 70 %%: %s)\n", "", 100 * share,
                  share >= 0.70 ? "met" : "MISSED");
      continue;
    }
    // One chunk per acknowledgement: the paced bare stream is what that
    // pacing allows with nothing of ours on either side.
    const double floor_share = r.path.rate / r.paced->rate;
    std::printf("  %-30s %8.1f %% of the bare stream; %.1f %% of the paced bare stream (target >= 90 %%: %s)\n", "",
                100 * share, 100 * floor_share, floor_share >= 0.90 ? "met" : "MISSED");
    std::string passes;
    for (double p : r.pass_shares) passes += fmt::format("{}{:.1f} %", passes.empty() ? "" : ", ", 100 * p);
    std::printf("  %-30s the median pass of %zu; each pass's share of its paced bare stream: %s\n", "",
                r.pass_shares.size(), passes.c_str());
    std::printf("  %-30s paced bare stream %.1f MB/s = %.1f %% of the bare stream; one round took %.0f us, %.0f us "
                "paced bare\n",
                "", r.paced->rate / 1e6, 100 * r.paced->rate / r.bare.rate, 262'144 / r.path.rate * 1e6,
                262'144 / r.paced->rate * 1e6);
    if (r.rights_us && r.lookup_us) {
      std::printf("  %-30s the rights taken in %.1f us a request; the session's user found afresh in %.1f us\n", "",
                  *r.rights_us, *r.lookup_us);
    }
  }
  if (!agent_session().skipped.empty()) {
    std::printf("  %-30s not measured: %s\n", kAgentDownload, agent_session().skipped.c_str());
  }
  for (const auto& [name, r] : file_runs()) {
    std::printf("\n  %s, where the time went:\n", name.c_str());
    for (const auto& line : r.path.breakdown) std::printf("%s\n", line.c_str());
    if (r.paced) {
      std::printf("  its paced bare stream:\n");
      for (const auto& line : r.paced->breakdown) std::printf("%s\n", line.c_str());
    }
    std::printf("  its bare stream:\n");
    for (const auto& line : r.bare.breakdown) std::printf("%s\n", line.c_str());
  }
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  using namespace corvane;
  keep_heap_top();  // as the program's main does
  // Before any thread starts: the mount namespace is the calling thread's.
  agent_session().skipped = enter_agent_session();
  const bool started = bench::start_benchmarks(argc, argv, [](std::string_view a) {
    if (!a.starts_with("--mib=")) return false;
    g_bytes = std::stoull(std::string(a.substr(6))) << 20;
    return true;
  });
  if (!started) return 1;
  bench::register_timed("file_manager_download", measure_downloads);
  bench::register_timed("engine_fetch", [](benchmark::State& s) { measure_beside_bare(s, "files engine fetch", engine_fetch); });
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
