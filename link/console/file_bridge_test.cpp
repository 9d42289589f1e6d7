// The file bridge against a page played by the test: the blocking side runs
// on a thread of its own (as on the files engine's blocking pool), the test
// reads the requests from the outbox and answers them, and moves the manual
// clock past the 60 s limit where a case needs it.
#include "link/console/file_bridge.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

namespace corvane::link::console {
namespace {

using nlohmann::json;
constexpr std::uint64_t kMiB = 1'048'576;

proto::FileEntry entry(std::vector<std::string> path, proto::FileKind kind, std::uint64_t size) {
  return proto::FileEntry{std::move(path), kind, size, 1'700'000'000'000, std::nullopt};
}

// Member order matters here: receiver refers into pair, bridge is built from pair.first and clock,
// and source takes bridge, so each must be declared after what it uses.
class FileBridge : public ::testing::Test {
 protected:
  // The next request the bridge sent the page.
  json next_request() {
    // Real time, not the manual clock, which stands still until a test advances it: a bridge that
    // sends nothing then fails the test after 20 s instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (auto m = receiver.try_next()) return json::parse(std::get<TextMessage>(m->message).text);
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("no request from the bridge");
      std::this_thread::yield();
    }
  }
  // Waits until the blocking side waits for an answer again.
  void until_pending(std::size_t n) {
    // Unlike next_request, running out of time here doesn't throw; the wait just ends and the
    // checks that follow decide.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (bridge->pending() != n && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  }

  ManualClock clock;
  boost::asio::io_context io;
  std::pair<ConsoleOutbox, ConsoleOutboxReceiver> pair = ConsoleOutbox::create(io.get_executor());
  ConsoleOutboxReceiver& receiver = pair.second;
  std::shared_ptr<ConsoleFileBridge> bridge = std::make_shared<ConsoleFileBridge>(pair.first, clock);
  // Only the top level is offered. The contents of docs are left out on purpose, since
  // ListingsAnswerOpensOfDeeperFiles relies on them being unknown at first.
  ConsoleClipFileSource source{bridge, {entry({"big.bin"}, proto::FileKind::File, 3 * kMiB),
                                        entry({"docs"}, proto::FileKind::Dir, 0)}};
};

TEST_F(FileBridge, AThreeMibFileIsAskedForInOneMibPiecesAndTheEndIsNotAsked) {
  auto opened = source.open({"big.bin"});
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size, 3 * kMiB);
  // The read blocks until the page answers, so it needs its own thread while this one plays the
  // page. The lambda holds a bare pointer to the reader, so opened must stay alive until
  // reading.get() has returned.
  auto reading = std::async(std::launch::async, [reader = opened->reader.get()] {
    // Larger than the whole file, so that the 1 MiB pieces seen below come from the reader's own
    // limit and not from the buffer's size.
    std::vector<std::uint8_t> buffer(4 * kMiB);
    std::uint64_t total = 0;
    std::vector<std::size_t> counts;
    for (;;) {
      auto n = reader->read(buffer);
      if (!n || *n == 0) break;
      counts.push_back(*n);
      total += *n;
    }
    return std::pair{total, counts};
  });
  // The expected offsets are 0, 1048576 and 2097152; each request comes only after the previous
  // answer was delivered.
  for (std::uint64_t i = 0; i < 3; ++i) {
    const json request = next_request();
    EXPECT_EQ(request["type"], "fileRead");
    EXPECT_EQ(request["path"], json::array({"big.bin"}));
    EXPECT_EQ(request["offset"], i * kMiB);
    EXPECT_EQ(request["len"], kMiB);
    // A request in the outbox doesn't show that the read is already waiting, so the answer is held
    // back until one is pending.
    until_pending(1);
    bridge->deliver(request["req"], std::vector<std::uint8_t>(kMiB, static_cast<std::uint8_t>(i)));
  }
  const auto [total, counts] = reading.get();
  EXPECT_EQ(total, 3 * kMiB);
  EXPECT_EQ(counts, (std::vector<std::size_t>{kMiB, kMiB, kMiB}));
  // The loop's fourth read ended without sending anything: at offset 3 MiB the known size is
  // reached.
  EXPECT_FALSE(receiver.try_next().has_value());
  EXPECT_EQ(bridge->pending(), 0u);
}

TEST_F(FileBridge, AnAnswerAfterTheLimitIsDroppedAndTheReadHasFailed) {
  auto opened = source.open({"big.bin"});
  ASSERT_TRUE(opened);
  auto reading = std::async(std::launch::async, [reader = opened->reader.get()] {
    std::vector<std::uint8_t> buffer(16);
    return reader->read(buffer);
  });
  const json request = next_request();
  until_pending(1);
  // Moved only once the read is pending, so that the whole limit passes during its wait.
  clock.advance(kFileAnswerLimit);
  auto read = reading.get();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), kConsoleDidntGiveFile);
  // The reading thread and its buffer are gone by now, so this answer must find no waiting request
  // and change nothing.
  bridge->deliver(request["req"], std::vector<std::uint8_t>(16, 1));
  EXPECT_EQ(bridge->pending(), 0u);
}

TEST_F(FileBridge, ReadAnswersBecomeDataOrErrors) {
  // A set count means the read succeeds with that many bytes. Otherwise it fails with code, and an
  // empty code means that the general message is checked as well.
  struct Case {
    const char* name;
    FileAnswer answer;
    std::optional<std::size_t> count;
    std::error_code code;
  };
  // In the first case 40 bytes arrive for a 16-byte buffer, so the read gives 16 and the reader's
  // position moves to 16, not 40.
  const Case cases[] = {
      {"a longer answer is cut to the buffer", std::vector<std::uint8_t>(40, 7), 16, {}},
      {"empty data ends the reading", std::vector<std::uint8_t>{}, 0, {}},
      {"denied", proto::FileError::Denied, std::nullopt, std::make_error_code(std::errc::permission_denied)},
      {"another error", proto::FileError::Changed, std::nullopt, {}},
  };
  // Each case opens the file anew, so the position starts at 0 and must equal the count after one
  // read.
  for (const Case& c : cases) {
    auto opened = source.open({"big.bin"});
    ASSERT_TRUE(opened);
    auto reading = std::async(std::launch::async, [reader = opened->reader.get()] {
      std::vector<std::uint8_t> buffer(16);
      return reader->read(buffer);
    });
    const json request = next_request();
    until_pending(1);
    bridge->deliver(request["req"], c.answer);
    auto read = reading.get();
    if (c.count) {
      ASSERT_TRUE(read) << c.name;
      EXPECT_EQ(*read, *c.count) << c.name;
      EXPECT_EQ(opened->reader->position(), *c.count) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().code(), c.code) << c.name;
      if (!c.code) {
        EXPECT_EQ(read.error().message(), kConsoleDidntGiveFile) << c.name;
      }
    }
  }
}

TEST_F(FileBridge, ListingsAnswerOpensOfDeeperFiles) {
  // Before any listing of the folder, its file is unknown.
  auto early = source.open({"docs", "a.txt"});
  // The next request taken from the outbox is the listing's, which also shows that this open
  // failed without asking the page.
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), proto::FileError::NotFound);

  auto listing = std::async(std::launch::async, [this] { return source.list({"docs"}); });
  json request = next_request();
  EXPECT_EQ(request["type"], "fileList");
  EXPECT_EQ(request["path"], json::array({"docs"}));
  until_pending(1);
  // The entry's path is relative to the listed folder: a.txt here is opened as docs/a.txt below,
  // with the size 5 taken from this answer.
  bridge->deliver(request["req"], std::vector<proto::FileEntry>{entry({"a.txt"}, proto::FileKind::File, 5)});
  auto listed = listing.get();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  auto opened = source.open({"docs", "a.txt"});
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size, 5u);

  // The page no longer holds the offer; then it doesn't answer at all.
  listing = std::async(std::launch::async, [this] { return source.list({"docs"}); });
  request = next_request();
  until_pending(1);
  bridge->deliver(request["req"], proto::FileError::Expired);
  // An error sent by the page reaches the caller unchanged, whereas silence past the limit becomes
  // Closed, as the last listing shows.
  EXPECT_EQ(listing.get().error(), proto::FileError::Expired);
  listing = std::async(std::launch::async, [this] { return source.list({"docs"}); });
  request = next_request();
  until_pending(1);
  clock.advance(kFileAnswerLimit);
  EXPECT_EQ(listing.get().error(), proto::FileError::Closed);
}

TEST(ConsoleFileFrames, FileDataAnswersAndRemoteReadAnswers) {
  using Frame = std::vector<std::uint8_t>;
  // The layout is a leading byte 3, the request number in four little-endian bytes, then a
  // four-byte code: 9, 0, 0, 0 reads as request 9 and 4, 0, 0, 0 as TooLarge.
  auto parsed = parse_console_file_data(Frame{3, 9, 0, 0, 0, 4, 0, 0, 0});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, 9u);
  EXPECT_EQ(std::get<proto::FileError>(parsed->second), proto::FileError::TooLarge);
  // A code without a name of its own is kept as its number, not refused.
  parsed = parse_console_file_data(Frame{3, 1, 0, 0, 0, 77, 0, 0, 0});
  EXPECT_EQ(std::get<proto::FileError>(parsed->second), proto::FileError{77});
  // The code 0xFFFFFFFF marks success, with the data after it. No bytes after it is a valid empty
  // answer, distinct from an error.
  parsed = parse_console_file_data(Frame{3, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(std::get<Frame>(parsed->second), Frame{});
  parsed = parse_console_file_data(Frame{3, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'x'});
  EXPECT_EQ(std::get<Frame>(parsed->second), Frame{'x'});
  // Eight bytes are one short of the nine-byte header, and the next frame has the full length but
  // the wrong leading byte; both are refused.
  EXPECT_FALSE(parse_console_file_data(Frame{3, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF}));
  EXPECT_FALSE(parse_console_file_data(Frame{2, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));

  // The outgoing frame opens with four 0xFF bytes, then carries the request number and the same
  // kind of code: 77 for the error, 0xFFFFFFFF before the data.
  EXPECT_EQ(build_remote_read_frame(5, std::unexpected(proto::FileError{77})),
            (Frame{0xFF, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0, 77, 0, 0, 0}));
  EXPECT_EQ(build_remote_read_frame(5, Frame{'a', 'b'}),
            (Frame{0xFF, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'}));
}

}  // namespace
}  // namespace corvane::link::console
