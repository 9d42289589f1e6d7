// The clip pipe end to end over real local sockets: the agent's server and
// the tray's client, the tray serving the user's copied files, a tray of
// another session refused, a tray that reconnects, and frames the agent
// must survive or refuse.
#include "src/winsvc/clip/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/utf16.h"
#include "platform/sim/clipboard_sim.h"
#include "src/clipboard/agent_tray.h"
#include "src/clipboard/reader.h"
#include "src/clipboard/session_clipboard.h"
#include "src/clipboard/writer.h"
#include "src/config/test_support.h"
#include "src/host/virtual_display/device.h"
#include "link/file_tables.h"
#include "src/winsvc/clip/tray.h"
#include "tests/support/eventually.h"
#include "tests/support/memory.h"

namespace corvane::winsvc::clip {
namespace {

using namespace std::chrono_literals;
using corvane::testing::eventually;
namespace files = link::files;

constexpr std::uint32_t kSession = 1;

using corvane::testing::address_space;
constexpr std::uint64_t kMiB = 1024 * 1024;

// A raw client of the pipe, speaking frames by hand.
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  bool connected() const { return connected_; }
  // Whether the agent closed the pipe, seen within 10 s.
  bool closed_by_agent() {
    pollfd ready{fd_.get(), POLLIN, 0};
    if (::poll(&ready, 1, 10'000) <= 0) return false;
    char byte;
    return ::recv(fd_.get(), &byte, 1, MSG_PEEK) == 0;
  }
  void end_writing() { ::shutdown(fd_.get(), SHUT_WR); }
  // The agent may already have closed a connection it refused: no SIGPIPE.
  void write(std::span<const std::uint8_t> bytes) { (void)::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void write_frame(std::string_view json, std::uint32_t data_len = 0) {
    std::vector<std::uint8_t> frame(8);
    const auto json_len = static_cast<std::uint32_t>(json.size());
    std::memcpy(frame.data(), &json_len, 4);
    std::memcpy(frame.data() + 4, &data_len, 4);
    frame.insert(frame.end(), json.begin(), json.end());
    write(frame);
  }
  // The next frame, or none when the agent closed the pipe or sent nothing
  // for `limit`.
  std::optional<ClipPipeFrame> read_frame(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd ready{fd_.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    Stream stream{fd_.get()};
    auto frame = read_clip_frame(stream);
    if (!frame || !*frame) return std::nullopt;
    return std::move(**frame);
  }

 private:
  struct Stream final : ByteReader {
    int fd;
    explicit Stream(int f) : fd(f) {}
    Result<std::size_t> read_some(std::span<std::uint8_t> b) override {
      const auto n = ::read(fd, b.data(), b.size());
      if (n < 0) return fail("read failed");
      return static_cast<std::size_t>(n);
    }
  };
  platform::UniqueFd fd_;
  bool connected_ = false;
};

class ClipPipeTest : public ::testing::Test {
 protected:
  ClipPipeTest() {
    std::filesystem::create_directory(dir_.path / "machine");
    std::filesystem::permissions(dir_.path / "machine", std::filesystem::perms(0755));
    ::setenv("CORVANE_MACHINE_DIR", (dir_.path / "machine").c_str(), 1);
    sessions_ = platform::sim::make_session_provider(dir_.path / "sessions");
    EXPECT_TRUE(sessions_->assign_session(static_cast<int>(::getpid()), kSession));
  }
  ~ClipPipeTest() override {
    tray_.reset();
    server_.reset();
    ::unsetenv("CORVANE_MACHINE_DIR");
  }
  std::filesystem::path pipe_path() const { return dir_.path / "machine" / clip_pipe_name(kSession); }
  void start_server(std::uint32_t session = kSession) {
    auto started = ClipPipeServer::start(ClipServerEnv{session, &state_, sessions_.get(), &clock_});
    ASSERT_TRUE(started) << started.error().chain();
    server_ = std::move(*started);
  }
  void start_tray(std::function<void(std::shared_ptr<link::files::RemoteClipFiles>)> place = {},
                  std::function<void(std::uint64_t)> withdraw = {}) {
    TrayClipEnv env;
    env.place = std::move(place);
    env.withdraw = std::move(withdraw);
    env.clipboard = &board_;
    env.session = kSession;
    env.owner = platform::PipeOwner{::geteuid()};
    env.clock = &clock_;
    tray_ = std::make_unique<TrayClipClient>(std::move(env));
  }
  // The tray's link, once it connected (its retries wait on the test clock).
  std::shared_ptr<ClipLink> tray_link() {
    std::shared_ptr<ClipLink> link;
    EXPECT_TRUE(eventually([&] {
      link = state_.current_link();
      if (!link) clock_.advance(1s);
      return link != nullptr;
    }));
    return link;
  }
  std::filesystem::path write_file(const std::string& name, std::size_t size) {
    const auto path = dir_.path / name;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7 + i / 251));
    return path;
  }
  void copy_files(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::u16string> wide;
    for (const auto& p : paths) wide.push_back(utf8_to_utf16(p.string()));
    board_.copy({platform::sim::SimClipboard::Item{platform::clip::kHDrop, platform::clip::drop_files_bytes(wide), {}}});
  }

  config::testing::TempDir dir_;
  std::unique_ptr<platform::SessionProvider> sessions_;
  ManualClock clock_;
  ClipBridgeState state_;
  platform::sim::SimClipboard board_;
  std::unique_ptr<ClipPipeServer> server_;
  std::unique_ptr<TrayClipClient> tray_;
};

TEST_F(ClipPipeTest, TheTrayServesTheUsersCopiedFilesWhole) {
  // Over one read's limit, so the reader has to ask more than once.
  const auto big = write_file("big.bin", 1'048'576 + 4321);
  const auto small = write_file("small.txt", 10);
  copy_files({big, small});
  start_server();
  start_tray();
  auto link = tray_link();
  ASSERT_TRUE(link);

  auto copied = read_copied_files_via_tray(*link);
  auto* paths = std::get_if<clipboard::tray_files::Paths>(&copied);
  ASSERT_TRUE(paths);
  ASSERT_EQ(paths->paths, (Paths{big.string(), small.string()}));

  auto source = register_copied_files_with_tray(link, paths->paths);
  ASSERT_TRUE(source);
  const auto items = source->items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].path, (Names{"big.bin"}));
  EXPECT_EQ(items[0].size, 1'048'576u + 4321);

  auto opened = source->open({"big.bin"}, 0);
  ASSERT_TRUE(opened);
  std::vector<std::uint8_t> got, chunk(4 * kMaxReadLength);
  for (;;) {
    auto n = opened->reader->read(chunk);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    EXPECT_LE(*n, 1'048'576u);
    got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  std::ifstream in(big, std::ios::binary);
  const std::vector<std::uint8_t> want((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, want);

  auto missing = source->open({"gone.txt"}, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), FileError::NotFound);
}

TEST_F(ClipPipeTest, TheControllersOwnFilesAndUnusablePathsAreNotOffered) {
  start_server();
  start_tray();
  auto link = tray_link();
  ASSERT_TRUE(link);
  struct Case {
    const char* name;
    std::function<void()> copy;
    Paths want;
  };
  const auto kept = write_file("kept.txt", 3);
  const std::vector<Case> cases{
      {"the controller's virtual files",
       [&] {
         board_.copy({{board_.register_format(clipboard::kRemoteFilesFormat), {1}, {}},
                      {platform::clip::kHDrop, platform::clip::drop_files_bytes({utf8_to_utf16(kept.string())}), {}}});
       },
       {}},
      {"a path that isn't Unicode",
       [&] {
         std::u16string lone = utf8_to_utf16((dir_.path / "x").string());
         lone.push_back(char16_t(0xD800));
         board_.copy({{platform::clip::kHDrop, platform::clip::drop_files_bytes({lone, utf8_to_utf16(kept.string())}), {}}});
       },
       {kept.string()}},
      {"no file list", [&] { board_.copy_text("just text"); }, {}},
  };
  for (const auto& c : cases) {
    c.copy();
    auto copied = read_copied_files_via_tray(*link);
    auto* paths = std::get_if<clipboard::tray_files::Paths>(&copied);
    ASSERT_TRUE(paths) << c.name;
    EXPECT_EQ(paths->paths, c.want) << c.name;
  }
}

TEST_F(ClipPipeTest, ATrayOfAnotherSessionIsRefused) {
  start_server(kSession + 1);
  RawClient client(dir_.path / "machine" / clip_pipe_name(kSession + 1));
  ASSERT_TRUE(client.connected());
  // The agent closes it without a word, and never takes it as its tray.
  EXPECT_FALSE(client.read_frame());
  EXPECT_EQ(state_.current_link(), nullptr);
}

TEST_F(ClipPipeTest, ATrayReconnectsAfterTheAgentRestarts) {
  start_server();
  start_tray();
  auto first = tray_link();
  ASSERT_TRUE(first);
  server_.reset();
  EXPECT_EQ(state_.current_link(), nullptr);
  EXPECT_FALSE(first->request(msg::ReadCopied{}, std::chrono::seconds(35)));
  start_server();
  auto second = tray_link();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(std::holds_alternative<clipboard::tray_files::Paths>(read_copied_files_via_tray(*second)));
}

TEST_F(ClipPipeTest, ATrayThatGoesAwayEndsTheHostsWaitingRequestAtOnce) {
  start_server();
  auto client = std::make_unique<RawClient>(pipe_path());
  ASSERT_TRUE(client->connected());
  std::shared_ptr<ClipLink> link;
  ASSERT_TRUE(eventually([&] { return (link = state_.current_link()) != nullptr; }));
  // The test clock never moves, so only the disconnect can end the wait.
  std::optional<clipboard::TrayFilesAnswer> answer;
  std::jthread waiting([&] { answer = read_copied_files_via_tray(*link); });
  auto asked = client->read_frame();
  ASSERT_TRUE(asked);
  EXPECT_TRUE(std::holds_alternative<msg::ReadCopied>(asked->message));
  client.reset();
  waiting.join();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<clipboard::tray_files::NoAnswer>(*answer));
  EXPECT_TRUE(eventually([&] { return state_.current_link() == nullptr; }));
}

TEST_F(ClipPipeTest, BadFramesEndTheConnectionAndStrayOnesDoNot) {
  start_server();
  struct Case {
    const char* name;
    std::function<void(RawClient&)> send;
    bool ends;
  };
  const std::vector<Case> cases{
      {"JSON over its limit", [](RawClient& c) {
         const std::uint32_t header[2] = {kMaxFrameJson + 1, 0};
         c.write(std::span(reinterpret_cast<const std::uint8_t*>(header), 8));
       }, true},
      {"data over its limit", [](RawClient& c) { c.write_frame(R"({"t":"ready","key":1})", kMaxFrameData + 1); }, true},
      {"JSON that isn't a message", [](RawClient& c) { c.write_frame(R"({"t":"nonsense"})"); }, true},
      {"an end inside the JSON", [](RawClient& c) {
         const std::uint32_t header[2] = {100, 0};
         c.write(std::span(reinterpret_cast<const std::uint8_t*>(header), 8));
         c.end_writing();
       }, true},
      {"a reply nobody waits for, a ready and a host request",
       [](RawClient& c) {
         c.write_frame(R"({"t":"listed","req":99,"entries":[],"error":null})");
         c.write_frame(R"({"t":"ready","key":5})");
         c.write_frame(R"({"t":"place","key":5,"items":[]})");
       }, false},
  };
  for (const auto& c : cases) {
    RawClient client(pipe_path());
    ASSERT_TRUE(client.connected()) << c.name;
    c.send(client);
    if (c.ends) {
      EXPECT_FALSE(client.read_frame()) << c.name;
      continue;
    }
    // Still served: a listing of an offer that isn't placed is answered.
    client.write_frame(R"({"t":"remoteList","req":7,"key":5,"path":["a"],"recursive":false})");
    auto reply = client.read_frame();
    ASSERT_TRUE(reply) << c.name;
    auto* listed = std::get_if<msg::Listed>(&reply->message);
    ASSERT_TRUE(listed) << c.name;
    EXPECT_EQ(listed->req, 7u);
    EXPECT_EQ(listed->error, FileError::Expired);
  }
}

TEST_F(ClipPipeTest, AReadOfAFileNoOfferNamesIsExpiredAndOpensNothing) {
  start_server();
  RawClient client(pipe_path());
  ASSERT_TRUE(client.connected());
  client.write_frame(
      R"({"t":"remoteRead","req":3,"key":9,"file":4,"path":["a"],"size":10,"mtime":null,"offset":0,"len":5})");
  auto reply = client.read_frame();
  ASSERT_TRUE(reply);
  auto* data = std::get_if<msg::Data>(&reply->message);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->error, FileError::Expired);
  EXPECT_TRUE(data->eof);
  EXPECT_TRUE(reply->data.empty());
  EXPECT_EQ(state_.open_remote_count(), 0u);
}

TEST_F(ClipPipeTest, RequestsAndConnectionsKeepNoThreadsOnceAnswered) {
  start_server();
  const auto before = address_space();
  {
    RawClient client(pipe_path());
    ASSERT_TRUE(client.connected());
    for (int i = 0; i < 2000; ++i) {
      client.write_frame(fmt::format(
          R"({{"t":"remoteRead","req":{},"key":9,"file":{},"path":["a"],"size":10,"mtime":null,"offset":0,"len":5}})",
          i, i));
      auto reply = client.read_frame();
      ASSERT_TRUE(reply) << i;
      ASSERT_EQ(std::get<msg::Data>(reply->message).error, FileError::Expired);
    }
  }
  for (int i = 0; i < 300; ++i) {
    RawClient client(pipe_path());
    ASSERT_TRUE(client.connected());
    client.write_frame(R"({"t":"remoteList","req":7,"key":5,"path":["a"],"recursive":false})");
    ASSERT_TRUE(client.read_frame()) << i;
  }
  // Thousands of 8 MiB stacks if the threads were kept until the end.
  EXPECT_LT(address_space(), before + 512 * kMiB) << (address_space() - before) / kMiB << " MiB more";
}

TEST_F(ClipPipeTest, SixteenIdleConnectionsDontLockTheUsersTrayOut) {
  start_server();
  const auto asked = [](RawClient& c, std::uint64_t req) {
    c.write_frame(fmt::format(R"({{"t":"remoteList","req":{},"key":5,"path":["a"],"recursive":false}})", req));
    auto reply = c.read_frame();
    return reply && std::get<msg::Listed>(reply->message).req == req;
  };
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(std::make_unique<RawClient>(pipe_path()));
    ASSERT_TRUE(asked(*idle.back(), 1)) << i;
  }
  ASSERT_TRUE(asked(*idle[0], 2));  // the first isn't idle any more
  RawClient tray(pipe_path());
  ASSERT_TRUE(asked(tray, 3));
  EXPECT_TRUE(idle[1]->closed_by_agent());  // let go for the new one
  EXPECT_TRUE(asked(*idle[0], 4));
  EXPECT_TRUE(asked(*idle[2], 4));
}

}  // namespace
}  // namespace corvane::winsvc::clip

namespace corvane::winsvc::clip {
namespace {

TEST_F(ClipPipeTest, LocalReadsAnswerWithinTheirLimits) {
  const auto file = write_file("ten.bin", 10);
  start_server();
  start_tray();
  auto link = tray_link();
  ASSERT_TRUE(link);
  auto items = link->request(msg::Local{0, 100, {file.string()}});
  ASSERT_TRUE(items && std::holds_alternative<msg::Items>(items->message));
  auto opened = link->request(msg::LocalOpen{0, 100, 200, {"ten.bin"}, 4});
  ASSERT_TRUE(opened);
  ASSERT_TRUE(std::get<msg::Opened>(opened->message).entry);
  struct Case {
    const char* name;
    std::uint64_t file;
    std::uint32_t len;
    std::optional<FileError> error;
    bool eof;
    std::size_t bytes;
  };
  const std::vector<Case> cases{
      {"nothing asked", 200, 0, std::nullopt, false, 0},
      {"more than there is, from the opened offset", 200, 3 * kMaxReadLength, std::nullopt, true, 6},
      {"at the end", 200, 5, std::nullopt, true, 0},
      {"a file never opened", 201, 5, FileError::Expired, true, 0},
  };
  for (const auto& c : cases) {
    auto reply = link->request(msg::LocalRead{0, c.file, c.len});
    ASSERT_TRUE(reply) << c.name;
    const auto& data = std::get<msg::Data>(reply->message);
    EXPECT_EQ(data.error, c.error) << c.name;
    EXPECT_EQ(data.eof, c.eof) << c.name;
    EXPECT_EQ(reply->data.size(), c.bytes) << c.name;
  }
  // Once closed and dropped, the numbers name nothing.
  link->send(msg::LocalClose{200});
  link->send(msg::LocalDrop{100});
  auto listed = link->request(msg::LocalList{0, 100, {"ten.bin"}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(std::get<msg::Listed>(listed->message).error, FileError::Expired);
  auto read = link->request(msg::LocalRead{0, 200, 5});
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<msg::Data>(read->message).error, FileError::Expired);
}

TEST_F(ClipPipeTest, TheTraysLocalRequestsKeepNoThreadsOnceAnswered) {
  start_server();
  start_tray();
  auto link = tray_link();
  ASSERT_TRUE(link);
  const auto before = address_space();
  for (int i = 0; i < 2000; ++i) {
    auto reply = link->request(msg::LocalRead{0, 99, 5});
    ASSERT_TRUE(reply) << i;
    ASSERT_EQ(std::get<msg::Data>(reply->message).error, FileError::Expired);
  }
  EXPECT_LT(address_space(), before + 512 * kMiB) << (address_space() - before) / kMiB << " MiB more";
}

}  // namespace
}  // namespace corvane::winsvc::clip

namespace corvane::winsvc::clip {
namespace {

// Ready messages (and offers) the controller would get, from any thread.
class ReadySink final : public files::FileMsgSink {
 public:
  ReadySink(std::mutex& mutex, std::vector<std::uint32_t>& readies, std::vector<proto::file_msg::Offer>& offers)
      : mutex_(mutex), readies_(readies), offers_(offers) {}
  bool send(proto::FileMsg msg) override {
    std::lock_guard lock(mutex_);
    if (auto* ready = std::get_if<proto::file_msg::Ready>(&msg)) readies_.push_back(ready->clip);
    if (auto* offer = std::get_if<proto::file_msg::Offer>(&msg)) offers_.push_back(std::move(*offer));
    if (auto* list = std::get_if<proto::file_msg::List>(&msg)) lists_.push_back(std::move(*list));
    return true;
  }
  std::vector<proto::file_msg::List> lists_;  // under the mutex
  void close() override {}

 private:
  std::mutex& mutex_;
  std::vector<std::uint32_t>& readies_;
  std::vector<proto::file_msg::Offer>& offers_;
};

class ClipPlacingTest : public ClipPipeTest {
 protected:
  files::PeerOffer offer(std::uint32_t clip) {
    proto::FileEntry entry;
    entry.kind = proto::FileKind::File;
    entry.path = {"doc" + std::to_string(clip) + ".txt"};
    entry.size = 5;
    return files::PeerOffer{files::SessionFiles{tables_, server_files_, &clock_},
                            std::make_shared<const Entries>(Entries{entry}), clip, false};
  }
  std::vector<std::uint32_t> readies() {
    std::lock_guard lock(mutex_);
    return readies_;
  }
  // A tray whose virtual-files thread places at once and records withdrawals.
  void start_placing_tray() {
    start_tray(
        [this](std::shared_ptr<files::RemoteClipFiles> placed) {
          {
            std::lock_guard lock(mutex_);
            placed_.push_back(placed);
          }
          placed->ready();
        },
        [this](std::uint64_t key) {
          std::lock_guard lock(mutex_);
          withdrawn_.push_back(key);
        });
  }

  boost::asio::io_context io_;
  std::mutex mutex_;
  std::vector<std::uint32_t> readies_;
  std::vector<proto::file_msg::Offer> offers_;
  std::vector<std::shared_ptr<files::RemoteClipFiles>> placed_;
  std::vector<std::uint64_t> withdrawn_;
  std::shared_ptr<link::FilesEngine> tables_ = std::make_shared<link::FilesEngine>(io_.get_executor(), link::secure::Bytes32{});
  ReadySink* sink_ = nullptr;
  std::shared_ptr<files::FilesServer> server_files_ = std::make_shared<files::FilesServer>(
      io_.get_executor(), clock_, [this] {
        auto sink = std::make_unique<ReadySink>(mutex_, readies_, offers_);
        sink_ = sink.get();
        return sink;
      }(),
      std::make_shared<Watch<std::optional<std::uint32_t>>>(std::nullopt), io_.get_executor());
};

// The process is the host agent, with its road to the tray over the test's
// bridge record, while this lives.
class AsHostAgent {
 public:
  explicit AsHostAgent(ClipBridgeState& state) {
    host::virtual_display::set_running_as_host_agent(true);
    clipboard::install_agent_tray(make_agent_tray(state));
  }
  ~AsHostAgent() {
    clipboard::install_agent_tray(nullptr);
    host::virtual_display::set_running_as_host_agent(false);
  }
};

// The user copies two files while the agent's session syncs its clipboard:
// the session hears of them through the tray, registers them with it and
// offers them to the controller as the tray named them. The paths travel to
// the blocking pool and back.
TEST_F(ClipPlacingTest, TheAgentsSessionOffersTheUsersCopiedFilesThroughTheTray) {
  start_server();
  start_tray();
  ASSERT_TRUE(tray_link());
  const AsHostAgent agent(state_);
  boost::asio::thread_pool pool(2);
  auto tray = clipboard::agent_tray();
  clipboard::ClipReadState reads{clipboard::ClipReadEnv{&board_, &Clock::system(), pool.get_executor(), [] { return false; },
                                                        [tray] { return tray->copied_files(); }}};
  clipboard::ClipWriter writer{clipboard::ClipWriterEnv{&board_, &Clock::system(), pool.get_executor()}};
  auto part = clipboard::make_session_clipboard(clipboard::SessionClipboardEnv{
      server_files_, tables_, io_.get_executor(), &Clock::system(), &reads, &writer, &board_});
  ASSERT_TRUE(part->agent_mode());
  ASSERT_TRUE(part->tray_connected());
  part->restart_watch();
  // Names longer than a short string holds: their bytes live on the heap.
  const auto report = write_file("quarterly report of the north office.txt", 40);
  const auto photos = write_file("photographs from the trip.bin", 2000);
  copy_files({report, photos});

  const auto run = [&]<class T>(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    boost::asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out = std::move(value);
    });
    io_.restart();
    io_.run();
    return std::move(*out);
  };
  host::clipboard_poll::Paths copied;
  ASSERT_TRUE(eventually([&] {
    auto polled = run(part->poll());
    if (auto* paths = std::get_if<host::clipboard_poll::Paths>(&polled)) copied = std::move(*paths);
    return !copied.paths.empty();
  }));
  ASSERT_EQ(copied.paths, (Paths{report.string(), photos.string()}));
  auto source = run(part->read_through_tray(copied.paths));
  EXPECT_EQ(source.items, 2u);
  part->offer(std::move(source));
  ASSERT_TRUE(eventually([&] {
    io_.restart();
    io_.poll();
    std::lock_guard lock(mutex_);
    return !offers_.empty();
  }));
  std::lock_guard lock(mutex_);
  ASSERT_EQ(offers_.size(), 1u);
  ASSERT_EQ(offers_[0].items.size(), 2u);
  EXPECT_EQ(offers_[0].items[0].path, (Names{"quarterly report of the north office.txt"}));
  EXPECT_EQ(offers_[0].items[1].path, (Names{"photographs from the trip.bin"}));
  EXPECT_EQ(offers_[0].items[1].size, 2000u);
}

TEST_F(ClipPlacingTest, WithoutATrayTheControllerHearsReadyAtOnce) {
  place_through_tray(state_, offer(3));
  EXPECT_EQ(readies(), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(state_.placed_count(), 1u);
}

TEST_F(ClipPlacingTest, TheTrayPlacesTheOfferAndItsReadyReachesTheController) {
  start_server();
  start_placing_tray();
  ASSERT_TRUE(tray_link());
  // One after another: a ready for an offer pushed out meanwhile goes nowhere.
  for (std::uint32_t clip = 1; clip <= 5; ++clip) {
    place_through_tray(state_, offer(clip));
    ASSERT_TRUE(eventually([&] { return readies().size() == clip; }));
  }
  EXPECT_EQ(readies(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  // Replaced offers stay readable while a paste of them may run: the newest
  // four of the five.
  EXPECT_EQ(state_.placed_count(), 4u);
  EXPECT_FALSE(state_.find_placed(files::peer_offer_key(tables_->engine_number(), 1)));
  EXPECT_TRUE(state_.find_placed(files::peer_offer_key(tables_->engine_number(), 2)));
  const auto key = files::peer_offer_key(tables_->engine_number(), 5);
  {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(placed_.size(), 5u);
    EXPECT_EQ(placed_.back()->key(), key);
    EXPECT_EQ(placed_.back()->items().front().path, (Names{"doc5.txt"}));
  }
  withdraw_through_tray(state_, key);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex_);
    return withdrawn_ == std::vector<std::uint64_t>{key};
  }));
  EXPECT_EQ(state_.placed_count(), 3u);
  EXPECT_FALSE(state_.find_placed(key));
}

TEST_F(ClipPlacingTest, AfterAReconnectAnOldOffersReadsFailClosedAndSendNothing) {
  start_server();
  start_placing_tray();
  ASSERT_TRUE(tray_link());
  place_through_tray(state_, offer(1));
  ASSERT_TRUE(eventually([&] { return readies().size() == 1; }));
  std::shared_ptr<files::RemoteClipFiles> old;
  {
    std::lock_guard lock(mutex_);
    old = placed_.front();
  }
  server_.reset();
  start_server();
  ASSERT_TRUE(tray_link());
  auto listed = old->list({"doc1.txt"}, false);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), FileError::Closed);
  std::vector<std::uint8_t> buffer(5);
  auto reader = old->open({"doc1.txt"}, 5, std::nullopt);
  auto read = reader->read(buffer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), FileError::Closed);
}

}  // namespace
}  // namespace corvane::winsvc::clip

namespace corvane::winsvc::clip {
namespace {

TEST_F(ClipPipeTest, APipeOfAnotherOwnerIsWarnedAboutOncePerRunOfRefusals) {
  log::Capture logs;
  start_server();
  TrayClipEnv env;
  env.clipboard = &board_;
  env.session = kSession;
  env.owner = platform::PipeOwner{::geteuid() + 1};  // not who serves it
  env.clock = &clock_;
  tray_ = std::make_unique<TrayClipClient>(std::move(env));
  // Each refused attempt still reaches the server before the tray leaves.
  ASSERT_TRUE(eventually([&] {
    clock_.advance(1s);
    return logs.count(kClipTarget, log::Level::info, "the tray is handling clipboard files") >= 3;
  }));
  tray_.reset();
  EXPECT_EQ(logs.count(kClipTarget, log::Level::warn, "isn't served by Corvane, ignoring it"), 1u);
}

TEST_F(ClipPlacingTest, RequestsBeyondWhatAConnectionRunsAndKeepWaitingAreAnsweredBusy) {
  // The controller never answers: each listing waits for its page.
  auto guard = boost::asio::make_work_guard(io_);
  std::jthread engine([&] { io_.run(); });
  auto stop_engine = std::shared_ptr<void>(nullptr, [&](void*) {
    guard.reset();
    io_.stop();
  });
  place_through_tray(state_, offer(1));
  const auto key = files::peer_offer_key(tables_->engine_number(), 1);
  start_server();
  RawClient client(pipe_path());
  ASSERT_TRUE(client.connected());
  constexpr int kAsked = 100;
  for (int i = 0; i < kAsked; ++i) {
    client.write_frame(fmt::format(R"({{"t":"remoteList","req":{},"key":{},"path":["doc1.txt"],"recursive":false}})",
                                   i, key));
  }
  int busy = 0, answered = 0;
  while (answered < kAsked) {
    auto reply = client.read_frame(100ms);
    if (!reply) {
      // The waits for pages run out; advanced on the engine's thread, where
      // the waits' timers live.
      boost::asio::post(io_, [this] { clock_.advance(30s); });
      continue;
    }
    ++answered;
    if (std::get<msg::Listed>(reply->message).error == FileError::Busy) ++busy;
  }
  EXPECT_GE(busy, kAsked - static_cast<int>(kRequestThreads + kQueuedRequests));
  EXPECT_LE(busy, kAsked - static_cast<int>(kQueuedRequests));
}

}  // namespace
}  // namespace corvane::winsvc::clip

namespace corvane::winsvc::clip {
namespace {

// The controller's side of listings in the placing tests: it answers each
// List the agent sends with the pages the test gives, on the engine's thread.
class ListingsTest : public ClipPlacingTest {
 protected:
  ListingsTest() {
    engine_ = std::jthread([this] { io_.run(); });
  }
  ~ListingsTest() override {
    guard_.reset();
    io_.stop();
  }
  // The next List the agent sent the controller.
  std::optional<proto::file_msg::List> next_list() {
    std::optional<proto::file_msg::List> list;
    EXPECT_TRUE(eventually(
        [&] {
          std::lock_guard lock(mutex_);
          if (sink_->lists_.size() <= answered_) return false;
          list = sink_->lists_[answered_++];
          return true;
        },
        60s));
    return list;
  }
  void answer(const proto::file_msg::List& list, Entries page, std::optional<std::uint32_t> next) {
    boost::asio::post(io_, [this, m = proto::FileMsg{proto::file_msg::Listing{list.req, std::move(page), next, {}}}] {
      tables_->handle_file_message(m);
    });
  }
  std::uint64_t key() const { return files::peer_offer_key(tables_->engine_number(), 1); }

  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::jthread engine_;
  std::size_t answered_ = 0;
};

proto::FileEntry listed_file(std::size_t components, std::size_t name_bytes = 1) {
  proto::FileEntry e;
  e.kind = proto::FileKind::File;
  e.path.assign(components, std::string(name_bytes, 'n'));
  return e;
}

// The controller's listing reaches the tray whole when the tray's reader takes
// it (100,000 entries, 1,048,576 names and paths, 65,536 bytes of JSON an
// entry), and one past any of these is answered `tooMany`, with the tray's
// connection going on, instead of a reply the tray refuses with its session.
TEST_F(ListingsTest, AListingPastWhatTheTrayReadsIsAnsweredTooManyAndTheTrayStaysConnected) {
  start_server();
  start_placing_tray();
  const auto link = tray_link();
  ASSERT_TRUE(link);
  place_through_tray(state_, offer(1));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex_);
    return placed_.size() == 1;
  }));
  auto placed = [&] {
    std::lock_guard lock(mutex_);
    return placed_.front();
  }();
  const auto one = listed_file(1);
  const auto entry_of = [&](std::size_t bytes) {
    // `{"path":["` + name + `"],"kind":"file","size":0,"mtime":null}`
    return listed_file(1, bytes - 49);
  };
  struct Case {
    const char* name;
    std::vector<Entries> pages;  // the controller's, a next cursor after all but the last
    bool whole;
  };
  std::vector<Case> cases;
  // Fetching gives up past 100,000 only while pages are still to come.
  cases.push_back({"100,000 entries", {Entries(60'000, one), Entries(40'000, one)}, true});
  cases.push_back({"100,001 entries", {Entries(100'000, one), Entries(1, one)}, false});
  cases.push_back({"1,048,576 names", {Entries(104, listed_file(10'000)), Entries(1, listed_file(8'576))}, true});
  cases.push_back({"1,048,577 names", {Entries(104, listed_file(10'000)), Entries(1, listed_file(8'577))}, false});
  cases.push_back({"an entry of 65,536 bytes", {Entries(1, entry_of(65'536))}, true});
  cases.push_back({"an entry of 65,537 bytes", {Entries(1, entry_of(65'537))}, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t total = 0;
    for (const auto& p : c.pages) total += p.size();
    auto listing = std::async(std::launch::async, [&] { return placed->list({"folder"}, true); });
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
      auto list = next_list();
      ASSERT_TRUE(list);
      EXPECT_EQ(list->path, (Names{"folder"}));
      answer(*list, c.pages[i], i + 1 < c.pages.size() ? std::optional<std::uint32_t>(list->cursor + c.pages[i].size()) : std::nullopt);
    }
    auto listed = listing.get();
    if (c.whole) {
      ASSERT_TRUE(listed) << static_cast<int>(listed.error());
      EXPECT_EQ(listed->size(), total);
    } else {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error(), FileError::TooMany);
    }
    EXPECT_EQ(state_.current_link(), link) << "the tray's connection ended";
  }
}

// A listing of the user's folder that the agent's reader wouldn't take
// (100,001 entries) is answered `tooMany` by the tray, and the agent's
// connection to it goes on; 100,000 come whole.
TEST_F(ClipPipeTest, ATraysListingPastWhatTheAgentReadsIsAnsweredTooMany) {
  const auto folder = dir_.path / "many";
  std::filesystem::create_directory(folder);
  for (int i = 0; i < 100'001; ++i) {
    platform::UniqueFd made(::open((folder / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(made) << i;
  }
  start_server();
  start_tray();
  auto link = tray_link();
  ASSERT_TRUE(link);
  auto items = link->request(msg::Local{0, 100, {folder.string()}});
  ASSERT_TRUE(items && std::holds_alternative<msg::Items>(items->message));
  auto over = link->request(msg::LocalList{0, 100, {"many"}});
  ASSERT_TRUE(over) << "the agent's connection ended";
  EXPECT_EQ(std::get<msg::Listed>(over->message).error, FileError::TooMany);
  EXPECT_TRUE(std::get<msg::Listed>(over->message).entries.empty());
  std::filesystem::remove(folder / "0");
  auto at = link->request(msg::LocalList{0, 100, {"many"}});
  ASSERT_TRUE(at);
  EXPECT_EQ(std::get<msg::Listed>(at->message).error, std::nullopt);
  EXPECT_EQ(std::get<msg::Listed>(at->message).entries.size(), 100'000u);
  EXPECT_EQ(state_.current_link(), link);
}

// Eight listings each waiting the full 30 s for a page from the controller
// hold up no read: a read sent behind them is answered while they wait.
TEST_F(ListingsTest, EightHungListingsHoldUpNoRead) {
  place_through_tray(state_, offer(1));
  start_server();
  RawClient client(pipe_path());
  ASSERT_TRUE(client.connected());
  for (int req = 1; req <= 8; ++req) {
    client.write_frame(fmt::format(R"({{"t":"remoteList","req":{},"key":{},"path":["doc1.txt"],"recursive":false}})",
                                   req, key()));
  }
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(next_list()) << i;  // all eight wait for their pages
  client.write_frame(
      R"({"t":"remoteRead","req":9,"key":77,"file":4,"path":["a"],"size":10,"mtime":null,"offset":0,"len":5})");
  auto read = client.read_frame();
  ASSERT_TRUE(read) << "the read waited behind the listings";
  ASSERT_TRUE(std::holds_alternative<msg::Data>(read->message));
  EXPECT_EQ(std::get<msg::Data>(read->message).req, 9u);
  EXPECT_EQ(std::get<msg::Data>(read->message).error, FileError::Expired);
  // The listings give up once their 30 s have passed.
  boost::asio::post(io_, [this] { clock_.advance(30s); });
  for (int i = 0; i < 8; ++i) {
    auto listed = client.read_frame();
    ASSERT_TRUE(listed) << i;
    EXPECT_EQ(std::get<msg::Listed>(listed->message).error, FileError::Closed);
  }
}

// Threads that can't start: the request is answered (busy) rather than left
// waiting for a thread that never comes, the count of running threads is
// given back (so the end of the connection doesn't wait for ever), and once
// threads start again requests run.
TEST(ClipRequestThreadsTest, AThreadThatCantStartIsGivenBackAndItsRequestAnswered) {
  std::atomic<int> refusals{2};
  const auto start = [&](std::function<void()> body) {
    if (refusals.fetch_sub(1) > 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
    }
    return std::jthread(std::move(body));
  };
  std::mutex mutex;
  std::vector<ClipPipeFrame> sent;
  auto link = std::make_shared<ClipLink>(
      [&](ClipPipeFrame f) {
        std::lock_guard lock(mutex);
        sent.push_back(std::move(f));
        return true;
      },
      Clock::system());
  const auto sent_count = [&] {
    std::lock_guard lock(mutex);
    return sent.size();
  };
  ClipBridgeState state;
  {
    AgentDispatch dispatch(state, link, start);
    dispatch(ClipPipeFrame{msg::RemoteList{1, 5, {"a"}, false}, {}});
    dispatch(ClipPipeFrame{msg::RemoteRead{2, 5, 3, {"a"}, 10, std::nullopt, 0, 5}, {}});
    ASSERT_EQ(sent_count(), 2u);
    EXPECT_EQ(std::get<msg::Listed>(sent[0].message).error, FileError::Busy);
    EXPECT_EQ(std::get<msg::Data>(sent[1].message).error, FileError::Busy);
    // No offer has key 5: run, they answer `expired`.
    dispatch(ClipPipeFrame{msg::RemoteList{3, 5, {"a"}, false}, {}});
    ASSERT_TRUE(eventually([&] { return sent_count() == 3; }));
    EXPECT_EQ(std::get<msg::Listed>(sent[2].message).error, FileError::Expired);
  }  // joins its threads

  // With a thread running, a request whose own thread can't start waits
  // for that one instead.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> ran{0};
  bool first = true;
  RequestWorkers workers(2, 4, [&](std::function<void()> body) {
    if (!std::exchange(first, false)) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
    }
    return std::jthread(std::move(body));
  });
  ASSERT_TRUE(workers.start([&] {
    released.wait();
    ++ran;
  }));
  ASSERT_TRUE(workers.start([&] { ++ran; }));
  EXPECT_EQ(workers.threads(), 1u);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return ran == 2; }));
  workers.join();
}

// A connection closed while frames it hasn't read yet wait on its socket
// (let go for a newer tray) dispatches none of them, and stops reading a
// large frame in the middle.
TEST(ClipConnectionTest, AClosedConnectionDispatchesNothingMoreItHasNotDispatched) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  platform::UniqueFd tray(pair[1]);
  ManualClock clock;
  FrameBudget budget(clock);
  ClipConnection connection(platform::UniqueFd(pair[0]), clock, &budget);
  std::promise<void> in_first, release_first;
  auto release = release_first.get_future();
  std::atomic<int> dispatched{0};
  std::jthread reader([&] {
    connection.run([&](ClipPipeFrame) {
      if (dispatched++ == 0) {
        in_first.set_value();
        release.wait();
      }
    });
  });
  struct Writer final : ByteWriter {
    int fd;
    explicit Writer(int f) : fd(f) {}
    Result<void> write_all(std::span<const std::uint8_t> b) override {
      if (::send(fd, b.data(), b.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(b.size())) return fail("short");
      return {};
    }
  } writer(tray.get());
  ASSERT_TRUE(write_clip_frame(writer, msg::Ready{1}, {}));
  in_first.get_future().wait();
  // Queued on the socket while the first is being handled.
  for (std::uint64_t key = 2; key <= 5; ++key) ASSERT_TRUE(write_clip_frame(writer, msg::Ready{key}, {}));
  // And the start of a frame of 1 MiB of data.
  const std::uint32_t header[2] = {20, 1 << 20};
  ASSERT_EQ(::send(tray.get(), header, 8, MSG_NOSIGNAL), 8);
  connection.close();
  release_first.set_value();
  reader.join();
  EXPECT_EQ(dispatched.load(), 1);
  EXPECT_EQ(budget.held(), 0u);
}

// Frames waiting for room are let in in the order they came: one that
// would fit now waits behind an earlier, larger one, and one that gives up
// waiting lets the next in.
TEST(ClipFrameBudgetTest, FramesWaitingForRoomAreLetInInTheOrderTheyCame) {
  ManualClock clock;
  FrameBudget budget(clock, 100);
  const auto frame = [](std::uint32_t bytes) { return ClipFrameHeader{bytes, 0}; };
  auto first = budget.take(frame(60), {}, [] {});
  ASSERT_TRUE(first);
  std::atomic<int> taken{0};
  std::stop_source give_up;
  std::jthread large([&] {
    if (budget.take(frame(60), give_up.get_token(), [] {})) ++taken;
  });
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  std::optional<FrameBudget::Hold> small_hold;
  std::jthread small([&] {
    small_hold = budget.take(frame(30), {}, [] {});
    ++taken;
  });
  // The small one would fit beside the first, but it came second.
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 2 || taken > 0; }));
  EXPECT_EQ(taken.load(), 0);
  EXPECT_EQ(budget.waiting(), 2u);

  give_up.request_stop();
  large.join();
  small.join();
  ASSERT_TRUE(small_hold);
  EXPECT_EQ(taken.load(), 1);
  EXPECT_EQ(budget.held(), 90u);
  first.reset();
  small_hold.reset();
  EXPECT_EQ(budget.held(), 0u);
}

// A connection of the agent's with a reader on a thread of its own, and
// the tray's end of its socket.
struct ReadingConnection {
  ReadingConnection(Clock& clock, FrameBudget& budget) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    tray.reset(pair[1]);
    connection = std::make_unique<ClipConnection>(platform::UniqueFd(pair[0]), clock, &budget);
    reader = std::jthread([this] {
      connection->run([this](ClipPipeFrame frame) {
        if (handle) handle(std::move(frame));
        ++dispatched;
      });
      ended = true;
    });
  }
  ~ReadingConnection() {
    connection->close();
    reader.join();
  }
  void send(std::span<const std::uint8_t> bytes) const {
    while (!bytes.empty()) {
      const auto n = ::send(tray.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
  }
  // A frame's header, then its JSON of `bytes` bytes: `json` and blanks.
  void send_frame(std::string_view json, std::size_t bytes) const {
    std::vector<std::uint8_t> frame(8);
    const auto length = static_cast<std::uint32_t>(bytes);
    std::memcpy(frame.data(), &length, 4);
    frame.insert(frame.end(), json.begin(), json.end());
    frame.resize(8 + bytes, ' ');
    send(frame);
  }

  platform::UniqueFd tray;
  std::unique_ptr<ClipConnection> connection;
  std::function<void(ClipPipeFrame)> handle;
  std::atomic<int> dispatched{0};
  std::atomic<bool> ended{false};
  std::jthread reader;
};

// Three of the session's processes announce the largest frames (16 MiB of
// JSON and 2 MiB of data each) and send no more: together they hold all the
// room there is for large frames. 10 s after they took it they lose it, and
// a tray's large frame that came meanwhile is read; one read in time is not
// cut off while it is handled, however long that takes.
TEST(ClipConnectionTest, AFrameWhoseSectionsDontComeWithinTenSecondsLetsTheNextIn) {
  ManualClock clock;
  FrameBudget budget(clock);
  constexpr std::size_t kLargest = (16u << 20) + (2u << 20);
  std::vector<std::unique_ptr<ReadingConnection>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<ReadingConnection>(clock, budget));
    const std::uint32_t header[2] = {16u << 20, 2u << 20};
    stalled.back()->send({reinterpret_cast<const std::uint8_t*>(header), 8});
  }
  ASSERT_TRUE(eventually([&] { return budget.held() == 3 * kLargest; }, 60s));

  std::jthread writer;  // ends once the tray's connection went, on every way out
  ReadingConnection tray(clock, budget);
  std::promise<void> handling, handled;
  auto go_on = handled.get_future().share();
  tray.handle = [&](ClipPipeFrame) {
    if (tray.dispatched == 0) {
      handling.set_value();
      (void)go_on.wait_for(60s);
    }
  };
  writer = std::jthread([&] { tray.send_frame(R"({"t":"ready","key":7})", 1u << 20); });
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }, 60s));
  clock.advance(10s);
  ASSERT_EQ(handling.get_future().wait_for(60s), std::future_status::ready) << "the tray's frame was never read";
  for (auto& c : stalled) EXPECT_TRUE(eventually([&] { return c->ended.load(); }, 60s));

  // Handled for longer than the sections had to come in.
  clock.advance(20s);
  handled.set_value();
  writer.join();
  tray.send_frame(R"({"t":"ready","key":8})", 1u << 20);
  EXPECT_TRUE(eventually([&] { return tray.dispatched == 2; }, 60s));
  EXPECT_FALSE(tray.ended);
}

}  // namespace
}  // namespace corvane::winsvc::clip
