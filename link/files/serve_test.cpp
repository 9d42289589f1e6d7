// The serving side of the clipboard-file exchange on the manual clock: offer
// numbering and bounds, the unconfirmed-offer marker, the checks of List and
// Fetch, listing pages, the retry of refused messages, the clipboard image
// and the local-file source over a real folder.
#include "link/files/serve.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace corvane::link::files {
namespace {

namespace fm = proto::file_msg;
using proto::FileError;
using proto::FileKind;
using namespace std::chrono_literals;

// Takes what the server sends while `accept` is set.
class RecordingSink final : public FileMsgSink {
 public:
  // The references point into the test's own variables, so a test can flip `accept` or read `sent`
  // after the sink itself has been moved into the server.
  explicit RecordingSink(std::vector<proto::FileMsg>& out, bool& accept, bool& closed)
      : out_(out), accept_(accept), closed_(closed) {}
  bool send(proto::FileMsg msg) override {
    // A closed sink and a refusing one look the same to the caller: both answer false and record
    // nothing.
    if (closed_ || !accept_) return false;
    out_.push_back(std::move(msg));
    return true;
  }
  void close() override { closed_ = true; }

 private:
  std::vector<proto::FileMsg>& out_;
  bool& accept_;
  bool& closed_;
};

// A source of the given root items whose folders hold `children` entries
// each (files named f0, f1 ...).
class TableSource final : public ClipFileSource {
 public:
  // With the defaults the folders are empty; `name_bytes` is a minimum length for the children's
  // names, used to make listings large.
  TableSource(Entries items, std::size_t children = 0, std::size_t name_bytes = 1)
      : items_(std::move(items)), children_(children), name_bytes_(name_bytes) {}
  Entries items() const override { return items_; }
  // The path is ignored, so any folder asked for gives the same children.
  std::expected<Entries, FileError> list(const FilePath&) const override {
    Entries out;
    for (std::size_t i = 0; i < children_; ++i) {
      std::string name = "f" + std::to_string(i);
      // Taking the larger length only pads. A plain resize to the default of 1 would cut "f12"
      // down to "f" and make the names collide.
      name.resize(std::max(name.size(), name_bytes_), 'x');
      out.push_back(proto::FileEntry{{name}, FileKind::File, 1, std::nullopt, std::nullopt});
    }
    return out;
  }
  // Opening fails for any path, so tests on this source cover offers, listings and the checks
  // before a file is read, not its bytes.
  std::expected<Opened, FileError> open(const FilePath&, std::uint64_t) const override {
    return std::unexpected(FileError::Io);
  }

 private:
  Entries items_;
  std::size_t children_;
  std::size_t name_bytes_;
};

proto::FileEntry item(std::string name, FileKind kind = FileKind::File) {
  return proto::FileEntry{{std::move(name)}, kind, 0, std::nullopt, std::nullopt};
}

class FilesServerTest : public ::testing::Test {
 protected:
  ManualClock clock;  // outlives the tasks parked in `io`
  boost::asio::io_context io;
  std::vector<proto::FileMsg> sent;
  bool accept = true;
  bool sink_closed = false;
  // Shared with the server, which puts the clip of its newest unconfirmed offer here; empty means
  // that nothing waits for a Ready.
  std::shared_ptr<Watch<std::optional<std::uint32_t>>> pending =
      std::make_shared<Watch<std::optional<std::uint32_t>>>(std::nullopt);
  // The last argument makes `io` the executor for blocking work too, so settle() drives folder
  // listings on the test's own thread and no test needs to wait for a pool.
  std::shared_ptr<FilesServer> server = std::make_shared<FilesServer>(
      io.get_executor(), clock, std::make_unique<RecordingSink>(sent, accept, sink_closed), pending,
      io.get_executor());

  // Runs what is ready and returns without waiting. The restart is needed because a poll that runs
  // out of work leaves the context stopped, and a later poll would then do nothing. Timers move
  // only through clock.advance().
  void settle() {
    io.restart();
    io.poll();
  }
  // Offers the items as files, not as an image, and returns the clip number. A refused offer fails
  // the test and returns 0, which can't be mistaken for a clip since numbering skips zero.
  std::uint32_t offer(Entries items, std::size_t children = 0, std::size_t name_bytes = 1) {
    auto clip = server->offer_clipboard_files(std::make_shared<TableSource>(std::move(items), children, name_bytes),
                                              false);
    EXPECT_TRUE(clip);
    return clip.value_or(0);
  }
  // Copies the newest message out as a T. If the newest is of another kind, std::get throws and
  // the test fails, so this also checks the message's type.
  template <class T>
  T last() {
    EXPECT_FALSE(sent.empty());
    return std::get<T>(sent.back());
  }
};

TEST_F(FilesServerTest, OffersAreNumberedFromOneAndWrapPastZero) {
  EXPECT_EQ(offer({item("a")}), 1u);
  EXPECT_EQ(offer({item("a")}), 2u);
  // A source without items is refused and gets no clip number.
  EXPECT_FALSE(server->offer_clipboard_files(std::make_shared<TableSource>(Entries{}), false));
  // The number after 0xffffffff would wrap to 0, which is skipped, so the next offer is clip 1
  // again.
  server->set_next_clip_for_test(0xffffffffu);
  EXPECT_EQ(offer({item("a")}), 1u);
  EXPECT_EQ(*pending->get(), 1u);
  // Three offers were made but two are held: each new one pushes out the oldest beyond that.
  EXPECT_EQ(server->own_offer_count(), 2u);
  const auto sent_offer = last<fm::Offer>();
  EXPECT_EQ(sent_offer.clip, 1u);
  EXPECT_EQ(sent_offer.items.size(), 1u);
}

// Too large an offer is shortened, not refused. Each cut keeps three quarters, rounded down: 5,625
// items of 224 bytes are 1,260,000 bytes and still too many, while 4,218 fit. The last case, about
// 22,400 bytes, is left whole.
TEST_F(FilesServerTest, LargeSelectionsAreCutToTheirBounds) {
  struct Case {
    std::size_t count;
    std::size_t name_bytes;
    std::size_t kept;
  };
  // Short names: the item cap. 200-byte names: 10,000 → 7,500 → 5,625 →
  // 4,218 (224 bytes each, 944,832 in all).
  for (const Case c : {Case{12'000, 1, 10'000}, Case{10'000, 200, 4'218}, Case{100, 200, 100}}) {
    Entries items;
    for (std::size_t i = 0; i < c.count; ++i) {
      std::string name = std::to_string(i);
      // A length of 1 cuts "11999" to "1", so the short names repeat. That doesn't matter here, as
      // the bound counts items and not distinct names.
      name.resize(c.name_bytes, 'n');
      items.push_back(item(name));
    }
    offer(std::move(items));
    EXPECT_EQ(last<fm::Offer>().items.size(), c.kept) << c.count << " items of " << c.name_bytes;
  }
}

TEST_F(FilesServerTest, OnlyTheNewestOffersConfirmationClearsTheMarker) {
  offer({item("a")});
  offer({item("b")});
  // A late Ready for clip 1 is still a valid message and returns true, but the marker stays at 2
  // because a newer offer has replaced it.
  EXPECT_TRUE(server->handle_file_message(fm::Ready{1}));
  EXPECT_EQ(*pending->get(), 2u);
  EXPECT_TRUE(server->handle_file_message(fm::Ready{2}));
  EXPECT_FALSE(*pending->get());
  offer({item("c")});
  // Clears the marker without any Ready from the peer.
  server->clear_pending_ready();
  EXPECT_FALSE(*pending->get());
}

// Sends one bad request after another to the same server and expects exactly one answer to each.
// The order of the Fetch cases matters, since the server remembers the highest fetch number it has
// seen.
TEST_F(FilesServerTest, ListAndFetchChecks) {
  offer({item("dir", FileKind::Dir), item("file")});  // clip 1
  struct Case {
    proto::FileMsg request;
    FileError error;
  };
  const FilePath too_deep(65, "d");
  // A Fetch holds its number, clip, path, offset, size, modification time and first credit; a List
  // starts with its request number and ends with its cursor. The first Fetch is refused as
  // NotFound yet uses up number 5, which is why the next two, 5 and 4, are Invalid although their
  // path names a real file item.
  const Case cases[] = {
      {fm::List{1, 1, {"file"}, false, 0}, FileError::NotFound},  // a file item is no folder
      {fm::List{2, 1, {}, false, 0}, FileError::Invalid},
      {fm::List{3, 1, too_deep, false, 0}, FileError::Invalid},
      {fm::List{4, 1, {".."}, false, 0}, FileError::Invalid},
      {fm::List{5, 1, {"file", "x"}, false, 0}, FileError::NotFound},
      {fm::List{6, 9, {"dir"}, false, 0}, FileError::Expired},
      {fm::Fetch{5, 1, {"dir"}, 0, 1, std::nullopt, 10}, FileError::NotFound},  // a folder item is no file
      {fm::Fetch{5, 1, {"file"}, 0, 1, std::nullopt, 10}, FileError::Invalid},  // 5 again
      {fm::Fetch{4, 1, {"file"}, 0, 1, std::nullopt, 10}, FileError::Invalid},  // below 5
      {fm::Fetch{6, 1, {"file"}, 10, 9, std::nullopt, 10}, FileError::Invalid},  // offset above size
      {fm::Fetch{7, 1, {"file"}, 9, 9, std::nullopt, 10}, FileError::Io},  // accepted, nothing streams it
  };
  for (const auto& c : cases) {
    // Cleared for each case so that the size check below proves one answer per request, neither
    // none nor two.
    sent.clear();
    // True even for a refused request: the refusal travels in the answer, and the return value
    // doesn't report it.
    EXPECT_TRUE(server->handle_file_message(c.request));
    settle();
    ASSERT_EQ(sent.size(), 1u);
    // A List is answered by a Listing that carries the error with no entries and no next cursor; a
    // refused Fetch is answered by Failed.
    if (auto* listing = std::get_if<fm::Listing>(&sent[0])) {
      EXPECT_EQ(listing->error, c.error) << listing->req;
      EXPECT_TRUE(listing->entries.empty());
      EXPECT_FALSE(listing->next);
    } else {
      EXPECT_EQ(std::get<fm::Failed>(sent[0]).error, c.error) << std::get<fm::Failed>(sent[0]).fetch;
    }
  }
  // Pushed out by two newer offers: expired.
  offer({item("x")});
  // The server now holds clips 2 and 3, so clip 1 is gone.
  offer({item("y")});
  sent.clear();
  // Number 8 is above the 7 used last, so the refusal can only come from the clip and not from the
  // fetch number.
  server->handle_file_message(fm::Fetch{8, 1, {"file"}, 0, 1, std::nullopt, 1});
  EXPECT_EQ(last<fm::Failed>().error, FileError::Expired);
}

TEST_F(FilesServerTest, AnAcceptedFetchGoesToTheStreamer) {
  std::vector<ServeRequest> served;
  // Keeping the request in `served` also keeps its serve alive, since the request carries the
  // ticket that counts it.
  server->set_fetch_server([&](ServeRequest r) { served.push_back(std::move(r)); });
  offer({item("file")});
  sent.clear();
  server->handle_file_message(fm::Fetch{3, 1, {"file"}, 0, 5, std::nullopt, 5});
  // No settle() is needed: the handler is called from within handle_file_message().
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].offer->clip, 1u);
  EXPECT_EQ(served[0].fetch.fetch, 3u);
  // An accepted fetch gets no message of its own; what follows is up to the handler.
  EXPECT_TRUE(sent.empty());
}

TEST_F(FilesServerTest, EightServesRunAtOnceCreditOnlyRisesAndCancelReachesTheServe) {
  std::vector<ServeRequest> served;
  server->set_fetch_server([&](ServeRequest r) { served.push_back(std::move(r)); });
  offer({item("file")});
  // Each fetch asks for 100 bytes from offset 0 with a first credit of 10. All eight stay open
  // because `served` holds their requests.
  for (std::uint32_t f = 1; f <= 8; ++f) server->handle_file_message(fm::Fetch{f, 1, {"file"}, 0, 100, std::nullopt, 10});
  ASSERT_EQ(served.size(), 8u);
  EXPECT_EQ(server->serve_count(), 8u);
  sent.clear();
  server->handle_file_message(fm::Fetch{9, 1, {"file"}, 0, 100, std::nullopt, 10});
  EXPECT_EQ(last<fm::Failed>().error, FileError::Busy);
  // The same number again is now Invalid instead of Busy, so a peer that was told Busy has to
  // retry with a higher number.
  server->handle_file_message(fm::Fetch{9, 1, {"file"}, 0, 100, std::nullopt, 10});
  EXPECT_EQ(last<fm::Failed>().error, FileError::Invalid);  // busy moved the number on

  // A credit of 5 is below the 10 already granted and is ignored; the 50 that follows replaces it.
  // Credit is a total limit, not an amount to add.
  server->handle_file_message(fm::Credit{1, 5});
  EXPECT_EQ(*served[0].control->credit.get(), 10u);
  server->handle_file_message(fm::Credit{1, 50});
  EXPECT_EQ(*served[0].control->credit.get(), 50u);
  // Cancel names the fetch number, so fetch 2 is the request at index 1, and its neighbour must
  // stay untouched.
  server->handle_file_message(fm::Cancel{2});
  EXPECT_TRUE(*served[1].control->cancel.get());
  EXPECT_FALSE(*served[2].control->cancel.get());

  // A serve that ends makes room; the session's end cancels the rest.
  served.erase(served.begin());
  EXPECT_EQ(server->serve_count(), 7u);
  // The seven serves left are only told to stop through their cancel flags; their requests are
  // still held by the test.
  server->end_session();
  for (const auto& r : served) EXPECT_TRUE(*r.control->cancel.get());
}

TEST_F(FilesServerTest, ListingsComeInPagesFromOneCachedListing) {
  // 2,500 children make two full pages of 1,000 and one of 500.
  offer({item("dir", FileKind::Dir)}, 2500);
  std::vector<std::pair<std::size_t, std::optional<std::uint32_t>>> pages;
  // The cursors 2500 and 9000 lie at the end and beyond it. Both give an empty page without an
  // error, so a reader that asks once too often simply finds the end.
  for (std::uint32_t cursor : {0u, 1000u, 2000u, 2500u, 9000u}) {
    // The cursor doubles as the request number, which lets the loop check that each answer belongs
    // to its question.
    server->handle_file_message(fm::List{cursor, 1, {"dir"}, false, cursor});
    settle();
    const auto page = last<fm::Listing>();
    EXPECT_EQ(page.req, cursor);
    EXPECT_FALSE(page.error);
    pages.emplace_back(page.entries.size(), page.next);
  }
  using P = std::pair<std::size_t, std::optional<std::uint32_t>>;
  EXPECT_EQ(pages, (std::vector<P>{{1000, 1000}, {1000, 2000}, {500, std::nullopt}, {0, std::nullopt},
                                   {0, std::nullopt}}));
}

TEST(ListingPage, TheByteBudgetAllowsExactlyOneMebibyte) {
  // 32 + (2012 + 2) + 2 = 2048 bytes each: 512 fill the page exactly.
  Entries entries(600, proto::FileEntry{{std::string(2012, 'n')}, FileKind::Link, 0, std::nullopt, "ab"});
  // 512 entries of 2,048 bytes are 1,048,576, so a 513th would go over. The next cursor is the
  // index of the first entry left out.
  auto page = listing_page(1, entries, 0);
  EXPECT_EQ(page.entries.size(), 512u);
  EXPECT_EQ(page.next, 512u);
  // One entry above the budget still goes, alone.
  Entries huge(2, proto::FileEntry{{std::string(1024, 'n')}, FileKind::Link, 0, std::nullopt,
                                   std::string(1'100'000, 't')});
  // Each entry's target alone is 1,100,000 bytes, more than a page allows. If it were held back,
  // the page would be empty and the cursor would never get past it.
  page = listing_page(1, huge, 0);
  EXPECT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.next, 1u);
}

// First a refused offer is delivered by a later retry, then a second one is dropped because the
// session ends while it waits.
TEST_F(FilesServerTest, ARefusedMessageIsRetriedEvery50msAndDroppedWithTheSession) {
  accept = false;
  offer({item("a")});
  EXPECT_TRUE(sent.empty());
  // Lets the retry task reach its sleep before the clock moves. Time advanced earlier wouldn't
  // count towards a sleep that hasn't begun.
  settle();
  clock.advance(50ms);
  settle();
  EXPECT_TRUE(sent.empty());
  accept = true;
  clock.advance(50ms);
  settle();
  EXPECT_EQ(last<fm::Offer>().clip, 1u);

  accept = false;
  offer({item("b")});
  // Ending the session closes the sink, clears the unconfirmed marker and makes further messages
  // from the peer return false.
  server->end_session();
  EXPECT_TRUE(sink_closed);
  EXPECT_FALSE(*pending->get());
  EXPECT_FALSE(server->handle_file_message(fm::Ready{2}));
  accept = true;
  // The sink is opened again on purpose: a retry that had survived the session would now get
  // through and show up in `sent`.
  sink_closed = false;
  clock.advance(50ms);
  settle();
  EXPECT_EQ(sent.size(), 1u);  // the parked offer stopped at its first attempt
}

TEST_F(FilesServerTest, AParkedMessageIsNeverOvertakenByALaterOne) {
  accept = false;
  // This refusal parks fetch 1 and starts the retries.
  server->send_message(fm::Fetch{1, 1, {"a"}, 0, 1, std::nullopt, 1});
  accept = true;
  // The sink would take this one now, but sending it directly would put fetch 2 before fetch 1. It
  // queues instead, and so does the Cancel, which would otherwise arrive before the fetch it
  // names.
  server->send_message(fm::Fetch{2, 1, {"b"}, 0, 1, std::nullopt, 1});
  server->send_message(fm::Cancel{2});
  EXPECT_TRUE(sent.empty());  // both wait behind the first
  settle();
  clock.advance(50ms);
  // One successful retry empties the whole queue in order; the two later messages don't wait
  // another 50 ms each.
  settle();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(std::get<fm::Fetch>(sent[0]).fetch, 1u);
  EXPECT_EQ(std::get<fm::Fetch>(sent[1]).fetch, 2u);
  EXPECT_TRUE(std::holds_alternative<fm::Cancel>(sent[2]));
  server->send_message(fm::Cancel{3});  // nothing parked: sent at once
  EXPECT_EQ(sent.size(), 4u);
}

TEST_F(FilesServerTest, AMessageRefusedTwoHundredTimesIsDroppedAndTheNextGoesOn) {
  accept = false;
  server->send_message(fm::Cancel{1});
  server->send_message(fm::Cancel{2});
  // 199 rounds give 199 refused retries. The refusal inside send_message() isn't one of them, so
  // the 200th is still to come when the sink opens.
  for (int i = 0; i < 199; ++i) {
    settle();
    clock.advance(50ms);
  }
  settle();
  accept = true;
  clock.advance(50ms);  // the 200th try of the first: its last
  settle();
  // Cancel 2 follows in the same settle(), as soon as the message in front of it has gone.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<fm::Cancel>(sent[0]).fetch, 1u);

  sent.clear();
  accept = false;
  server->send_message(fm::Cancel{3});
  server->send_message(fm::Cancel{4});
  // One round more than above: now the 200th retry is refused as well and message 3 is given up.
  for (int i = 0; i < 200; ++i) {
    settle();
    clock.advance(50ms);
  }
  settle();
  EXPECT_TRUE(sent.empty());  // 3 gave up after 200 tries; 4 has tries of its own
  accept = true;
  clock.advance(50ms);
  settle();
  // Only message 4 arrives. The tries spent on 3 don't count against it, so a long refusal drops
  // messages one at a time instead of the whole queue.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<fm::Cancel>(sent[0]).fetch, 4u);
}

TEST_F(FilesServerTest, TheListenerHearsOfFailedFiles) {
  server->send_file_event("nobody.txt", FileError::Denied);  // no listener: dropped
  auto [tx, rx] = make_inbox<FileEvent>(io.get_executor());
  server->set_listener(tx);
  server->send_file_event("a.txt", FileError::Changed);
  auto event = rx.try_receive();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, "a.txt");
  EXPECT_EQ(event->error, FileError::Changed);
  // Only one event was there, so the one sent before the listener was set wasn't kept for it.
  EXPECT_FALSE(rx.try_receive());
}

TEST(ClipboardImage, OffersAndReadsTheImageAsOneFile) {
  ManualClock clock;
  boost::asio::io_context io;
  std::vector<proto::FileMsg> sent;
  bool accept = true, closed = false;
  auto pending = std::make_shared<Watch<std::optional<std::uint32_t>>>(std::nullopt);
  // Built without an executor for blocking work. The test reads `sent` straight after offering, as
  // an accepted offer is sent within the call.
  auto server = std::make_shared<FilesServer>(io.get_executor(), clock,
                                              std::make_unique<RecordingSink>(sent, accept, closed), pending);
  // An empty image and one a single byte too large are refused, and exactly the maximum is
  // accepted. The one message in `sent` shows that the refused images sent nothing.
  EXPECT_FALSE(server->offer_clipboard_image(std::make_shared<std::vector<std::uint8_t>>()));
  EXPECT_FALSE(server->offer_clipboard_image(std::make_shared<std::vector<std::uint8_t>>(kMaxClipboardImage + 1)));
  EXPECT_TRUE(server->offer_clipboard_image(std::make_shared<std::vector<std::uint8_t>>(kMaxClipboardImage)));
  ASSERT_EQ(sent.size(), 1u);
  const auto& offer = std::get<fm::Offer>(sent[0]);
  EXPECT_TRUE(offer.image);
  EXPECT_EQ(offer.items, (Entries{proto::FileEntry{{"clipboard.png"}, FileKind::File, kMaxClipboardImage, std::nullopt, std::nullopt}}));

  ClipboardImageSource source(std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3}));
  // The image is a file item, so it can't be listed as a folder.
  EXPECT_EQ(source.list({"clipboard.png"}).error(), FileError::NotFound);
  EXPECT_EQ(source.open({"other.png"}, 0).error(), FileError::NotFound);
  // Offset 4 is past the three bytes and is refused, while offset 3 is the end itself: it opens
  // and reads 0 bytes.
  EXPECT_EQ(source.open({"clipboard.png"}, 4).error(), FileError::Invalid);
  auto at_end = source.open({"clipboard.png"}, 3);
  ASSERT_TRUE(at_end);
  std::uint8_t buffer[8];
  EXPECT_EQ(at_end->reader->read(buffer).value(), 0u);
  // Starting at offset 1 of {1, 2, 3} leaves the two bytes 2 and 3.
  auto from_one = source.open({"clipboard.png"}, 1);
  ASSERT_TRUE(from_one);
  ASSERT_EQ(from_one->reader->read(buffer).value(), 2u);
  EXPECT_EQ(buffer[0], 2);
  EXPECT_EQ(buffer[1], 3);
}

// A folder of its own under the system's temporary folder, removed at the end.
struct ScratchFolder {
  std::filesystem::path root;
  ScratchFolder() {
    // mkdtemp() writes the name it picked over the X's, so it needs a string of its own that it
    // may change.
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-clip-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
  }
  ~ScratchFolder() {
    std::error_code ec;
    // The overload with an error code keeps the destructor from throwing when something can't be
    // removed.
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) {
    auto p = root / relative;
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

TEST(LocalClipSource, BuildsItemsListsAndOpensLocalFiles) {
  ScratchFolder scratch;
  const auto one = scratch.write("one/report.txt", "0123456789");
  const auto two = scratch.write("two/report.txt", "other");
  const auto upper = scratch.write("two/Report.txt", "upper");
  scratch.write("tree/b", "b");
  scratch.write("tree/A", "A");
  scratch.write("tree/a", "a");
  scratch.write("tree/sub/deep.txt", "deep");
  std::filesystem::create_symlink("/nowhere/at/all", scratch.root / "tree/link");
  const auto colon = scratch.write("three/c:d", "x");

  // Seven paths become three items. The missing one is skipped, the second report.txt repeats a
  // name already taken, "c:d" has a name that isn't accepted, and "/" has no name at all.
  // Report.txt stays, since names that differ in case are different.
  auto source = clip_items_from_paths(
      {one, scratch.root / "missing", two, upper, colon, scratch.root / "tree", std::filesystem::path("/")});
  const Entries items = source->items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].path, FilePath{"report.txt"});
  EXPECT_EQ(items[0].size, 10u);
  EXPECT_TRUE(items[0].mtime);
  EXPECT_EQ(items[1].path, FilePath{"Report.txt"});
  EXPECT_EQ(items[2].path, FilePath{"tree"});
  EXPECT_EQ(items[2].kind, FileKind::Dir);

  auto listed = source->list({"tree"});
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.path[0]);
  // The listing is sorted by name, whatever order the files were created in. The dangling link is
  // listed too, with the text of its target, because links aren't followed.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "b", "link", "sub"}));
  EXPECT_EQ((*listed)[3].kind, FileKind::Link);
  EXPECT_EQ((*listed)[3].target, "/nowhere/at/all");
  EXPECT_EQ((*listed)[4].kind, FileKind::Dir);

  EXPECT_EQ(source->list({"report.txt"}).error(), FileError::NotFound);
  // A root folder can't be opened as a file and gives NotFound, while a folder below it gives
  // Invalid.
  EXPECT_EQ(source->open({"tree"}, 0).error(), FileError::NotFound);
  EXPECT_EQ(source->open({"tree", "sub"}, 0).error(), FileError::Invalid);
  // No such file exists, yet the answer is Invalid and not NotFound: the name is checked before
  // the disk is.
  EXPECT_EQ(source->open({"tree", "c:d"}, 0).error(), FileError::Invalid);
  EXPECT_EQ(source->open({"tree", "missing", "x"}, 0).error(), FileError::NotFound);

  // Reading from offset 4 of "0123456789" gives the six bytes from '4' on, while the entry still
  // states the whole size of 10.
  auto opened = source->open({"report.txt"}, 4);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->entry.size, 10u);
  std::array<std::uint8_t, 16> buffer{};
  EXPECT_EQ(opened->reader->read(buffer).value(), 6u);
  EXPECT_EQ(buffer[0], '4');
  // Unlike the clipboard image, a local file opens at an offset past its end, and the first read
  // returns 0.
  auto past_end = source->open({"report.txt"}, 50);
  ASSERT_TRUE(past_end);
  EXPECT_EQ(past_end->reader->read(buffer).value(), 0u);

  auto walked = walk_folder(*source, {"tree"});
  ASSERT_TRUE(walked);
  // Five entries of the folder plus sub/deep.txt. Paths are relative to the walked folder, so
  // "tree" isn't part of them.
  ASSERT_EQ(walked->entries.size(), 6u);
  EXPECT_EQ(walked->entries.back().path, (FilePath{"sub", "deep.txt"}));
}

TEST(LocalClipSource, ListsALinksOwnLastWriteTimeNotItsTargets) {
  ScratchFolder scratch;
  const auto target = scratch.write("tree/target.txt", "x");
  std::filesystem::create_symlink(target, scratch.root / "tree/to_file");
  std::filesystem::create_symlink("/nowhere/at/all", scratch.root / "tree/dangling");
  const auto set_time = [](const std::filesystem::path& p, std::time_t seconds, int flags) {
    // The first time is the last access and the second the last write. The quarter second on the
    // write time shows that milliseconds are kept: 5,000 s and 250,000,000 ns become 5,000,250 ms.
    const timespec times[2] = {{seconds, 0}, {seconds, 250'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, flags), 0);
  };
  set_time(target, 2'000'000'000, 0);
  // Without AT_SYMLINK_NOFOLLOW the call would change the target's time and leave the link's own
  // alone.
  set_time(scratch.root / "tree/to_file", 1'000, AT_SYMLINK_NOFOLLOW);
  set_time(scratch.root / "tree/dangling", 5'000, AT_SYMLINK_NOFOLLOW);
  auto source = clip_items_from_paths({scratch.root / "tree"});
  auto listed = source->list({"tree"});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].path, FilePath{"dangling"});
  EXPECT_EQ((*listed)[0].mtime, 5'000'250u);
  EXPECT_EQ((*listed)[1].path, FilePath{"target.txt"});
  EXPECT_EQ((*listed)[1].mtime, 2'000'000'000'250u);
  EXPECT_EQ((*listed)[2].path, FilePath{"to_file"});
  EXPECT_EQ((*listed)[2].kind, FileKind::Link);
  // The link's own 1,000 s, not the 2,000,000,000 s of the file it points to.
  EXPECT_EQ((*listed)[2].mtime, 1'000'250u);
}


TEST_F(FilesServerTest, CopiedFilesAreOfferedOnceTheirItemsAreBuiltAndNothingUsableOffersNothing) {
  ScratchFolder scratch;
  const auto file = scratch.write("a/report.txt", "0123456789");
  scratch.write("tree/inner.txt", "x");
  auto offer_paths = [&](std::vector<std::filesystem::path> paths) {
    // The outer optional tells whether the coroutine has finished, the inner one whether it made
    // an offer. A single optional couldn't tell "still running" from "nothing to offer".
    std::optional<std::optional<std::uint32_t>> clip;
    boost::asio::co_spawn(io, server->offer_local_files(std::move(paths)),
                          [&](std::exception_ptr, std::optional<std::uint32_t> c) { clip = c; });
    // Polls until the coroutine has finished. The bound turns a coroutine that never ends into a
    // failed check instead of a hanging test.
    for (int i = 0; i < 100'000 && !clip; ++i) settle();
    EXPECT_TRUE(clip.has_value());
    return clip.value_or(std::nullopt);
  };

  EXPECT_EQ(offer_paths({file, scratch.root / "missing", scratch.root / "tree"}), 1u);
  const auto offered = last<fm::Offer>();
  EXPECT_EQ(offered.clip, 1u);
  ASSERT_EQ(offered.items.size(), 2u);
  EXPECT_EQ(offered.items[0].path, FilePath{"report.txt"});
  EXPECT_EQ(offered.items[0].size, 10u);
  EXPECT_EQ(offered.items[1].path, FilePath{"tree"});
  EXPECT_EQ(offered.items[1].kind, FileKind::Dir);
  EXPECT_EQ(*pending->get(), 1u);

  // Nothing left to offer: no message, no clip id used, the marker kept.
  const std::size_t sent_before = sent.size();
  EXPECT_EQ(offer_paths({scratch.root / "missing"}), std::nullopt);
  EXPECT_EQ(offer_paths({}), std::nullopt);
  EXPECT_EQ(sent.size(), sent_before);
  EXPECT_EQ(*pending->get(), 1u);
  // Clip 2 follows clip 1 directly, which proves that the two empty attempts took no number.
  EXPECT_EQ(offer_paths({file}), 2u);
}

TEST(LocalClipSource, OpensOnlyRegularFilesAndTheirOwnMtime) {
  ScratchFolder scratch;
  const auto file = scratch.write("tree/f.txt", "abc");
  ASSERT_EQ(::mkfifo((scratch.root / "tree/fifo").c_str(), 0600), 0);
  // The same file is reachable in two ways, inside the folder and as the second root item, so its
  // time can be compared between the two below.
  auto source = clip_items_from_paths({scratch.root / "tree", file});
  // A FIFO is refused at once instead of blocking the reading thread.
  EXPECT_EQ(source->open({"tree", "fifo"}, 0).error(), FileError::Invalid);
  auto opened = source->open({"tree", "f.txt"}, 0);
  ASSERT_TRUE(opened);
  // The opened file's time is the one the offer and its listings carry, so
  // a fetch naming it isn't refused as changed.
  EXPECT_EQ(opened->entry.mtime, source->items()[1].mtime);
  EXPECT_EQ(opened->entry.size, 3u);
}

// ---- the relay limit ----

// Root items and folder listings by path. Counts its listings; while held,
// each listing waits until `release`.
class TreeSource final : public ClipFileSource {
 public:
  Entries roots;
  // A folder may hold an error in place of its entries, to act as one that can't be listed; a path
  // that isn't in the map gives NotFound.
  std::map<FilePath, std::expected<Entries, FileError>> folders;

  Entries items() const override { return roots; }
  std::expected<Entries, FileError> list(const FilePath& path) const override {
    std::unique_lock lock(mutex_);
    // Counted before the wait, so wait_for_listing() can return while the listing is still held.
    // Counting afterwards would leave the test and the listing waiting for each other.
    ++listings_;
    // One condition variable serves both the waiting listings and the waiting test, hence
    // notify_all here and in release().
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    auto it = folders.find(path);
    if (it == folders.end()) return std::unexpected(FileError::NotFound);
    return it->second;
  }
  std::expected<Opened, FileError> open(const FilePath&, std::uint64_t) const override {
    return std::unexpected(FileError::Io);
  }

  int listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void wait_for_listing() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return listings_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int listings_ = 0;
  bool held_ = false;
};

proto::FileEntry sized(std::string name, std::uint64_t size, FileKind kind = FileKind::File) {
  return proto::FileEntry{{std::move(name)}, kind, size, std::nullopt, std::nullopt};
}

std::shared_ptr<OwnOffer> own_offer(std::shared_ptr<TreeSource> source) {
  auto offer = std::make_shared<OwnOffer>();
  // The items are copied before `source` is moved from; the other way round this would read
  // through an empty pointer.
  offer->items = source->roots;
  offer->source = std::move(source);
  return offer;
}

// Each case states both the answer and how many folders may be listed to reach it, so a check that
// is right but walks too far fails as well.
TEST(RelayFit, OffersAgainstLimits) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto dir = sized("dir", 0, FileKind::Dir);
  using Folders = std::map<FilePath, std::expected<Entries, FileError>>;
  struct Case {
    std::string what;
    Entries roots;
    Folders folders;
    std::uint64_t limit;
    bool fits;
    int listings;
  };
  // The exact case adds 40, 30 and 30 to reach 100, which still fits. In the stopped walk x and y
  // make 110, so neither z nor the subfolder is looked at and one listing is enough. In the last
  // case kMax - 1 plus 2 would wrap to 0 and seem to fit. A folder that can't be listed counts as
  // not fitting, because its size is unknown.
  const std::vector<Case> cases{
      {"files within the limit", {sized("a", 40), sized("b", 60)}, {}, 100, true, 0},
      {"files one byte over", {sized("a", 40), sized("b", 61)}, {}, 100, false, 0},
      {"exactly the limit, counting a subfolder",
       {sized("a", 40), dir},
       {{{"dir"}, Entries{sized("f", 30), sized("sub", 0, FileKind::Dir)}}, {{"dir", "sub"}, Entries{sized("g", 30)}}},
       100, true, 2},
      {"a folder past the limit is walked no further",
       {dir},
       {{{"dir"}, Entries{sized("sub", 0, FileKind::Dir), sized("x", 50), sized("y", 60), sized("z", 1)}},
        {{"dir", "sub"}, Entries{sized("g", 1)}}},
       100, false, 1},
      {"a file past the limit before a folder: no walk", {sized("a", 101), dir}, {}, 100, false, 0},
      {"5 MB and a folder of 6 MB against 10 MB",
       {sized("a.bin", 5'000'000), dir},
       {{{"dir"}, Entries{sized("f", 3'000'000), sized("g", 3'000'000)}}},
       10'000'000, false, 1},
      {"an empty offer", {}, {}, 0, true, 0},
      {"a folder that can't be listed", {dir}, {{{"dir"}, std::unexpected(FileError::Denied)}}, 100, false, 1},
      {"a subfolder that can't be listed",
       {dir},
       {{{"dir"}, Entries{sized("sub", 0, FileKind::Dir)}}, {{"dir", "sub"}, std::unexpected(FileError::Io)}},
       100, false, 2},
      {"sizes that would wrap", {sized("a", kMax - 1), sized("b", 2)}, {}, kMax - 1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new source for each case, so its listing count starts at zero.
    auto source = std::make_shared<TreeSource>();
    source->roots = c.roots;
    source->folders = c.folders;
    EXPECT_EQ(offer_fits_relay_limit(*own_offer(source), c.limit), c.fits);
    EXPECT_EQ(source->listings(), c.listings);
  }
}

TEST(RelayFit, AWalkThatStopsEarlyAnswersWhatItFoundSoFar) {
  TreeSource source;
  source.folders = {{{"dir"}, Entries{sized("sub", 0, FileKind::Dir), sized("x", 50), sized("y", 60), sized("z", 1)}},
                    {{"dir", "sub"}, Entries{sized("g", 7)}}};
  auto early = walk_folder(source, {"dir"}, true, 100);
  ASSERT_TRUE(early);
  // The walk takes sub, x and y, and stops once 50 + 60 passes 100. The total is therefore only
  // known to be above the limit; it isn't the folder's size.
  EXPECT_EQ(early->entries.size(), 3u);
  EXPECT_EQ(early->total, 110u);
  auto whole = walk_folder(source, {"dir"});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->entries.size(), 5u);
  // 50 + 60 + 1 + 7. The file g comes last although its folder is listed first, because a folder's
  // own entries all come before those of its subfolders.
  EXPECT_EQ(whole->total, 118u);
  EXPECT_EQ(whole->entries.back().path, (FilePath{"sub", "g"}));
}

TEST(RelayFit, ConcurrentChecksShareOneWalkAndTheFirstLimitCounts) {
  auto source = std::make_shared<TreeSource>();
  source->roots = {sized("dir", 0, FileKind::Dir)};
  source->folders = {{{"dir"}, Entries{sized("f", 50)}}};
  // Holds the first walk open so that the other checks can arrive while it runs; otherwise it
  // could be over before they start.
  source->hold();
  auto offer = own_offer(source);
  boost::asio::thread_pool blocking(4);
  boost::asio::io_context io;
  // Sized up front, since each coroutine keeps a reference to its own element.
  std::vector<std::optional<bool>> answers(4);
  for (auto& answer : answers) {
    // The lambda is passed without being called, so Asio keeps its captures alive for as long as
    // the coroutine runs.
    boost::asio::co_spawn(
        io,
        [&answer, offer, where = blocking.get_executor()]() -> boost::asio::awaitable<void> {
          answer = co_await spawn_relay_fit_check(where, offer, 40);
        },
        boost::asio::detached);
  }
  io.poll();  // every check is on the pool now
  source->wait_for_listing();
  source->release();
  auto answered = [&] { return std::all_of(answers.begin(), answers.end(), [](auto a) { return a.has_value(); }); };
  // The answers come from real pool threads, so this waits in real time. The restart clears a
  // stopped state in which run_one_for() would return at once.
  while (!answered()) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(100));
  }
  // The folder's 50 bytes are above the limit of 40, and one listing answered all four checks.
  for (const auto& answer : answers) EXPECT_EQ(answer, false);
  EXPECT_EQ(source->listings(), 1);
  // A later check with a limit that would fit gets the first answer, unwalked.
  EXPECT_FALSE(check_relay_fit(*offer, 1000));
  EXPECT_EQ(source->listings(), 1);
  blocking.join();
}

}  // namespace
}  // namespace corvane::link::files
