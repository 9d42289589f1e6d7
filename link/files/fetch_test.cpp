// The serving and the fetching side of the clipboard-file exchange against
// each other, over in-memory connections whose file lanes go through the
// real lane opener, acceptor and routing: both directions, the lane's
// framing, credit top-ups, cancellation, refusals, listings, and fetching
// into a local folder.
#include "link/files/fetch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "link/fake_lane_conn.h"
#include "link/files/remote_clip.h"
#include "link/files/stream.h"

namespace corvane::link::files {
namespace {

namespace asio = boost::asio;
namespace fm = proto::file_msg;
namespace fs = std::filesystem;
using proto::FileError;
using proto::FileKind;
using namespace std::chrono_literals;

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed + i / 7919) & 0xff);
  return b;
}

class BytesReader final : public FileReader {
 public:
  BytesReader(std::shared_ptr<const Bytes> bytes, std::size_t at) : bytes_(std::move(bytes)), at_(at) {}
  std::expected<std::size_t, FileError> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), bytes_->size() - at_);
    std::copy_n(bytes_->begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    return n;
  }

 private:
  std::shared_ptr<const Bytes> bytes_;
  std::size_t at_;
};

// Files by path and a folder "dir" of `children` files of `child_size` bytes.
class MemorySource final : public ClipFileSource {
 public:
  std::map<FilePath, std::shared_ptr<const Bytes>> files;
  std::size_t children = 0;
  std::uint64_t child_size = 1;
  bool broken_folder = false;  // listing "dir" throws

  Entries items() const override {
    Entries out;
    for (const auto& [path, bytes] : files) {
      if (path.size() == 1) out.push_back(proto::FileEntry{path, FileKind::File, bytes->size(), 5, std::nullopt});
    }
    out.push_back(proto::FileEntry{{"dir"}, FileKind::Dir, 0, std::nullopt, std::nullopt});
    return out;
  }
  std::expected<Entries, FileError> list(const FilePath& path) const override {
    if (path != FilePath{"dir"}) return std::unexpected(FileError::NotFound);
    if (broken_folder) throw std::runtime_error("the folder went away");
    Entries out;
    for (std::size_t i = 0; i < children; ++i) {
      out.push_back(proto::FileEntry{{"f" + std::to_string(i)}, FileKind::File, child_size, std::nullopt, std::nullopt});
    }
    return out;
  }
  std::expected<Opened, FileError> open(const FilePath& path, std::uint64_t offset) const override {
    auto it = files.find(path);
    if (it == files.end()) return std::unexpected(FileError::NotFound);
    if (offset > it->second->size()) return std::unexpected(FileError::Invalid);
    return Opened{std::make_unique<BytesReader>(it->second, offset),
                  proto::FileEntry{{path.back()}, FileKind::File, it->second->size(), 5, std::nullopt}};
  }
};

struct Side;

// Hands every message to the other side on the executor, as the session's
// lanes would, and keeps a copy.
class PeerSink final : public FileMsgSink {
 public:
  PeerSink(asio::io_context& io, Side*& peer, std::vector<proto::FileMsg>& log) : io_(io), peer_(peer), log_(log) {}
  bool send(proto::FileMsg msg) override;
  void close() override {
    std::lock_guard lock(log_mutex_);
    closed_ = true;
  }

 private:
  asio::io_context& io_;
  Side*& peer_;
  std::vector<proto::FileMsg>& log_;
  std::mutex log_mutex_;  // the blocking forms' tests send from two threads
  bool closed_ = false;
};

constexpr std::uint64_t kSession = 77;

// One peer: its files server and streamer, its fetch tables and lane
// acceptor. Its serves take the direct connection while `direct` holds one.
struct Side {
  Side(asio::io_context& io, Clock& clock, std::shared_ptr<testing::FakeConn> conn, secure::Bytes32 serve_secret,
       secure::Bytes32 fetch_secret, std::optional<std::uint64_t> relay_limit = std::nullopt)
      : conn(conn) {
    server = std::make_shared<FilesServer>(io.get_executor(), clock, std::make_unique<PeerSink>(io, peer, sent),
                                           std::make_shared<Watch<std::optional<std::uint32_t>>>(std::nullopt),
                                           io.get_executor(), relay_limit);
    tables = std::make_shared<FilesEngine>(io.get_executor(), fetch_secret);
    streamer = std::make_shared<FetchStreamer>(
        io.get_executor(), clock, kSession,
        [conn, direct = direct] { return FileLaneConns{*direct, conn}; }, serve_secret, io.get_executor());
    attach_fetch_streamer(*server, streamer);
    std::tie(registry, acceptor) = spawn_lane_acceptor(io.get_executor(), conn, clock);
    lanes = std::make_unique<LaneSet>(io.get_executor(), registry, kSession);
    auto [listener, events] = make_inbox<FileEvent>(io.get_executor());
    server->set_listener(std::move(listener));
    failed_files = std::move(events);
    asio::co_spawn(io, accept_file_lanes(tables, std::move(lanes->file), clock), asio::detached);
  }

  void deliver(const proto::FileMsg& msg) {
    received.push_back(msg);
    if (!tables->handle_file_message(msg)) (void)server->handle_file_message(msg);
  }
  SessionFiles files(Clock& clock) { return SessionFiles{tables, server, &clock}; }
  template <class T>
  std::size_t count_sent() const {
    return std::count_if(sent.begin(), sent.end(), [](const auto& m) { return std::holds_alternative<T>(m); });
  }

  std::shared_ptr<testing::FakeConn> conn;
  std::shared_ptr<ConnPtr> direct = std::make_shared<ConnPtr>();
  Side* peer = nullptr;
  std::vector<proto::FileMsg> sent;
  std::vector<proto::FileMsg> received;
  std::shared_ptr<FilesServer> server;
  std::shared_ptr<FilesEngine> tables;
  std::shared_ptr<FetchStreamer> streamer;
  std::shared_ptr<LaneRegistry> registry;
  std::unique_ptr<AcceptorHandle> acceptor;
  std::unique_ptr<LaneSet> lanes;
  FileEventReceiver failed_files;
};

bool PeerSink::send(proto::FileMsg msg) {
  std::lock_guard lock(log_mutex_);
  if (closed_) return false;
  log_.push_back(msg);
  Side** peer = &peer_;
  asio::post(io_, [peer, msg = std::move(msg)] {
    if (*peer) (*peer)->deliver(msg);
  });
  return true;
}

secure::Bytes32 secret(std::uint8_t fill) {
  secure::Bytes32 s;
  s.fill(fill);
  return s;
}

class FilesBetweenPeers : public ::testing::Test {
 protected:
  explicit FilesBetweenPeers(std::optional<std::uint64_t> host_relay_limit = std::nullopt) {
    auto [a, b] = testing::make_fake_conn_pair(io.get_executor());
    host = std::make_unique<Side>(io, clock, a, secret(1), secret(2), host_relay_limit);
    controller = std::make_unique<Side>(io, clock, b, secret(2), secret(1));
    host->peer = controller.get();
    controller->peer = host.get();
  }
  ~FilesBetweenPeers() override {
    host->peer = nullptr;
    controller->peer = nullptr;
    io.poll();
  }

  // Runs the loop until `done` holds or nothing is left to run.
  template <class P>
  bool run_until(P done) {
    for (int i = 0; i < 1'000'000 && !done(); ++i) {
      io.restart();
      if (io.poll() == 0) break;
    }
    return done();
  }

  // Offers `files` from `owner`; answers the clip id.
  std::uint32_t offer(Side& owner, std::map<FilePath, Bytes> files, std::size_t children = 0,
                      std::uint64_t child_size = 1) {
    auto source = std::make_shared<MemorySource>();
    for (auto& [path, bytes] : files) source->files[path] = std::make_shared<const Bytes>(std::move(bytes));
    source->children = children;
    source->child_size = child_size;
    auto clip = owner.server->offer_clipboard_files(source, false);
    Side& fetcher = &owner == host.get() ? *controller : *host;
    run_until([&] { return fetcher.tables->has_peer_offer(*clip); });
    return *clip;
  }

  using ReadResult = std::optional<std::expected<Bytes, FileError>>;

  // Starts reading the whole file through a reader with `piece`-byte
  // buffers; the result appears in the slot once the read has ended.
  std::shared_ptr<ReadResult> start_read(Side& fetcher, std::uint32_t clip, FilePath path, std::uint64_t size,
                                         std::size_t piece = 65'536) {
    auto out = std::make_shared<ReadResult>();
    auto task = [](SessionFiles files, std::uint32_t clip, FilePath path, std::uint64_t size, std::size_t piece,
                   std::shared_ptr<ReadResult> out) -> asio::awaitable<void> {
      RemoteFileReader reader(std::move(files), clip, std::move(path), size, 5);
      Bytes all;
      Bytes buffer(piece);
      for (;;) {
        auto got = co_await reader.read(buffer);
        if (!got) {
          *out = std::unexpected(got.error());
          co_return;
        }
        if (*got == 0) break;
        all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
      }
      *out = std::move(all);
    };
    asio::co_spawn(io, task(fetcher.files(clock), clip, std::move(path), size, piece, out), asio::detached);
    return out;
  }

  // Reads the whole file through a reader with `piece`-byte buffers.
  std::expected<Bytes, FileError> read_all(Side& fetcher, std::uint32_t clip, FilePath path, std::uint64_t size,
                                           std::size_t piece = 65'536) {
    auto out = start_read(fetcher, clip, std::move(path), size, piece);
    run_until([&] { return out->has_value(); });
    if (!*out) return std::unexpected(FileError::Closed);
    return **out;
  }

  ManualClock clock;
  asio::io_context io;
  std::unique_ptr<Side> host;
  std::unique_ptr<Side> controller;
};

TEST_F(FilesBetweenPeers, EachSideReadsTheOthersFileWhole) {
  struct Case {
    bool host_offers;
    std::size_t size;
  };
  for (const Case c : {Case{true, 600'000}, Case{false, 600'000}, Case{true, 5'242'880}, Case{false, 1},
                       Case{true, 0}}) {
    SCOPED_TRACE(::testing::Message() << "host offers " << c.host_offers << ", size " << c.size);
    Side& owner = c.host_offers ? *host : *controller;
    Side& fetcher = c.host_offers ? *controller : *host;
    const Bytes content = pattern(c.size, static_cast<std::uint8_t>(c.size));
    const auto clip = offer(owner, {{{"a.bin"}, content}});
    auto got = read_all(fetcher, clip, {"a.bin"}, c.size);
    ASSERT_TRUE(got.has_value()) << static_cast<int>(got.error());
    EXPECT_EQ(*got, content);
    EXPECT_TRUE(run_until([&] { return owner.server->serve_count() == 0; }));
    EXPECT_EQ(fetcher.tables->fetch_count(), 0u);
  }
}

TEST_F(FilesBetweenPeers, TheLaneCarriesTheFetchNumberThenSealedFramesOfAtMost256KiB) {
  const auto clip = offer(*host, {{{"a.bin"}, pattern(600'000, 3)}});
  ASSERT_TRUE(read_all(*controller, clip, {"a.bin"}, 600'000).has_value());
  auto opened = host->conn->opened();
  ASSERT_EQ(opened.size(), 1u);
  const Bytes lane = opened[0].written();
  ASSERT_GE(lane.size(), 13u);
  EXPECT_EQ(lane[8], 6);  // the File lane code after the session id
  EXPECT_EQ(lane[9] | lane[10] << 8 | lane[11] << 16 | lane[12] << 24, 1);  // the first fetch
  std::vector<std::uint32_t> lengths;
  std::vector<std::uint64_t> counters;
  for (std::size_t at = 13; at + 4 <= lane.size();) {
    const std::uint32_t l = lane[at] | lane[at + 1] << 8 | lane[at + 2] << 16 | std::uint32_t{lane[at + 3]} << 24;
    lengths.push_back(l);
    std::uint64_t counter = 0;
    for (int b = 7; b >= 0; --b) counter = counter << 8 | lane[at + 4 + l - 8 + b];
    counters.push_back(counter);
    at += 4 + l;
  }
  EXPECT_EQ(lengths, (std::vector<std::uint32_t>{262'168, 262'168, 75'736}));
  EXPECT_EQ(counters, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_TRUE(opened[0].finished());
}

TEST_F(FilesBetweenPeers, CreditIsToppedUpOnlyAsTheReaderConsumes) {
  constexpr std::size_t kSize = 5'242'880;
  const auto clip = offer(*host, {{{"big"}, pattern(kSize, 9)}});
  ASSERT_TRUE(read_all(*controller, clip, {"big"}, kSize, 100'000).has_value());
  ASSERT_EQ(controller->count_sent<fm::Fetch>(), 1u);
  const auto fetch = std::get<fm::Fetch>(controller->sent[0]);
  EXPECT_EQ(fetch.until, 2'097'152u);
  std::uint64_t last = fetch.until;
  for (const auto& m : controller->sent) {
    if (auto* credit = std::get_if<fm::Credit>(&m)) {
      EXPECT_GT(credit->until, last);
      EXPECT_LE(credit->until, kSize);
      last = credit->until;
    }
  }
  EXPECT_EQ(last, kSize);
}

TEST_F(FilesBetweenPeers, RefusedFetchesReachTheReaderAndTheListener) {
  const auto clip = offer(*host, {{{"a.bin"}, pattern(1000, 1)}});
  struct Case {
    std::string what;
    std::uint32_t clip;
    FilePath path;
    std::uint64_t size;
    FileError expected;
  };
  const std::vector<Case> cases{
      {"wrong size", clip, {"a.bin"}, 999, FileError::Changed},
      {"unknown offer", clip + 5, {"a.bin"}, 1000, FileError::Expired},
      {"missing file", clip, {"nope"}, 1000, FileError::NotFound},
      {"a folder read as a file", clip, {"dir"}, 10, FileError::NotFound},
      {"parent folder", clip, {".."}, 10, FileError::Invalid},
      {"a name with a slash", clip, {"../a.bin"}, 1000, FileError::Invalid},
      {"absolute path", clip, {"/etc/passwd"}, 1000, FileError::Invalid},
      {"NUL", clip, {std::string("a.bin\0x", 7)}, 1000, FileError::Invalid},
      {"over-long name", clip, {std::string(1025, 'n')}, 1000, FileError::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = read_all(*controller, c.clip, c.path, c.size);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.expected);
    auto event = controller->failed_files.try_receive();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->error, c.expected);
  }
  EXPECT_TRUE(host->conn->opened().empty());  // no refused fetch opened a lane
}

TEST_F(FilesBetweenPeers, AFetchWhoseLaneCantBeOpenedIsRetriedThenEndsClosed) {
  const auto clip = offer(*host, {{{"a.bin"}, pattern(1000, 1)}});
  host->conn->close(RelayClose{std::nullopt, "gone"});  // file messages still pass
  auto out = start_read(*controller, clip, {"a.bin"}, 1000);
  for (int i = 0; i < 20 && !out->has_value(); ++i) {
    run_until([&] { return out->has_value(); });
    clock.advance(std::chrono::seconds(1));
  }
  ASSERT_TRUE(out->has_value()) << "the reader still waits";
  ASSERT_FALSE(out->value().has_value());
  EXPECT_EQ(out->value().error(), FileError::Closed);
  EXPECT_EQ(host->count_sent<proto::file_msg::Failed>(), 1u + kFetchRetries);
}

TEST_F(FilesBetweenPeers, DroppingAReaderCancelsItsServeAndResetsTheLane) {
  constexpr std::size_t kSize = 5'242'880;
  const auto clip = offer(*host, {{{"big"}, pattern(kSize, 2)}});
  bool read_some = false;
  auto task = [&]() -> asio::awaitable<void> {
    RemoteFileReader reader(controller->files(clock), clip, FilePath{"big"}, kSize, 5);
    Bytes buffer(1000);
    read_some = (co_await reader.read(buffer)).has_value();
  };
  asio::co_spawn(io, task(), asio::detached);
  ASSERT_TRUE(run_until([&] { return read_some; }));
  EXPECT_EQ(controller->count_sent<fm::Cancel>(), 1u);
  EXPECT_TRUE(run_until([&] { return host->server->serve_count() == 0; }));
  auto opened = host->conn->opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(run_until([&] { return opened[0].reset_code().has_value() || opened[0].stop_code().has_value(); }));
  if (auto code = opened[0].reset_code()) {
    EXPECT_EQ(*code, kLaneCodeUnwanted);
  }
  EXPECT_EQ(host->count_sent<fm::Failed>(), 0u);
}

TEST_F(FilesBetweenPeers, AListingComesWholeAcrossPages) {
  const auto clip = offer(*host, {{{"a.bin"}, pattern(10, 1)}}, 2'500);
  std::optional<std::expected<Entries, FileError>> listed;
  asio::co_spawn(io, list_remote_files(controller->files(clock), clip, FilePath{"dir"}, false),
                 [&](std::exception_ptr, std::expected<Entries, FileError> r) { listed = std::move(r); });
  ASSERT_TRUE(run_until([&] { return listed.has_value(); }));
  ASSERT_TRUE(listed->has_value());
  ASSERT_EQ((*listed)->size(), 2'500u);
  EXPECT_EQ((*listed)->back().path, FilePath{"f2499"});
  EXPECT_EQ(controller->count_sent<fm::List>(), 3u);

  listed.reset();
  asio::co_spawn(io, list_remote_files(controller->files(clock), clip, FilePath{"a.bin"}, false),
                 [&](std::exception_ptr, std::expected<Entries, FileError> r) { listed = std::move(r); });
  ASSERT_TRUE(run_until([&] { return listed.has_value(); }));
  ASSERT_FALSE(listed->has_value());
  EXPECT_EQ(listed->error(), FileError::NotFound);
}

TEST_F(FilesBetweenPeers, AListingWithoutAnAnswerEndsClosedAfter30Seconds) {
  const auto clip = offer(*host, {{{"a.bin"}, pattern(10, 1)}}, 3);
  controller->peer = nullptr;  // the host's answers are lost
  host->peer = nullptr;
  std::optional<std::expected<Entries, FileError>> listed;
  asio::co_spawn(io, list_remote_files(controller->files(clock), clip, FilePath{"dir"}, false),
                 [&](std::exception_ptr, std::expected<Entries, FileError> r) { listed = std::move(r); });
  run_until([&] { return clock.sleepers() > 0; });
  clock.advance(29s);
  io.poll();
  EXPECT_FALSE(listed.has_value());
  clock.advance(1s);
  ASSERT_TRUE(run_until([&] { return listed.has_value(); }));
  EXPECT_EQ(listed->error(), FileError::Closed);
  EXPECT_EQ(controller->tables->pending_listing_count(), 0u);
}

// ---- the blocking forms, from a thread of their own ----

// The peers' runtime runs on a thread of its own, as the session's does,
// while the test's thread calls the blocking forms like the clipboard code.
class FilesFromAnotherThread : public FilesBetweenPeers {
 protected:
  ~FilesFromAnotherThread() override { stop_runtime(); }

  void start_runtime() {
    work.emplace(io.get_executor());
    runtime = std::thread([this] { io.run(); });
  }
  // Joins the runtime's thread, then runs what it left behind here.
  void stop_runtime() {
    if (!runtime.joinable()) return;
    work.reset();
    io.stop();
    runtime.join();
    io.restart();
    io.poll();
  }
  // Waits (on this thread, while the runtime works) until `done` holds.
  template <class P>
  static bool wait_for(P done) {
    for (int i = 0; i < 30'000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    return done();
  }
  // Reads the rest of the file through `handle` in `piece`-byte buffers.
  static std::expected<Bytes, FileError> read_rest(RemoteFileHandle& handle, std::size_t piece) {
    Bytes all;
    Bytes buffer(piece);
    for (;;) {
      auto got = handle.read(buffer);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return all;
      all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    }
  }
  PeerOffer peer_offer(std::uint32_t clip) {
    return PeerOffer{controller->files(clock),
                     std::make_shared<const Entries>(Entries{proto::FileEntry{{"a.bin"}, FileKind::File, 600'000, 5,
                                                                              std::nullopt}}),
                     clip, false};
  }

  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread runtime;
};

TEST_F(FilesFromAnotherThread, AnOfferIsListedReadAndSoughtThroughTheBlockingInterfaces) {
  const Bytes content = pattern(600'000, 4);
  const auto clip = offer(*host, {{{"a.bin"}, content}}, 2'500);
  auto remote = remote_clip_files(peer_offer(clip));
  start_runtime();

  ASSERT_EQ(remote->items().size(), 1u);
  auto listed = remote->list({"dir"}, true);
  ASSERT_TRUE(listed.has_value()) << static_cast<int>(listed.error());
  ASSERT_EQ(listed->size(), 2'500u);
  EXPECT_EQ(listed->back().path, FilePath{"f2499"});
  EXPECT_EQ(remote->list({"a.bin"}, false).error(), FileError::NotFound);

  auto file = remote->open({"a.bin"}, content.size(), 5);
  EXPECT_EQ(file->name(), "a.bin");
  EXPECT_EQ(file->size(), content.size());
  auto whole = read_rest(*file, 100'000);
  ASSERT_TRUE(whole.has_value()) << static_cast<int>(whole.error());
  EXPECT_EQ(*whole, content);
  EXPECT_EQ(file->position(), content.size());

  // Back into the middle, then past the end.
  EXPECT_EQ(file->seek(300'001), 300'001u);
  auto tail = read_rest(*file, 70'000);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(*tail, Bytes(content.begin() + 300'001, content.end()));
  EXPECT_EQ(file->seek(700'000), content.size());
  std::uint8_t one = 0;
  EXPECT_EQ(file->read(std::span(&one, 1)).value(), 0u);

  // Dropping a reader mid-file cancels its fetch.
  auto dropped = remote->open({"a.bin"}, content.size(), 5);
  ASSERT_EQ(dropped->read(std::span(&one, 1)).value(), 1u);
  EXPECT_EQ(one, content[0]);
  dropped.reset();
  EXPECT_TRUE(wait_for([&] { return host->server->serve_count() == 0; }));

  remote->ready();
  stop_runtime();
  EXPECT_EQ(controller->count_sent<fm::Fetch>(), 3u);
  EXPECT_EQ(controller->count_sent<fm::Cancel>(), 1u);
  EXPECT_EQ(controller->count_sent<fm::Ready>(), 1u);
  EXPECT_FALSE(host->server->pending_ready().get()->has_value());
  EXPECT_EQ(controller->tables->fetch_count(), 0u);
}

TEST_F(FilesFromAnotherThread, AnOffersKeyIsItsEngineNumberOverItsClip) {
  auto remote = remote_clip_files(peer_offer(7));
  const std::uint64_t number = controller->tables->engine_number();
  EXPECT_EQ(remote->key(), (number << 32) | 7u);
  EXPECT_NE(host->tables->engine_number(), number);
  EXPECT_EQ(peer_offer_key(0x1'0000'0002, 0xffff'ffff), 0x0000'0002'ffff'ffffu);  // the high bits fall off
}

TEST_F(FilesFromAnotherThread, ABlockedListingEndsClosedWithTheSession) {
  const auto clip = offer(*host, {{{"a.bin"}, pattern(10, 1)}}, 3);
  host->peer = nullptr;  // the host's answers are lost
  auto remote = remote_clip_files(peer_offer(clip));
  start_runtime();
  std::optional<std::expected<Entries, FileError>> listed;
  std::thread lister([&] { listed = remote->list({"dir"}, false); });
  const bool waiting = wait_for([&] { return controller->tables->pending_listing_count() == 1; });
  asio::post(io, [&] { controller->tables->end_session(); });
  lister.join();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->error(), FileError::Closed);
  // An ended exchange answers at once, without asking.
  auto file = remote->open({"a.bin"}, 10, 5);
  std::uint8_t byte = 0;
  EXPECT_EQ(file->read(std::span(&byte, 1)).error(), FileError::Closed);
}

TEST_F(FilesFromAnotherThread, CalledOnTheRuntimesOwnThreadTheyAnswerClosedAtOnce) {
  const auto clip = offer(*host, {{{"a.bin"}, pattern(10, 1)}}, 3);
  auto remote = remote_clip_files(peer_offer(clip));
  const std::size_t sent_before = controller->sent.size();
  std::optional<std::expected<Entries, FileError>> listed;
  std::optional<std::expected<std::size_t, FileError>> read;
  asio::post(io, [&] {
    listed = remote->list({"dir"}, false);
    std::uint8_t byte = 0;
    read = remote->open({"a.bin"}, 10, 5)->read(std::span(&byte, 1));
  });
  ASSERT_TRUE(run_until([&] { return read.has_value(); }));
  EXPECT_EQ(listed->error(), FileError::Closed);
  EXPECT_EQ(read->error(), FileError::Closed);
  // Within a strand of that runtime, likewise.
  std::optional<std::expected<Entries, FileError>> in_strand;
  auto strand_files = remote_clip_files(
      PeerOffer{SessionFiles{std::make_shared<FilesEngine>(asio::make_strand(asio::any_io_executor(io.get_executor())),
                                                           secret(2)),
                             controller->server, &clock},
                std::make_shared<const Entries>(), clip, false});
  asio::post(io, [&] { in_strand = strand_files->list({"dir"}, false); });
  ASSERT_TRUE(run_until([&] { return in_strand.has_value(); }));
  EXPECT_EQ(in_strand->error(), FileError::Closed);
  EXPECT_EQ(controller->sent.size(), sent_before);
}

TEST(PeerOffers, OnlyPlainUniqueRootsAreKeptAndAnImageIsOneItem) {
  auto entry = [](FilePath path) { return proto::FileEntry{std::move(path), FileKind::File, 1, std::nullopt, std::nullopt}; };
  struct Case {
    Entries items;
    bool image;
    std::vector<FilePath> kept;
    bool kept_image;
  };
  const Case cases[] = {
      {{entry({"a"}), entry({"a"}), entry({"b", "c"}), entry({"."}), entry({"A"})}, false, {{"a"}, {"A"}}, false},
      {{entry({"x.png"}), entry({"y.png"})}, true, {{"x.png"}, {"y.png"}}, false},
      {{entry({"a/b"})}, true, {}, true},
      {{entry({"p.png"})}, false, {{"p.png"}}, false},
      {{entry({".."}), entry({""}), entry({})}, false, {}, false},
  };
  for (const auto& c : cases) {
    const auto got = accept_peer_offer(SessionFiles{}, fm::Offer{3, c.items, c.image});
    std::vector<FilePath> kept;
    for (const auto& item : *got.items) kept.push_back(item.path);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(got.image, c.kept_image);
    EXPECT_EQ(got.clip, 3u);
  }
}

// ---- the relay limit ----

// The host serves through the relay only offers of at most 10,000,000 bytes.
class FilesOverALimitedRelay : public FilesBetweenPeers {
 protected:
  FilesOverALimitedRelay() : FilesBetweenPeers(10'000'000) {}

  // A direct connection from the host whose lanes reach the controller's
  // file lanes.
  void bring_direct_up() {
    auto [a, b] = testing::make_fake_conn_pair(io.get_executor());
    direct = a;
    *host->direct = a;
    direct_acceptor = std::make_unique<AcceptorHandle>(
        io.get_executor(), "direct lane acceptor",
        run_direct_lane_acceptor(b, kSession, controller->lanes->senders, nullptr, clock));
  }
  // The failure as both listeners heard of it, the fetcher's then the host's.
  std::pair<std::optional<FileError>, std::optional<FileError>> heard() {
    auto fetcher = controller->failed_files.try_receive();
    auto server = host->failed_files.try_receive();
    return {fetcher ? std::optional(fetcher->error) : std::nullopt,
            server ? std::optional(server->error) : std::nullopt};
  }

  std::shared_ptr<testing::FakeConn> direct;
  std::unique_ptr<AcceptorHandle> direct_acceptor;
};

TEST_F(FilesOverALimitedRelay, AnOfferTooLargeForTheRelayIsServedOnlyOnADirectConnection) {
  // 1,000,000 bytes and a folder of 10,000,000: 11,000,000 in all.
  const Bytes content = pattern(1'000'000, 8);
  const auto clip = offer(*host, {{{"a.bin"}, content}}, 10, 1'000'000);
  for (int attempt = 0; attempt < 2; ++attempt) {  // the second from the fit found by the first
    auto got = read_all(*controller, clip, {"a.bin"}, content.size());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), FileError::TooLarge);
    EXPECT_EQ(heard(), std::pair(std::optional(FileError::TooLarge), std::optional(FileError::TooLarge)));
  }
  EXPECT_TRUE(host->conn->opened().empty());  // refused before any byte went out

  bring_direct_up();
  auto got = read_all(*controller, clip, {"a.bin"}, content.size());
  ASSERT_TRUE(got.has_value()) << static_cast<int>(got.error());
  EXPECT_EQ(*got, content);
  EXPECT_TRUE(host->conn->opened().empty());
  EXPECT_EQ(direct->opened().size(), 1u);
}

TEST_F(FilesOverALimitedRelay, OffersThatFitOrSidesWithoutALimitUseTheRelay) {
  const Bytes content = pattern(1'000'000, 9);
  struct Case {
    std::string what;
    bool host_offers;
    std::size_t folder_files;
  };
  const Case cases[] = {
      {"exactly the host's limit", true, 9},
      {"the controller sets no limit", false, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Side& owner = c.host_offers ? *host : *controller;
    Side& fetcher = c.host_offers ? *controller : *host;
    const auto before = owner.conn->opened().size();
    const auto clip = offer(owner, {{{"a.bin"}, content}}, c.folder_files, 1'000'000);
    auto got = read_all(fetcher, clip, {"a.bin"}, content.size());
    ASSERT_TRUE(got.has_value()) << static_cast<int>(got.error());
    EXPECT_EQ(*got, content);
    EXPECT_EQ(owner.conn->opened().size(), before + 1);
  }
}

TEST_F(FilesOverALimitedRelay, AFitCheckThatFailsRefusesTheFetch) {
  auto source = std::make_shared<MemorySource>();
  source->files[{"a.bin"}] = std::make_shared<const Bytes>(pattern(10, 1));
  source->children = 1;
  source->broken_folder = true;
  const auto clip = host->server->offer_clipboard_files(source, false);
  ASSERT_TRUE(run_until([&] { return controller->tables->has_peer_offer(*clip); }));
  auto got = read_all(*controller, *clip, {"a.bin"}, 10);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), FileError::TooLarge);
  EXPECT_TRUE(host->conn->opened().empty());
}

// A lane stopped with code 32 by the fetching side, and one reset with code
// 32 by the serving side, both end the fetch as too large.
TEST_F(FilesBetweenPeers, Code32OnAFileLaneEndsTheFetchTooLargeOnBothSides) {
  constexpr std::size_t kSize = 5'242'880;
  const auto clip = offer(*host, {{{"big"}, pattern(kSize, 3)}});
  // The host's lanes go to a connection the test reads instead of the
  // controller; it stops the lane once the first credit is used up.
  auto [a, b] = testing::make_fake_conn_pair(io.get_executor());
  *host->direct = a;
  auto out = start_read(*controller, clip, {"big"}, kSize);
  std::optional<RecvStreamPtr> lane;
  asio::co_spawn(io, [](std::shared_ptr<testing::FakeConn> conn, std::optional<RecvStreamPtr>& lane) -> asio::awaitable<void> {
    auto accepted = co_await conn->accept_uni();
    if (accepted) lane = std::move(*accepted);
  }(b, lane), asio::detached);
  ASSERT_TRUE(run_until([&] { return lane.has_value() && host->server->serve_count() == 1; }));
  (*lane)->stop(kLaneCodeTooLarge);
  const auto fetch = std::get<fm::Fetch>(controller->sent[0]).fetch;
  host->server->handle_file_message(fm::Credit{fetch, kSize});  // the next write meets the stop
  ASSERT_TRUE(run_until([&] { return out->has_value(); }));
  ASSERT_FALSE(out->value().has_value());
  EXPECT_EQ(out->value().error(), FileError::TooLarge);
  EXPECT_EQ(std::get<fm::Failed>(host->sent.back()).error, FileError::TooLarge);
  EXPECT_EQ(host->failed_files.try_receive().value().error, FileError::TooLarge);
  EXPECT_FALSE(a->opened()[0].reset_code());  // a stopped lane is not reset

  // The serving side resets the lane with 32: the fetch on it ends too large.
  controller->peer = nullptr;  // the host hears nothing of the next fetch
  out = start_read(*controller, clip, {"big"}, kSize);
  ASSERT_TRUE(run_until([&] { return controller->count_sent<fm::Fetch>() == 2; }));
  const auto second = std::get<fm::Fetch>(controller->sent.back()).fetch;
  asio::co_spawn(io, [](std::shared_ptr<testing::FakeConn> conn, Clock& clock, std::uint32_t fetch) -> asio::awaitable<void> {
    auto lane = co_await open_session_lane(*conn, clock, kSession, LaneKind::file());
    if (!lane) co_return;
    Bytes number{static_cast<std::uint8_t>(fetch), static_cast<std::uint8_t>(fetch >> 8),
                 static_cast<std::uint8_t>(fetch >> 16), static_cast<std::uint8_t>(fetch >> 24)};
    (void)co_await (*lane)->write_chunk(std::move(number));
    (void)(*lane)->reset(kLaneCodeTooLarge);
  }(host->conn, clock, second), asio::detached);
  ASSERT_TRUE(run_until([&] { return out->has_value(); }));
  ASSERT_FALSE(out->value().has_value());
  EXPECT_EQ(out->value().error(), FileError::TooLarge);
}

// ---- into a local folder ----

class FetchIntoFolder : public FilesBetweenPeers {
 protected:
  FetchIntoFolder() {
    char tmpl[] = "/tmp/corvane-fetch-XXXXXX";
    folder = ::mkdtemp(tmpl);
  }
  ~FetchIntoFolder() override { fs::remove_all(folder); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path folder;
};

TEST_F(FetchIntoFolder, TheFileAppearsWholeUnderItsNameWithProgress) {
  const Bytes content = pattern(700'000, 4);
  const auto clip = offer(*host, {{{"report.pdf"}, content}});
  std::uint64_t last_progress = 0;
  std::optional<std::expected<fs::path, FileError>> done;
  asio::co_spawn(io,
                 fetch_remote_file(controller->files(clock), clip, FilePath{"report.pdf"}, content.size(), 5, folder,
                                   [&](std::uint64_t written, std::uint64_t total) {
                                     EXPECT_GT(written, last_progress);
                                     EXPECT_EQ(total, content.size());
                                     last_progress = written;
                                   },
                                   io.get_executor()),
                 [&](std::exception_ptr, std::expected<fs::path, FileError> r) { done = std::move(r); });
  ASSERT_TRUE(run_until([&] { return done.has_value(); }));
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ(**done, folder / "report.pdf");
  EXPECT_EQ(last_progress, content.size());
  EXPECT_EQ(names(), std::vector<std::string>{"report.pdf"});
  std::ifstream in(folder / "report.pdf", std::ios::binary);
  Bytes on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(on_disk, content);
}

TEST_F(FetchIntoFolder, NamesThatCouldLeaveTheFolderAreRefusedBeforeAnythingIsWritten) {
  const auto clip = offer(*host, {{{"a.bin"}, pattern(10, 1)}});
  for (const std::string& name : {std::string(".."), std::string("../escape"), std::string("/etc/passwd"),
                                  std::string("a\0b", 3), std::string(256, 'x'), std::string("c:evil"),
                                  std::string("a\\b"), std::string()}) {
    SCOPED_TRACE(name);
    std::optional<std::expected<fs::path, FileError>> done;
    asio::co_spawn(io, fetch_remote_file(controller->files(clock), clip, FilePath{name}, 10, 5, folder, {}, io.get_executor()),
                   [&](std::exception_ptr, std::expected<fs::path, FileError> r) { done = std::move(r); });
    ASSERT_TRUE(run_until([&] { return done.has_value(); }));
    ASSERT_FALSE(done->has_value());
    EXPECT_EQ(done->error(), FileError::Invalid);
  }
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(fs::exists(folder.parent_path()));
  EXPECT_EQ(controller->count_sent<fm::Fetch>(), 0u);
}

TEST_F(FetchIntoFolder, ACancelledOrFailedFetchLeavesNoPartialFile) {
  constexpr std::size_t kSize = 5'242'880;
  const auto clip = offer(*host, {{{"big"}, pattern(kSize, 6)}});
  std::uint64_t progress = 0;
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(io,
                 fetch_remote_file(controller->files(clock), clip, FilePath{"big"}, kSize, 5, folder,
                                   [&](std::uint64_t written, std::uint64_t) { progress = written; },
                                   io.get_executor()),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto) { ended = true; }));
  // One handler at a time: the in-memory lane would otherwise carry the
  // whole file within one poll.
  for (int i = 0; i < 1'000'000 && progress == 0; ++i) {
    io.restart();
    if (io.poll_one() == 0) break;
  }
  ASSERT_GT(progress, 0u);
  ASSERT_LT(progress, kSize);
  EXPECT_EQ(names().size(), 1u);  // the hidden part file
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until([&] { return ended; }));
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(controller->count_sent<fm::Cancel>(), 1u);

  // The peer's file no longer has the size the fetch asks for.
  std::optional<std::expected<fs::path, FileError>> done;
  asio::co_spawn(io, fetch_remote_file(controller->files(clock), clip, FilePath{"big"}, kSize + 1, 5, folder, {}, io.get_executor()),
                 [&](std::exception_ptr, std::expected<fs::path, FileError> r) { done = std::move(r); });
  ASSERT_TRUE(run_until([&] { return done.has_value(); }));
  ASSERT_FALSE(done->has_value());
  EXPECT_EQ(done->error(), FileError::Changed);
  EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace corvane::link::files
