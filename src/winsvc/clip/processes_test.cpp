// The clip pipe with its two ends in different processes: the agent's
// server here and a tray in a process of its own (corvane_clip_peer), or the
// other way round, each process's session told apart by the simulated
// sessions as the kernel's audit sessions would. The controller's files are
// placed through a tray process and pasted there by the test shell paste,
// the user's copied files are served from a tray process to the controller,
// a tray of another session is refused, a tray process stopped in the middle
// of a request and killed, an agent process killed and started again, and an
// independent peer (Python) whose JSON and ends differ from ours.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/utf16.h"
#include "link/fake_lane_conn.h"
#include "link/file_tables.h"
#include "link/files/fetch.h"
#include "link/files/remote_clip.h"
#include "link/files/stream.h"
#include "link/lanes.h"
#include "platform/process.h"
#include "platform/sim/clipboard_sim.h"
#include "src/config/test_support.h"
#include "src/winsvc/clip/server.h"
#include "src/winsvc/clip/tray.h"
#include "tests/support/eventually.h"
#include "tests/support/lines.h"
#include "tests/support/source_paths.h"

namespace corvane::winsvc::clip {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace files = link::files;
using namespace std::chrono_literals;
using corvane::testing::eventually;

constexpr std::uint32_t kAgentSession = 1;
constexpr auto kLong = std::chrono::seconds(60);

// A process of the test with its standard input and output on pipes and its
// standard error in a log file. Ending its input ends a peer cleanly; one
// that doesn't end is killed.
class PeerProcess {
 public:
  PeerProcess(std::vector<std::string> argv, std::vector<std::string> env, fs::path log) : log_(std::move(log)) {
    // Its input is a socket, so that writing to a peer that died early fails
    // rather than raising SIGPIPE here.
    int in[2], out[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    platform::UniqueFd in_read(in[0]), out_write(out[1]);
    input_.reset(in[1]);
    output_.reset(out[0]);
    lines_.emplace(output_.get());
    platform::UniqueFd errors(::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    platform::SpawnRequest request;
    request.argv = std::move(argv);
    request.env = std::move(env);
    request.stdin_fd = in_read.get();
    request.stdout_fd = out_write.get();
    request.stderr_fd = errors.get();
    auto child = platform::spawn_process(request);
    EXPECT_TRUE(child) << (child ? "" : child.error().chain());
    if (child) child_ = std::move(*child);
  }
  ~PeerProcess() {
    input_.reset();
    if (!child_) return;
    if (!child_->wait_for_exit(kLong)) {
      child_->signal(SIGKILL);
      ADD_FAILURE() << "a peer process didn't end:\n" << errors();
    }
    // None once the test waited for it itself.
    if (auto code = child_->wait(); code && *code != 0) ADD_FAILURE() << "a peer process ended with " << *code << ":\n" << errors();
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int pid() const { return child_ ? child_->pid() : 0; }
  void signal(int number) { child_->signal(number); }
  std::optional<int> wait() { return child_->wait(); }
  void say(std::string_view line) {
    const std::string text = std::string(line) + "\n";
    ASSERT_EQ(::send(input_.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // The next line it wrote; none at its end or after a minute.
  std::optional<std::string> line() { return lines_ ? lines_->next(kLong) : std::nullopt; }
  // Skips lines until one that starts with `prefix`.
  std::optional<std::string> line_starting(std::string_view prefix) {
    while (auto l = line()) {
      if (l->starts_with(prefix)) return l;
    }
    return std::nullopt;
  }
  std::string errors() const { return config::testing::read_file(log_); }

 private:
  fs::path log_;
  platform::UniqueFd input_, output_;
  std::shared_ptr<platform::ChildProcess> child_;
  std::optional<corvane::testing::LineReader> lines_;
};

// Hands each file message to the other side's engine on the runtime, as the
// session's lanes would.
class HandOver final : public files::FileMsgSink {
 public:
  using Deliver = std::function<void(proto::FileMsg)>;
  explicit HandOver(Deliver deliver) : deliver_(std::move(deliver)) {}
  bool send(proto::FileMsg msg) override {
    if (closed_) return false;
    deliver_(std::move(msg));
    return true;
  }
  void close() override { closed_ = true; }

 private:
  Deliver deliver_;
  std::atomic<bool> closed_{false};
};

// The controller and the host agent's session in this process, each with its
// files server, file-lane streamer and fetch tables, over in-memory
// connections, on a runtime thread of their own.
class ControllerAndHost {
 public:
  struct Side {
    std::shared_ptr<files::FilesServer> server;
    std::shared_ptr<link::FilesEngine> tables;
    std::shared_ptr<files::FetchStreamer> streamer;
    std::shared_ptr<link::LaneRegistry> registry;
    std::unique_ptr<link::AcceptorHandle> acceptor;
    std::unique_ptr<link::LaneSet> lanes;
    files::SessionFiles files() const { return files::SessionFiles{tables, server, &Clock::system()}; }
  };

  // `f`'s result, run on the runtime.
  template <class F>
  std::invoke_result_t<F> on_runtime(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  ControllerAndHost() {
    auto [a, b] = link::testing::make_fake_conn_pair(io_.get_executor());
    make_side(controller_, host_, a, secret(1), secret(2));
    make_side(host_, controller_, b, secret(2), secret(1));
    runtime_ = std::thread([this] { io_.run(); });
  }
  ~ControllerAndHost() {
    on_runtime([this] {
      for (auto* side : {&controller_, &host_}) {
        side->server->end_session();
        side->tables->end_session();
        side->lanes.reset();
        side->acceptor.reset();
      }
    });
    work_.reset();
    io_.stop();
    runtime_.join();
  }

  Side& controller() { return controller_; }
  Side& host() { return host_; }

  // `from` offers `paths` as copied; the offer as the other side keeps it,
  // once it has arrived there.
  files::PeerOffer offer(Side& from, std::shared_ptr<const files::ClipFileSource> source) {
    Side& to = &from == &controller_ ? host_ : controller_;
    auto clip = on_runtime([&] { return from.server->offer_clipboard_files(source, false); });
    EXPECT_TRUE(clip);
    EXPECT_TRUE(eventually([&] { return on_runtime([&] { return to.tables->has_peer_offer(*clip); }); }));
    return files::PeerOffer{to.files(), std::make_shared<const Entries>(source->items()), clip.value_or(0), false};
  }

 private:
  static link::secure::Bytes32 secret(std::uint8_t fill) {
    link::secure::Bytes32 s;
    s.fill(fill);
    return s;
  }
  void make_side(Side& side, Side& peer, link::ConnPtr conn, link::secure::Bytes32 serve, link::secure::Bytes32 fetch) {
    auto ex = io_.get_executor();
    auto deliver = [this, &peer](proto::FileMsg msg) {
      asio::post(io_, [&peer, msg = std::move(msg)] {
        if (!peer.tables->handle_file_message(msg)) (void)peer.server->handle_file_message(msg);
      });
    };
    side.server = std::make_shared<files::FilesServer>(ex, Clock::system(), std::make_unique<HandOver>(deliver),
                                                       std::make_shared<Watch<std::optional<std::uint32_t>>>(std::nullopt));
    side.tables = std::make_shared<link::FilesEngine>(ex, fetch);
    side.streamer = std::make_shared<files::FetchStreamer>(
        ex, Clock::system(), 9, [conn] { return files::FileLaneConns{nullptr, conn}; }, serve);
    files::attach_fetch_streamer(*side.server, side.streamer);
    std::tie(side.registry, side.acceptor) = link::spawn_lane_acceptor(ex, conn, Clock::system());
    side.lanes = std::make_unique<link::LaneSet>(ex, side.registry, 9);
    asio::co_spawn(ex, files::accept_file_lanes(side.tables, std::move(side.lanes->file), Clock::system()),
                   asio::detached);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  Side controller_, host_;
  std::thread runtime_;
};

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251 + seed);
  return bytes;
}

// Every regular file below `root`: its path relative to it, and its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = config::testing::read_file(e.path());
  }
  return out;
}

class ClipPipeAcrossProcesses : public ::testing::Test {
 protected:
  ClipPipeAcrossProcesses() {
    fs::create_directory(machine_);
    fs::permissions(machine_, fs::perms(0755));
    ::setenv("CORVANE_MACHINE_DIR", machine_.c_str(), 1);
    EXPECT_TRUE(sessions_->assign_session(static_cast<int>(::getpid()), kAgentSession));
  }
  ~ClipPipeAcrossProcesses() override {
    server_.reset();
    ::unsetenv("CORVANE_MACHINE_DIR");
  }

  void start_server() {
    auto started = ClipPipeServer::start(ClipServerEnv{kAgentSession, &state_, sessions_.get(), &clock_});
    ASSERT_TRUE(started) << started.error().chain();
    server_ = std::move(*started);
  }
  // A peer process of `session` (assigned before it goes on).
  std::unique_ptr<PeerProcess> peer(std::vector<std::string> args, std::uint32_t session = kAgentSession) {
    args.insert(args.begin(), (corvane::testing::binary_dir() / "src" / "corvane_clip_peer").string());
    auto p = start_process(std::move(args));
    if (session != kAgentSession) {
      EXPECT_TRUE(sessions_->assign_session(p->pid(), session));
    }
    p->say("go");
    return p;
  }
  // `asan_extra`: options appended to the sanitizer's own (which win).
  std::unique_ptr<PeerProcess> start_process(std::vector<std::string> argv, std::string_view asan_extra = {}) {
    std::vector<std::string> env{"CORVANE_MACHINE_DIR=" + machine_.string(),
                                 "CORVANE_SIM_SESSIONS=" + (dir_.path / "sessions").string(), "CORVANE_LOG=debug",
                                 "PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    if (!asan_extra.empty()) {
      if (std::getenv("ASAN_OPTIONS") == nullptr) env.push_back("ASAN_OPTIONS=");
      for (auto& e : env) {
        if (e.starts_with("ASAN_OPTIONS=")) e += (e.size() > 13 ? ":" : "") + std::string(asan_extra);
      }
    }
    return std::make_unique<PeerProcess>(std::move(argv), std::move(env),
                                         dir_.path / ("peer" + std::to_string(peers_++) + ".log"));
  }
  std::shared_ptr<ClipLink> current_link() {
    std::shared_ptr<ClipLink> link;
    EXPECT_TRUE(eventually([&] { return (link = state_.current_link()) != nullptr; }, kLong));
    return link;
  }
  fs::path write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  config::testing::TempDir dir_;
  fs::path machine_ = dir_.path / "machine";
  std::unique_ptr<platform::SessionProvider> sessions_ = platform::sim::make_session_provider(dir_.path / "sessions");
  ManualClock clock_;
  ClipBridgeState state_;
  std::unique_ptr<ClipPipeServer> server_;
  int peers_ = 0;
};

TEST_F(ClipPipeAcrossProcesses, TheControllersFilesPlacedThroughATrayProcessArePastedThereWhole) {
  const auto offered = dir_.path / "controller";
  write_file(offered / "a.txt", pattern(5, 1));
  write_file(offered / "docs" / "x.txt", pattern(3000, 2));
  // Over one read's limit: the tray asks more than once.
  write_file(offered / "docs" / "sub" / "y.bin", pattern(kMaxReadLength + 500'000, 3));
  write_file(offered / "docs" / "sub" / "empty", {});
  ControllerAndHost peers;
  auto offer = peers.offer(peers.controller(), files::clip_items_from_paths({offered / "a.txt", offered / "docs"}));
  const auto key = files::peer_offer_key(offer.engine.tables->engine_number(), offer.clip);
  start_server();
  const auto pasted = dir_.path / "pasted";
  auto tray = peer({"tray", "--pipe-session", std::to_string(kAgentSession), "--paste-into", pasted.string()});
  ASSERT_TRUE(current_link());

  place_through_tray(state_, offer);
  // The tray process placed it, told the controller through the agent, and
  // its user pasted every file's bytes from the controller.
  EXPECT_EQ(tray->line_starting("pasted"), fmt::format("pasted {} 0x00000000", key)) << tray->errors();
  EXPECT_TRUE(eventually([&] { return !peers.controller().server->pending_ready().get()->has_value(); }));
  EXPECT_EQ(tree(pasted / std::to_string(key)), tree(offered));
  // The pasted streams went, and with them the agent's open files.
  EXPECT_TRUE(eventually([&] { return state_.open_remote_count() == 0; }));
}

TEST_F(ClipPipeAcrossProcesses, ATrayProcessServesTheUsersCopiedFilesToTheController) {
  const auto big = write_file(dir_.path / "user" / "big.bin", pattern(2 * kMaxReadLength + 17, 4));
  const auto small = write_file(dir_.path / "user" / "notes.txt", pattern(10, 5));
  start_server();
  auto tray = peer({"tray", "--pipe-session", std::to_string(kAgentSession), "--copied", big.string(), "--copied",
                    small.string()});
  auto link = current_link();
  ASSERT_TRUE(link);
  auto copied = read_copied_files_via_tray(*link);
  auto* paths = std::get_if<clipboard::tray_files::Paths>(&copied);
  ASSERT_TRUE(paths) << tray->errors();
  ASSERT_EQ(paths->paths, (Paths{big.string(), small.string()}));
  auto source = register_copied_files_with_tray(link, paths->paths);
  ASSERT_TRUE(source);

  // The host offers them; the controller reads each through the host, which
  // reads it from the tray process.
  ControllerAndHost peers;
  auto offer = peers.offer(peers.host(), source);
  auto remote = files::remote_clip_files(offer);
  for (const auto& item : remote->items()) {
    auto reader = remote->open(item.path, item.size, item.mtime);
    std::string got;
    std::vector<std::uint8_t> buffer(300'000);
    for (;;) {
      auto n = reader->read(buffer);
      ASSERT_TRUE(n) << files::file_error_text(n.error());
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    EXPECT_EQ(got, config::testing::read_file(dir_.path / "user" / item.path.back())) << item.path.back();
  }
}

TEST_F(ClipPipeAcrossProcesses, ATrayProcessOfAnotherSessionIsRefusedAndOneOfTheAgentsIsTaken) {
  log::Capture logs;
  start_server();
  // It names the agent's pipe, but the kernel puts it in session 2.
  auto stranger = peer({"tray", "--pipe-session", std::to_string(kAgentSession)}, kAgentSession + 1);
  ASSERT_TRUE(eventually([&] {
    return logs.contains(kClipTarget, log::Level::warn, "rejected a clipboard pipe from another session client_session=2");
  }, kLong)) << stranger->errors();
  EXPECT_EQ(state_.current_link(), nullptr);
  auto own = peer({"tray", "--pipe-session", std::to_string(kAgentSession)});
  auto link = current_link();
  ASSERT_TRUE(link);
  EXPECT_TRUE(std::holds_alternative<clipboard::tray_files::Paths>(read_copied_files_via_tray(*link)));
}

TEST_F(ClipPipeAcrossProcesses, ATrayProcessKilledWhileStoppedEndsTheWaitingRequestAndTheNextTrayServes) {
  start_server();
  auto tray = peer({"tray", "--pipe-session", std::to_string(kAgentSession)});
  auto link = current_link();
  ASSERT_TRUE(link);
  // Stopped, it can't answer; the test clock never moves, so only its end
  // can end the wait.
  tray->signal(SIGSTOP);
  std::optional<clipboard::TrayFilesAnswer> answer;
  std::jthread waiting([&] { answer = read_copied_files_via_tray(*link); });
  // On every path the tray goes before the wait is joined.
  struct Kill {
    PeerProcess& tray;
    ~Kill() { tray.signal(SIGKILL); }
  } kill_on_exit{*tray};
  ASSERT_TRUE(eventually([&] { return link->pending_count() == 1; }));
  tray->signal(SIGKILL);
  EXPECT_EQ(tray->wait(), 128 + SIGKILL);
  waiting.join();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<clipboard::tray_files::NoAnswer>(*answer));
  EXPECT_TRUE(eventually([&] { return state_.current_link() == nullptr; }));

  auto next = peer({"tray", "--pipe-session", std::to_string(kAgentSession)});
  auto second = current_link();
  ASSERT_TRUE(second);
  EXPECT_NE(second, link);
  EXPECT_TRUE(std::holds_alternative<clipboard::tray_files::Paths>(read_copied_files_via_tray(*second)));
}

TEST_F(ClipPipeAcrossProcesses, AnAgentProcessKilledLeavesItsNameToTheNextAndTheTrayReconnects) {
  const auto copied = write_file(dir_.path / "user" / "a.txt", pattern(4, 6));
  platform::sim::SimClipboard board;
  board.copy({{platform::clip::kHDrop, platform::clip::drop_files_bytes({utf8_to_utf16(copied.string())}), {}}});
  TrayClipEnv env;
  env.clipboard = &board;
  env.session = kAgentSession;
  env.owner = platform::PipeOwner{::geteuid()};
  env.clock = &clock_;
  TrayClipClient tray(std::move(env));
  // The agent asks this tray until it is connected; the tray's pauses
  // between attempts wait on the test clock.
  auto asked = [&](PeerProcess& agent) {
    return eventually([&] {
      agent.say("ask-copied");
      if (agent.line() == "copied " + copied.string()) return true;
      clock_.advance(1s);
      return false;
    }, kLong);
  };
  for (int round = 0; round < 2; ++round) {
    auto agent = peer({"agent", "--session", std::to_string(kAgentSession)});
    ASSERT_EQ(agent->line(), "serving") << agent->errors();
    ASSERT_TRUE(asked(*agent)) << round << agent->errors();
    // Killed, it leaves its socket file behind, which the next one replaces.
    agent->signal(SIGKILL);
    EXPECT_EQ(agent->wait(), 128 + SIGKILL);
    EXPECT_TRUE(fs::exists(machine_ / clip_pipe_name(kAgentSession)));
  }
}

// An independent peer of the pipe in Python: it writes its JSON as Python
// does (non-ASCII escaped, surrogate pairs, spaces, its own member order),
// reads our replies with Python's reader, and ends as processes do: at once
// after its last frame, or killed in the middle of one.
constexpr std::string_view kPythonPeer = R"PY(
import json, os, signal, socket, struct, sys
path, case = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(path)
def send(message, data=b""):
    text = json.dumps(message).encode()
    s.sendall(struct.pack("<II", len(text), len(data)) + text + data)
def receive(n):
    got = b""
    while len(got) < n:
        chunk = s.recv(n - len(got))
        if not chunk:
            sys.exit("the agent closed the pipe")
        got += chunk
    return got
def reply():
    json_len, data_len = struct.unpack("<II", receive(8))
    return json.loads(receive(json_len).decode()), receive(data_len)
if case == "names-then-ready":
    key = int(sys.argv[3])
    send({"recursive": True, "path": [sys.argv[4]], "key": key, "req": 41, "t": "remoteList"})
    listed, _ = reply()
    names = ["/".join(e["path"]) for e in listed["entries"]]
    print("listed", listed["req"], listed["error"], "|".join(names), flush=True)
    send({"key": key, "t": "ready"})
elif case == "cut":
    # Served first: a process gone before the agent took it would be refused.
    send({"t": "remoteList", "req": 1, "key": 0, "path": [], "recursive": False})
    reply()
    s.sendall(struct.pack("<II", 100, 10) + b'{"t":"ready",')
    os.kill(os.getpid(), signal.SIGKILL)
)PY";

TEST_F(ClipPipeAcrossProcesses, AnIndependentPeersJsonAndAbruptEndsAreServed) {
  log::Capture logs;
  const std::string folder = "d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80";  // "déjà 😀"
  const auto offered = dir_.path / "controller";
  write_file(offered / folder / "r\xC3\xA9sum\xC3\xA9.txt", pattern(7, 7));
  ControllerAndHost peers;
  auto offer = peers.offer(peers.controller(), files::clip_items_from_paths({offered / folder}));
  const auto key = files::peer_offer_key(offer.engine.tables->engine_number(), offer.clip);
  state_.add_placed(PlacedOffer{key, offer});
  start_server();
  config::testing::write_file(dir_.path / "peer.py", kPythonPeer);
  const auto pipe = (machine_ / clip_pipe_name(kAgentSession)).string();

  // Its ready is its last frame before it ends: still the controller hears it.
  auto named = start_process({"/usr/bin/python3", (dir_.path / "peer.py").string(), pipe, "names-then-ready",
                              std::to_string(key), folder});
  EXPECT_EQ(named->line(), "listed 41 None r\xC3\xA9sum\xC3\xA9.txt") << named->errors();
  EXPECT_EQ(named->wait(), 0) << named->errors();
  EXPECT_TRUE(eventually([&] { return !peers.controller().server->pending_ready().get()->has_value(); }));

  // Killed inside a frame: that connection ends, and the agent serves on.
  auto cut = start_process({"/usr/bin/python3", (dir_.path / "peer.py").string(), pipe, "cut"});
  EXPECT_EQ(cut->wait(), 128 + SIGKILL);
  EXPECT_TRUE(eventually([&] { return logs.contains(kClipTarget, log::Level::debug, "clipboard pipe read failed"); }));
  EXPECT_TRUE(eventually([&] { return state_.current_link() == nullptr; }));
  auto tray = peer({"tray", "--pipe-session", std::to_string(kAgentSession)});
  auto link = current_link();
  ASSERT_TRUE(link);
  EXPECT_TRUE(std::holds_alternative<clipboard::tray_files::Paths>(read_copied_files_via_tray(*link)));
}

// A process's "Vm...:" line of /proc/<pid>/status, in bytes.
std::uint64_t process_status_bytes(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}

// 40 trays each sending a listing of 16 MiB at once, more than the agent
// keeps connected: the agent process reads and decodes a few frames at a
// time, lets those it let go drop what they hold and serves the rest.
TEST_F(ClipPipeAcrossProcesses, FortyTraysLargeFramesAtOnceKeepTheAgentsMemoryBounded) {
  // Freed memory would otherwise stay resident in the sanitizer's quarantine.
  auto agent = start_process({(corvane::testing::binary_dir() / "src" / "corvane_clip_peer").string(), "agent",
                              "--session", std::to_string(kAgentSession)},
                             "quarantine_size_mb=16");
  agent->say("go");
  ASSERT_EQ(agent->line(), "serving") << agent->errors();
  const auto pid = agent->pid();
  const auto before = process_status_bytes(pid, "VmRSS");
  // A reply nobody waits for: read, decoded and dropped.
  std::string json = R"({"t":"listed","req":99,"entries":[)";
  const std::string entry = R"({"path":[")" + std::string(110, 'n') + R"("],"kind":"file","size":1,"mtime":null})";
  for (int i = 0; i < 100'000; ++i) json += (i == 0 ? "" : ",") + entry;
  json += R"(],"error":null})";
  ASSERT_LE(json.size(), 16u << 20);
  std::vector<std::uint8_t> frame(8);
  const auto json_len = static_cast<std::uint32_t>(json.size());
  std::memcpy(frame.data(), &json_len, 4);
  frame.insert(frame.end(), json.begin(), json.end());
  const std::string ask = R"({"t":"remoteList","req":7,"key":5,"path":["a"],"recursive":false})";
  std::vector<std::uint8_t> request(8);
  const auto ask_len = static_cast<std::uint32_t>(ask.size());
  std::memcpy(request.data(), &ask_len, 4);
  request.insert(request.end(), ask.begin(), ask.end());

  const auto path = machine_ / clip_pipe_name(kAgentSession);
  std::atomic<int> served{0}, let_go{0};
  {
    std::vector<std::jthread> trays;
    for (int t = 0; t < 40; ++t) {
      trays.emplace_back([&] {
        platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
        // A tray let go meanwhile can write no more.
        const auto put = [&](const std::vector<std::uint8_t>& bytes) {
          for (std::size_t at = 0; at < bytes.size();) {
            const auto n = ::send(fd.get(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
          }
          return true;
        };
        if (!put(frame) || !put(request)) {
          ++let_go;
          return;
        }
        pollfd ready{fd.get(), POLLIN, 0};
        char byte;
        if (::poll(&ready, 1, 120'000) == 1 && ::recv(fd.get(), &byte, 1, 0) == 1) {
          ++served;
        } else {
          ++let_go;
        }
      });
    }
  }
  EXPECT_EQ(served + let_go, 40);
  // Which ones it let go depends on the order their frames came in.
  EXPECT_GE(served.load(), 1) << "the agent served none";
  const auto peak = process_status_bytes(pid, "VmHWM");
  const auto after = process_status_bytes(pid, "VmRSS");
  std::fprintf(stderr, "the agent: %llu MiB more at the peak, %llu MiB more afterwards\n",
               static_cast<unsigned long long>((peak - before) >> 20), static_cast<unsigned long long>((after - before) >> 20));
  // 40 frames decoded at once took 1.22 GB; a few at a time well under.
  EXPECT_LT(peak - before, 400ull << 20);
  // The sanitizer's allocator keeps some of what was freed (the program's
  // own heap gives it back once the last large frame is done).
  EXPECT_LT(after - before, 200ull << 20);
}

}  // namespace
}  // namespace corvane::winsvc::clip
