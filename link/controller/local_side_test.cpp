// The local clipboard watch and the failed-file events on the manual clock,
// through the session's real file sink: what reaches the bulk lane, when the
// clipboard is read, and what sync being off does to a change.
#include "link/controller/local_side.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "link/controller/requests.h"

namespace corvane::link::controller {
namespace {

namespace cmsg = proto::controller_msg;
namespace fm = proto::file_msg;
using namespace std::chrono_literals;

// A local clipboard whose changes the test sets; counts the reads.
class FakeClipboard final : public ClipboardBridge {
 public:
  bool sync = true;
  int polls = 0;
  std::deque<Content> changes;

  bool sync_on() const override { return sync; }
  void apply_text(const std::string&) override {}
  void apply_files(files::PeerOffer) override {}
  // Hands out one change per call in the order they were queued, so each queued change needs a
  // tick of its own. A call that finds nothing is counted as well.
  std::optional<Content> poll() override {
    ++polls;
    if (changes.empty()) return std::nullopt;
    auto next = std::move(changes.front());
    changes.pop_front();
    return next;
  }
};

class LocalSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boost::asio::co_spawn(io, clipboard_sync_loop(&clipboard, *files, *bulk, clock),
                          [](std::exception_ptr, Result<void>) {});
    // Runs the loop up to its first sleep, so each test starts with one read behind it and the
    // next one due at 300 ms.
    settle();
  }
  void settle() {
    // A context that ran out of work stays stopped, and poll() would do nothing without the
    // restart.
    io.restart();
    io.poll();
  }
  // The next change is read at the next tick.
  void tick() {
    clock.advance(kClipboardPollTick);
    settle();
  }
  // What the bulk lane got, decoded.
  std::vector<proto::ControllerMsg> bulk_messages() {
    std::vector<proto::ControllerMsg> out;
    // Drains the lane, so a second call sees only what was sent after the first.
    while (auto frame = bulk->try_receive()) {
      // The decoder takes the body alone, so the 4-byte length prefix is cut off.
      auto m = proto::decode_controller_msg(std::span(**frame).subspan(4));
      EXPECT_TRUE(m && !m->is_newer());
      if (m && !m->is_newer()) out.push_back(std::move(*m->message));
    }
    return out;
  }

  ManualClock clock;
  boost::asio::io_context io;
  FakeClipboard clipboard;
  std::shared_ptr<CommandQueue> queue = std::make_shared<CommandQueue>(io.get_executor(), clock);
  std::shared_ptr<Channel<Frame>> bulk = std::make_shared<Channel<Frame>>(io.get_executor(), 32);
  // Shared with the files server, so a test can plant an unconfirmed offer and see what became of
  // it.
  std::shared_ptr<UnconfirmedOffer> pending = std::make_shared<UnconfirmedOffer>(std::nullopt);
  // Declared last because its initializer uses the members above, and members are set up in the
  // order of their declaration.
  std::shared_ptr<files::FilesServer> files =
      std::make_shared<files::FilesServer>(io.get_executor(), clock,
                                           std::make_unique<ControllerFileSink>(queue, bulk), pending,
                                           io.get_executor());
};

TEST_F(LocalSideTest, TheClipboardIsReadAtOnceThenEvery300msSkippingMissedTicks) {
  EXPECT_EQ(clipboard.polls, 1);
  tick();
  EXPECT_EQ(clipboard.polls, 2);
  // The clock now stands at 1.3 s, past the ticks at 0.6, 0.9 and 1.2 s. The following tick is 1.5
  // s, which the 200 ms further down reach exactly.
  clock.advance(1s);  // three ticks fall due; one read
  settle();
  EXPECT_EQ(clipboard.polls, 3);
  clock.advance(200ms);  // the next tick after 1.3 s + 0.2 s is 1.8 s
  settle();
  EXPECT_EQ(clipboard.polls, 4);
}

TEST_F(LocalSideTest, TextGoesOnTheBulkLaneAndReplacesTheUnconfirmedOffer) {
  // Plants an offer the host has not confirmed yet; sending text has to clear it.
  pending->set(4);
  clipboard.changes.push_back(ClipboardBridge::Text{"copied"});
  tick();
  EXPECT_EQ(bulk_messages(), std::vector<proto::ControllerMsg>{cmsg::Clipboard{"copied"}});
  EXPECT_FALSE(*pending->get());
}

TEST_F(LocalSideTest, AChangeWhileSyncIsOffIsNeverSentLater) {
  clipboard.sync = false;
  clipboard.changes.push_back(ClipboardBridge::Text{"secret"});
  // This tick reads the change with sync off, which uses it up. The two ticks after sync is back
  // find nothing to send.
  tick();
  clipboard.sync = true;
  tick();
  tick();
  EXPECT_TRUE(bulk_messages().empty());
  // A change made after sync came back does go out, so the silence before was not a loop that had
  // stopped.
  clipboard.changes.push_back(ClipboardBridge::Text{"public"});
  tick();
  EXPECT_EQ(bulk_messages(), std::vector<proto::ControllerMsg>{cmsg::Clipboard{"public"}});
}

TEST_F(LocalSideTest, ImagesUpTo32MiBAreOfferedAsOneFile) {
  // The two sizes just outside the range come first, and the largest one allowed comes last. The
  // content is no real PNG; only the size decides.
  for (std::size_t size : {std::size_t{0}, files::kMaxClipboardImage + 1, files::kMaxClipboardImage}) {
    clipboard.changes.push_back(ClipboardBridge::Image{std::make_shared<std::vector<std::uint8_t>>(size)});
    tick();
  }
  const auto sent = bulk_messages();
  ASSERT_EQ(sent.size(), 1u);
  const auto& offer = std::get<fm::Offer>(*std::get<cmsg::File>(sent[0]).msg);
  EXPECT_TRUE(offer.image);
  // The offer carries number 1 although two images were turned away before it, and the unconfirmed
  // offer checked below holds the same number.
  EXPECT_EQ(offer.clip, 1u);
  ASSERT_EQ(offer.items.size(), 1u);
  EXPECT_EQ(offer.items[0].size, files::kMaxClipboardImage);
  EXPECT_EQ(*pending->get(), 1u);
}

TEST_F(LocalSideTest, ACopiedFolderAndFileBecomeOneOffer) {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-copy-XXXXXX").string();
  // mkdtemp() replaces the X's in place, so it needs the writable buffer of `pattern`.
  const std::filesystem::path root = ::mkdtemp(pattern.data());
  std::filesystem::create_directories(root / "photos");
  // The temporary stream is closed at the end of this statement, so all 5 bytes are in the file
  // before the clipboard is read.
  std::ofstream(root / "notes.txt") << "hello";
  clipboard.changes.push_back(ClipboardBridge::Files{{root / "photos", root / "notes.txt"}});
  clipboard.changes.push_back(ClipboardBridge::Files{{root / "gone"}});  // nothing usable: no offer
  tick();
  tick();
  // The folder may go only after both ticks, since the offer takes kinds and sizes from the disk.
  std::filesystem::remove_all(root);
  const auto sent = bulk_messages();
  ASSERT_EQ(sent.size(), 1u);
  const auto& offer = std::get<fm::Offer>(*std::get<cmsg::File>(sent[0]).msg);
  EXPECT_FALSE(offer.image);
  ASSERT_EQ(offer.items.size(), 2u);
  // Paths in an offer begin at the copied entry itself; the temporary folder above it does not
  // show.
  EXPECT_EQ(offer.items[0].path, std::vector<std::string>{"photos"});
  EXPECT_EQ(offer.items[0].kind, proto::FileKind::Dir);
  EXPECT_EQ(offer.items[1].path, std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(offer.items[1].size, 5u);
}

TEST(FileErrorLoop, EachFailedFileBecomesAnEvent) {
  ManualClock clock;
  boost::asio::io_context io;
  auto [tx, rx] = make_inbox<files::FileEvent>(io.get_executor());
  std::vector<SessionEvent> events;
  ConsoleSink sink;
  sink.event = [&](SessionEvent e) {
    events.push_back(std::move(e));
    return false;  // a console that is gone changes nothing here
  };
  bool ended = false;
  boost::asio::co_spawn(io, file_error_loop(rx, sink, clock), [&](std::exception_ptr, Result<void>) { ended = true; });
  tx.try_send({"a.txt", proto::FileError::Denied});
  tx.try_send({"b.txt", proto::FileError::Changed});
  io.poll();
  // Drops the only sender. receive() then yields nothing more, and the loop goes to sleep on the
  // manual clock.
  tx = {};
  io.restart();
  io.poll();
  // The completion handler would have set this flag if the loop had returned.
  EXPECT_FALSE(ended);  // idle, not finished
  EXPECT_EQ(events_of<event::FileError>(events),
            (std::vector<event::FileError>{{"a.txt", proto::FileError::Denied}, {"b.txt", proto::FileError::Changed}}));
}

}  // namespace
}  // namespace corvane::link::controller
