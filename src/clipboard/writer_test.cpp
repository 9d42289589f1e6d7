// The clipboard writer over the simulated clipboard: the newest text wins,
// the fingerprint of what was written lands in the session's cell, and an
// image offer is fetched, checked and written with exactly one Ready however
// its job ends (written, refused, failed, overtaken, the user copying, the
// session ending).
#include "src/clipboard/writer.h"

#include <png.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/sim/clipboard_sim.h"
#include "src/clipboard/content.h"
#include "src/clipboard/facility.h"
#include "tests/support/eventually.h"

namespace corvane::clipboard {
namespace {

namespace asio = boost::asio;
using platform::sim::SimClipboard;

// PNG bytes of a w x h picture in `format` (a libpng simplified format).
std::vector<std::uint8_t> png_of(std::uint32_t w, std::uint32_t h, std::uint32_t format) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = w;
  png.height = h;
  png.format = format;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(png), 0x5A);
  png_alloc_size_t size = 0;
  png_image_write_get_memory_size(png, size, 0, pixels.data(), 0, nullptr);
  std::vector<std::uint8_t> out(size);
  png_image_write_to_memory(&png, out.data(), &size, 0, pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> cut(std::vector<std::uint8_t> png, std::size_t bytes) {
  png.resize(png.size() - bytes);
  return png;
}
// The last chunk of a PNG is IEND: 12 bytes.
std::vector<std::uint8_t> without_end_chunk(std::vector<std::uint8_t> png) { return cut(std::move(png), 12); }

std::uint32_t crc_of(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}
// A tEXt chunk between the pixels and IEND, with its checksum right or not.
std::vector<std::uint8_t> with_text_after_pixels(std::vector<std::uint8_t> png, bool right_checksum) {
  const std::string body = std::string("tEXt") + "Comment" + '\0' + "copied";
  std::vector<std::uint8_t> chunk = {0, 0, 0, static_cast<std::uint8_t>(body.size() - 4)};
  chunk.insert(chunk.end(), body.begin(), body.end());
  std::uint32_t crc = crc_of(std::span(chunk).subspan(4));
  if (!right_checksum) crc ^= 1;
  for (int shift : {24, 16, 8, 0}) chunk.push_back(static_cast<std::uint8_t>(crc >> shift));
  png.insert(png.end() - 12, chunk.begin(), chunk.end());
  return png;
}

// How the fake peer answers the job's reads.
// CopiesAtTheEnd: the user copies on the host just as the last bytes arrive.
enum class Peer { Serves, Fails, EndsEarly, Hangs, CopiesAtTheEnd };

// The writer's pauses and currency checks run on the real clock.
class ClipWriterSlow : public ::testing::Test {
 protected:
  void TearDown() override {
    while (!writer.idle()) std::this_thread::yield();
    work.reset();
    io_thread.join();
    pool.join();
  }

  std::unique_ptr<ImageFetchJob> job(std::vector<std::uint8_t> png, Peer peer, std::atomic<int>& readies,
                                     std::uint32_t clip = 1) {
    auto j = std::make_unique<ImageFetchJob>();
    j->entry.path = {"clipboard.png"};
    j->entry.size = png.size();
    j->clip = clip;
    j->executor = io.get_executor();
    auto state = std::make_shared<std::pair<std::vector<std::uint8_t>, std::size_t>>(std::move(png), 0);
    j->read = [state, peer, this](std::span<std::uint8_t> buffer)
        -> asio::awaitable<std::expected<std::size_t, proto::FileError>> {
      if (peer == Peer::Hangs) {
        asio::steady_timer forever(io, asio::steady_timer::time_point::max());
        hanging.fetch_add(1);
        co_await forever.async_wait(asio::use_awaitable);
      }
      if (peer == Peer::Fails) co_return std::unexpected(proto::FileError::Io);
      auto& [bytes, pos] = *state;
      std::size_t n = std::min<std::size_t>({buffer.size(), bytes.size() - pos, 1000});
      if (peer == Peer::EndsEarly && pos + n == bytes.size()) n = 0;
      if (peer == Peer::CopiesAtTheEnd && pos + n == bytes.size()) board.copy_text("the user's");
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, buffer.begin());
      pos += n;
      co_return n;
    };
    j->is_newest = [this, clip] { return newest.load() == clip; };
    j->ready = [&readies] { readies.fetch_add(1); };
    return j;
  }

  void wait_idle() {
    while (!writer.idle()) std::this_thread::yield();
  }

  SimClipboard board;
  asio::thread_pool pool{2};
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread io_thread{[this] { io.run(); }};
  ClipWriter writer{ClipWriterEnv{&board, &Clock::system(), pool.get_executor()}};
  std::atomic<std::uint32_t> newest{1};
  std::atomic<int> hanging{0};
};

TEST_F(ClipWriterSlow, TheNewestTextLandsWithItsFingerprint) {
  ClipSyncHandle handle(board.sequence_number());
  for (const char* t : {"first", "second", "third"}) apply_controller_clipboard_text(handle, t, writer);
  wait_idle();
  ASSERT_FALSE(board.texts().empty());
  EXPECT_EQ(board.texts().back(), "third");
  EXPECT_EQ(handle.last_fingerprint->load(), text_fingerprint("third"));
}

TEST_F(ClipWriterSlow, TheSameTextIsWrittenOnceUntilAnOfferResetsTheCell) {
  ClipSyncHandle handle(board.sequence_number());
  apply_controller_clipboard_text(handle, "same", writer);
  wait_idle();
  apply_controller_clipboard_text(handle, "same", writer);
  wait_idle();
  EXPECT_EQ(board.writes(), 1);
  handle.last_fingerprint->store(0);  // what a files offer does
  apply_controller_clipboard_text(handle, "same", writer);
  wait_idle();
  EXPECT_EQ(board.writes(), 2);
  apply_controller_clipboard_text(handle, std::string(1'048'577, 'x'), writer);
  EXPECT_TRUE(writer.idle());
}

TEST_F(ClipWriterSlow, ARefusingClipboardKeepsTheOldFingerprint) {
  log::Capture logs;
  ClipSyncHandle handle(board.sequence_number());
  board.refuse_writes(3);
  apply_controller_clipboard_text(handle, "refused", writer);
  wait_idle();
  EXPECT_EQ(handle.last_fingerprint->load(), 0u);
  EXPECT_TRUE(logs.contains("corvane_lib::clipboard", log::Level::debug, "clipboard write skipped or failed"));
  board.refuse_writes(2);
  apply_controller_clipboard_text(handle, "third time", writer);
  wait_idle();
  EXPECT_EQ(board.texts().back(), "third time");
}

TEST_F(ClipWriterSlow, AnImageOfferIsWrittenOnlyWhenItDecodesWithinTheLimits) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> png;
    Peer peer;
    bool written;
  } cases[] = {
      {"rgba", png_of(4, 3, PNG_FORMAT_RGBA), Peer::Serves, true},
      {"rgb", png_of(4, 3, PNG_FORMAT_RGB), Peer::Serves, false},
      {"grey", png_of(4, 3, PNG_FORMAT_GRAY), Peer::Serves, false},
      {"16-bit rgba", png_of(4, 3, PNG_FORMAT_LINEAR_RGB_ALPHA), Peer::Serves, false},
      {"too wide", png_of(16385, 1, PNG_FORMAT_RGBA), Peer::Serves, false},
      {"not a png", std::vector<std::uint8_t>(300, 7), Peer::Serves, false},
      {"read fails", png_of(4, 3, PNG_FORMAT_RGBA), Peer::Fails, false},
      {"ends early", png_of(4, 3, PNG_FORMAT_RGBA), Peer::EndsEarly, false},
      {"no end chunk", without_end_chunk(png_of(4, 3, PNG_FORMAT_RGBA)), Peer::Serves, false},
      {"the end chunk cut short", cut(png_of(4, 3, PNG_FORMAT_RGBA), 4), Peer::Serves, false},
      {"a bad checksum after the pixels", with_text_after_pixels(png_of(4, 3, PNG_FORMAT_RGBA), false), Peer::Serves,
       false},
      {"text after the pixels", with_text_after_pixels(png_of(4, 3, PNG_FORMAT_RGBA), true), Peer::Serves, true},
      {"the user copies as it arrives", png_of(4, 3, PNG_FORMAT_RGBA), Peer::CopiesAtTheEnd, false},
  };
  for (auto& c : cases) {
    ClipSyncHandle handle(board.sequence_number());
    const int writes = board.writes();
    std::atomic<int> readies{0};
    writer.schedule(handle, job(c.png, c.peer, readies));
    wait_idle();
    EXPECT_EQ(readies.load(), 1) << c.name;
    EXPECT_EQ(board.writes() - writes, c.written ? 1 : 0) << c.name;
    if (c.peer == Peer::CopiesAtTheEnd) {
      EXPECT_EQ(read_text(board).value_or(""), "the user's");
    }
    if (c.written) {
      auto image = read_image(board);
      ASSERT_TRUE(image);
      EXPECT_EQ(image->width, 4u);
      EXPECT_EQ(handle.last_fingerprint->load(), image_fingerprint(4, 3, image->rgba));
    }
  }
}

// While the fetch hangs: the user copies, a newer image comes, the offer is
// no longer the newest, the session ends. Each ends the job with its Ready
// and leaves the clipboard alone.
TEST_F(ClipWriterSlow, AnImageFetchGivesUpWhenItIsNoLongerWanted) {
  enum class Cut { UserCopies, NewerImage, OfferReplaced, SessionEnds };
  for (Cut cut : {Cut::UserCopies, Cut::NewerImage, Cut::OfferReplaced, Cut::SessionEnds}) {
    auto handle = std::make_unique<ClipSyncHandle>(board.sequence_number());
    std::atomic<int> first{0}, second{0};
    newest = 1;
    hanging = 0;
    writer.schedule(*handle, job(png_of(2, 2, PNG_FORMAT_RGBA), Peer::Hangs, first, 1));
    while (hanging.load() == 0) std::this_thread::yield();
    const int writes = board.writes();
    switch (cut) {
      case Cut::UserCopies: board.copy_text("the user's"); break;
      case Cut::NewerImage:
        newest = 2;
        writer.schedule(*handle, job(png_of(3, 3, PNG_FORMAT_RGBA), Peer::Serves, second, 2));
        break;
      case Cut::OfferReplaced: newest = 7; break;
      case Cut::SessionEnds: handle.reset(); break;
    }
    wait_idle();
    EXPECT_EQ(first.load(), 1) << static_cast<int>(cut);
    if (cut == Cut::NewerImage) {
      EXPECT_EQ(second.load(), 1);
      EXPECT_EQ(board.writes() - writes, 1);
      EXPECT_EQ(read_image(board)->width, 3u);
    } else {
      EXPECT_EQ(board.writes(), writes) << static_cast<int>(cut);
    }
    if (cut == Cut::UserCopies) {
      EXPECT_EQ(read_text(board).value_or(""), "the user's");
    }
  }
}

// The clipboard the writer sees, over the test's: its first open fails as
// another program holding the clipboard would, and that program copies.
class CopiesAtTheFirstOpen final : public platform::clip::Clipboard {
 public:
  explicit CopiesAtTheFirstOpen(SimClipboard& board) : board_(board) {}
  std::uint32_t sequence_number() override { return board_.sequence_number(); }
  platform::clip::Format register_format(std::string_view name) override { return board_.register_format(name); }
  bool is_format_available(platform::clip::Format format) override { return board_.is_format_available(format); }
  platform::clip::ClipResult<std::unique_ptr<platform::clip::OpenedClipboard>> open() override {
    if (!opened_.exchange(true)) {
      board_.copy_text("the user's");
      return std::unexpected(platform::clip::ClipError{platform::clip::ClipErrorKind::Occupied, "held open"});
    }
    return board_.open();
  }

 private:
  SimClipboard& board_;
  std::atomic<bool> opened_{false};
};

// The first attempt to write the picture finds the clipboard held by a
// program that copies meanwhile: the next attempt sees the sequence number
// moved and leaves the user's copy alone.
TEST_F(ClipWriterSlow, AnImageIsNotWrittenOverACopyMadeBetweenItsAttempts) {
  CopiesAtTheFirstOpen user(board);
  ClipWriter own{ClipWriterEnv{&user, &Clock::system(), pool.get_executor()}};
  ClipSyncHandle handle(board.sequence_number());
  std::atomic<int> readies{0};
  own.schedule(handle, job(png_of(4, 3, PNG_FORMAT_RGBA), Peer::Serves, readies));
  while (!own.idle()) std::this_thread::yield();
  EXPECT_EQ(readies.load(), 1);
  EXPECT_EQ(board.writes(), 0);
  EXPECT_EQ(read_text(board).value_or(""), "the user's");
}

// The controller copies files while its picture is still arriving: nothing
// else says the picture is stale (its offer is the newest, the clipboard
// unchanged, and on this clock no wait ever runs out), yet the job ends at
// once with its Ready and writes nothing.
TEST_F(ClipWriterSlow, AFilesOfferEndsARunningImageJob) {
  ManualClock clock;
  ClipWriter own{ClipWriterEnv{&board, &clock, pool.get_executor()}};
  ClipSyncHandle handle(board.sequence_number());
  std::atomic<int> readies{0};
  own.schedule(handle, job(png_of(2, 2, PNG_FORMAT_RGBA), Peer::Hangs, readies));
  while (hanging.load() == 0) std::this_thread::yield();
  PeerOffer files;
  files.items = std::make_shared<const link::files::Entries>(
      link::files::Entries{proto::FileEntry{{"a.txt"}, proto::FileKind::File, 3, std::nullopt, std::nullopt}});
  files.clip = 2;
  int placed = 0;
  apply_controller_clipboard_files(handle, files, own, io.get_executor(), [&](PeerOffer) { ++placed; });
  EXPECT_EQ(placed, 1);
  EXPECT_TRUE(corvane::testing::eventually([&] { return own.idle(); }));
  clock.advance(std::chrono::seconds(30));  // frees a job that didn't end
  while (!own.idle()) std::this_thread::yield();
  EXPECT_EQ(readies.load(), 1);
  EXPECT_EQ(board.writes(), 0);
}

}  // namespace
}  // namespace corvane::clipboard
