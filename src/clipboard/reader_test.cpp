// The background read and its watchdog over the simulated clipboard: what
// counts as new, the order files, image, text, the retry of an occupied
// clipboard, the failure count's log lines, and owners that never answer,
// on a manual clock.
#include "src/clipboard/reader.h"

#include <boost/asio/thread_pool.hpp>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/linux/x_clipboard_fixture.h"
#include "platform/sim/clipboard_sim.h"
#include "tests/support/eventually.h"
#include "tests/support/scratch_dir.h"

// Last: it brings Xlib's macros (None, Status, Bool ...).
#include "platform/linux/silent_clipboard_owner.h"

namespace corvane::clipboard {
namespace {

namespace clip = platform::clip;
using platform::sim::SimClipboard;
constexpr std::string_view kTarget = "corvane_lib::clipboard";

class ClipReaderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    release_owners.set_value();
    pool.join();
  }

  ClipReadEnv env() {
    return ClipReadEnv{&board, &clock, pool.get_executor(), [this] { return writing.load(); }, {}};
  }

  // Polls until content comes or the handle accepted the current sequence
  // number (the read completed and gave nothing new).
  static std::optional<ClipContent> settle(ClipReadState& reads, SimClipboard& board, ClipSyncHandle& handle) {
    for (;;) {
      if (auto c = reads.poll(handle)) return c;
      if (handle.seq == board.sequence_number()) return std::nullopt;
      std::this_thread::yield();
    }
  }
  std::optional<ClipContent> settle(ClipSyncHandle& handle) { return settle(state, board, handle); }

  // For reads whose 40 ms pauses between attempts really pass.
  ClipReadEnv env_with_real_pauses() {
    auto e = env();
    e.clock = &Clock::system();
    return e;
  }

  // An owner that renders only when the test ends.
  SimClipboard::Item hung_text() {
    return {clip::kUnicodeText, {}, [this, released = owners_released] {
              hanging.fetch_add(1);
              released.wait();
              return clip::ClipResult<clip::ClipBytes>(clip::unicode_text_bytes("late"));
            }};
  }

  SimClipboard board;
  ManualClock clock;
  std::atomic<bool> writing{false};
  std::atomic<int> hanging{0};  // reads inside a hung owner
  std::promise<void> release_owners;
  std::shared_future<void> owners_released = release_owners.get_future().share();
  boost::asio::thread_pool pool{4};
  ClipReadState state{env()};
};

// Cases whose 40 ms pauses between attempts pass in real time.
class ClipReaderSlow : public ClipReaderTest {};

std::string text_of(const std::optional<ClipContent>& c) {
  if (!c || !std::holds_alternative<content::Text>(*c)) return "<none>";
  return std::get<content::Text>(*c).utf8;
}

TEST_F(ClipReaderTest, OnlyNewContentIsSent) {
  board.copy_text("already there");
  ClipSyncHandle handle(board.sequence_number());
  EXPECT_FALSE(settle(handle));
  EXPECT_EQ(board.opens(), 0);
  struct Case {
    std::string text;
    std::string sent;
  } cases[] = {
      {"one", "one"},
      {"one", "<none>"},  // a new copy of the same text
      {"", "<none>"},
      {std::string(1'048'576, 'x'), std::string(1'048'576, 'x')},
      {std::string(1'048'577, 'y'), "<none>"},
  };
  for (const auto& c : cases) {
    board.copy_text(c.text);
    EXPECT_EQ(text_of(settle(handle)), c.sent) << c.text.size();
  }
}

// Content the writer put on the clipboard for one session (its fingerprint
// stored there) isn't sent back to it; another session gets it.
TEST_F(ClipReaderTest, ASessionDoesntGetItsOwnWriteBack) {
  ClipSyncHandle writer_session(board.sequence_number()), other(board.sequence_number());
  writer_session.last_fingerprint->store(text_fingerprint("from the controller"));
  board.copy_text("from the controller");
  EXPECT_FALSE(settle(writer_session));
  EXPECT_EQ(text_of(settle(other)), "from the controller");
}

TEST_F(ClipReaderTest, NoReadWhileTheWriterWrites) {
  ClipSyncHandle handle(board.sequence_number());
  writing = true;
  board.copy_text("mid-write");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(state.poll(handle));
  EXPECT_EQ(board.opens(), 0);
  EXPECT_NE(handle.seq, board.sequence_number());
  writing = false;
  EXPECT_EQ(text_of(settle(handle)), "mid-write");
}

clip::ClipBytes dib(std::uint32_t w, std::uint32_t h) {
  RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0x80)};
  return dibv5_of(image);
}

TEST_F(ClipReaderTest, FilesComeBeforeAnImageAndAnImageBeforeText) {
  const auto files = SimClipboard::Item{clip::kHDrop, drop_files_of({u"C:\\a.txt", u"C:\\b"}), {}};
  const auto text = SimClipboard::Item{clip::kUnicodeText, clip::unicode_text_bytes("caption"), {}};
  const auto image = SimClipboard::Item{clip::kDibV5, dib(3, 2), {}};
  const auto too_wide = SimClipboard::Item{clip::kDibV5, dib(16385, 1), {}};
  const auto tall = SimClipboard::Item{clip::kDibV5, dib(1, 16384), {}};
  struct Case {
    std::vector<SimClipboard::Item> items;
    std::size_t kind;  // the ClipContent alternative
  } cases[] = {
      {{text, image, files}, 2},
      {{text, image}, 1},
      {{text, too_wide}, 0},  // skipped: the text goes instead
      {{tall}, 1},
      {{text}, 0},
  };
  ClipSyncHandle handle(board.sequence_number());
  for (const auto& c : cases) {
    board.copy(c.items);
    auto got = settle(handle);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->index(), c.kind);
  }
  board.copy({files});
  auto got = settle(handle);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<content::Files>(*got).paths, (std::vector<std::string>{"C:\\a.txt", "C:\\b"}));
  board.copy({image});
  got = settle(handle);
  ASSERT_TRUE(got);
  auto png = decode_png_rgba(*std::get<content::Image>(*got).png);
  ASSERT_TRUE(png);
  EXPECT_EQ(std::get<content::Image>(*got).fingerprint, image_fingerprint(3, 2, png->rgba));
}

TEST_F(ClipReaderTest, ThePeersVirtualFilesAreNotRead) {
  ClipSyncHandle handle(board.sequence_number());
  board.copy({{board.register_format(kRemoteFilesFormat), {1, 0, 0, 0}, {}},
              {clip::kUnicodeText, clip::unicode_text_bytes("beside them"), {}}});
  EXPECT_FALSE(settle(handle));
  EXPECT_EQ(board.opens(), 0);
}

TEST_F(ClipReaderSlow, AnOccupiedClipboardIsTriedAgainQuietly) {
  log::Capture logs;
  ClipSyncHandle handle(board.sequence_number());
  ClipReadState reads(env_with_real_pauses());
  board.hold_open(2);
  board.copy_text("after a wait");
  EXPECT_EQ(text_of(settle(reads, board, handle)), "after a wait");
  EXPECT_FALSE(logs.contains(kTarget, log::Level::debug, "reading the clipboard failed"));
}

TEST_F(ClipReaderSlow, TenFailuresInARowWarnOnceAndASuccessSaysSo) {
  log::Capture logs;
  ClipReadState reads(env_with_real_pauses());
  ClipSyncHandle handle(board.sequence_number());
  board.fail_with("the clipboard is broken");
  board.copy_text("unreadable");
  const auto failures = [&] {
    return logs.count(kTarget, log::Level::debug, "reading the clipboard failed: the clipboard is broken") +
           logs.count(kTarget, log::Level::warn, "reading the clipboard keeps failing: the clipboard is broken");
  };
  while (failures() < 12) {
    EXPECT_FALSE(reads.poll(handle));
    std::this_thread::yield();
  }
  EXPECT_EQ(logs.count(kTarget, log::Level::warn, "reading the clipboard keeps failing"), 1u);
  board.fail_with(std::nullopt);
  EXPECT_EQ(text_of(settle(reads, board, handle)), "unreadable");
  EXPECT_EQ(logs.count(kTarget, log::Level::info, "reading the clipboard works again"), 1u);
}

// An owner that never renders: one still-waiting warning after 5 s; a new
// copy abandons the read for the new content; three hung reads stop further
// reads with one warning until one returns.
TEST_F(ClipReaderTest, OwnersThatNeverAnswerCostAtMostThreeReads) {
  log::Capture logs;
  ClipSyncHandle handle(board.sequence_number());
  board.copy({hung_text()});
  EXPECT_FALSE(state.poll(handle));  // starts the read
  while (hanging.load() < 1) std::this_thread::yield();
  clock.advance(std::chrono::seconds(5));
  EXPECT_FALSE(state.poll(handle));
  EXPECT_FALSE(state.poll(handle));
  EXPECT_EQ(logs.count(kTarget, log::Level::warn, "reading the clipboard got no answer in 5s, still waiting"), 1u);
  for (int hung = 2; hung <= 3; ++hung) {
    board.copy({hung_text()});
    EXPECT_FALSE(state.poll(handle));  // abandons the last, starts another
    EXPECT_EQ(state.in_flight(), static_cast<std::uint32_t>(hung));
    while (hanging.load() < hung) std::this_thread::yield();
    clock.advance(std::chrono::seconds(5));
  }
  board.copy_text("readable");
  EXPECT_FALSE(state.poll(handle));
  EXPECT_FALSE(state.poll(handle));
  EXPECT_EQ(logs.count(kTarget, log::Level::warn, "and the content has changed since, reading the new content"), 3u);
  EXPECT_EQ(logs.count(kTarget, log::Level::warn, "3 clipboard reads are stuck"), 1u);
  EXPECT_EQ(state.in_flight(), 3u);
  release_owners.set_value();
  while (state.in_flight() > 0) std::this_thread::yield();
  EXPECT_EQ(text_of(settle(handle)), "readable");
  release_owners = std::promise<void>();  // TearDown's
}

// On an X display: the program that copied takes the paste request and
// never answers. Once the user copies something else, the read given up
// after 5 s doesn't hold up the new one, which brings the new text while
// the first still waits for its owner.
TEST_F(ClipReaderTest, OnAnXDisplayTheNextCopyIsntHeldUpByAnOwnerThatNeverAnswers) {
  if (!platform::testing::x_clipboard_tools_installed()) GTEST_SKIP() << "Xvfb or xclip is not installed";
  const platform::testing::XClipboardDisplay x;
  ASSERT_TRUE(x.board) << x.error;
  clip::Clipboard& board_x = *x.board;
  ClipReadState reads{ClipReadEnv{&board_x, &clock, pool.get_executor(), [] { return false; }, {}}};
  ClipSyncHandle handle(board_x.sequence_number());

  platform::testing::SilentClipboardOwner silent(x.display());
  ASSERT_TRUE(silent.connected());
  silent.take();
  while (board_x.sequence_number() == handle.seq) std::this_thread::yield();
  EXPECT_FALSE(reads.poll(handle));  // starts the read
  silent.keep_next_request();
  clock.advance(std::chrono::seconds(5));

  const corvane::testing::ScratchDir scratch("clip-reader-x11");
  std::ofstream(scratch / "copy") << "copied after";
  const auto copied = board_x.sequence_number();
  ASSERT_TRUE(platform::testing::copy_with_xclip(x.display(), (scratch / "copy").string()));
  while (board_x.sequence_number() == copied) std::this_thread::yield();
  std::optional<ClipContent> got;
  // Well within the 30 s the X layer gives an owner.
  EXPECT_TRUE(corvane::testing::eventually([&] { return (got = reads.poll(handle)).has_value(); },
                                           std::chrono::seconds(15)));
  EXPECT_EQ(text_of(got), "copied after");
  EXPECT_EQ(reads.in_flight(), 1u);  // the first, still with its owner

  silent.refuse_kept();
  while (reads.in_flight() > 0) std::this_thread::yield();
}

// On an X display a text over the 1 MiB a read takes is skipped, read no
// further than it has to be (the X layer's own tests count the pieces),
// as nothing to send rather than a failed read, and the next copy is read
// as usual.
TEST_F(ClipReaderTest, OnAnXDisplayATextOver1MiBIsSkippedAndTheNextCopyRead) {
  if (!platform::testing::x_clipboard_tools_installed()) GTEST_SKIP() << "Xvfb or xclip is not installed";
  const platform::testing::XClipboardDisplay x;
  ASSERT_TRUE(x.board) << x.error;
  clip::Clipboard& board_x = *x.board;
  const ClipReadEnv env_x{&board_x, &Clock::system(), pool.get_executor(), [] { return false; }, {}};
  const corvane::testing::ScratchDir scratch("clip-reader-x11");
  const struct {
    std::size_t size;
    bool read;
  } cases[] = {{50'000'000, false}, {1'048'576, true}, {1'048'577, false}, {5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string text(c.size, static_cast<char>('a' + c.size % 26));
    const std::string file = (scratch / ("copy" + std::to_string(c.size))).string();
    std::ofstream(file, std::ios::binary) << text;
    const auto before = board_x.sequence_number();
    ASSERT_TRUE(platform::testing::copy_with_xclip(x.display(), file));
    while (board_x.sequence_number() == before) std::this_thread::yield();
    auto got = read_local_clipboard(env_x);
    ASSERT_TRUE(got) << got.error().description;
    if (c.read) {
      EXPECT_TRUE(text_of(*got) == text);
    } else {
      EXPECT_FALSE(got->has_value());
    }
  }
}

}  // namespace
}  // namespace corvane::clipboard
