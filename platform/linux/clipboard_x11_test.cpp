#include "platform/linux/clipboard_x11.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/encoding.h"

#include <gtest/gtest.h>

#include "platform/linux/x_clipboard_fixture.h"
#include "tests/support/scratch_dir.h"

// Xlib last: its macros (None, Status, Bool ...) would break the headers above.
#include <X11/Xlib.h>

#include "platform/linux/silent_clipboard_owner.h"
#include "platform/linux/x11_errors.h"

namespace corvane::platform::clip {
namespace {

// The clipboard read by another program that pastes (xclip), as `target`.
std::string paste(const std::string& display, const std::string& target) {
  const std::string command =
      "timeout 20 " + std::string(platform::testing::kXclip) + " -display " + display + " -selection clipboard -o -t '" + target + "'";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::testing::x_clipboard_tools_installed()) GTEST_SKIP() << "Xvfb or xclip is not installed";
    xvfb = std::make_unique<platform::testing::XClipboardDisplay>();
    ASSERT_TRUE(xvfb->board) << xvfb->error;
    clipboard = std::move(xvfb->board);
  }

  // Outlives the clipboard, which goes first.
  std::unique_ptr<platform::testing::XClipboardDisplay> xvfb;
  std::unique_ptr<Clipboard> clipboard;
};

TEST_F(X11ClipboardTest, AnotherProgramPastesTheTextInEachForm) {
  ASSERT_TRUE(clipboard->set_text("000042"));
  EXPECT_EQ(paste(xvfb->display(), "UTF8_STRING"), "000042");
  const std::string chinese = "复制控制码 código";
  ASSERT_TRUE(clipboard->set_text(chinese));
  EXPECT_EQ(paste(xvfb->display(), "UTF8_STRING"), chinese);
  EXPECT_EQ(paste(xvfb->display(), "text/plain;charset=utf-8"), chinese);
  EXPECT_EQ(paste(xvfb->display(), "STRING"), "????? c\xF3" "digo");
  EXPECT_EQ(paste(xvfb->display(), "TARGETS"), "TARGETS\nUTF8_STRING\nTEXT\ntext/plain;charset=utf-8\nSTRING\n");
}

// A copy takes the clipboard back from whichever program holds it.
TEST_F(X11ClipboardTest, ACopyTakesTheClipboardBack) {
  ASSERT_TRUE(clipboard->set_text("first"));
  Display* other = XOpenDisplay(xvfb->display().c_str());
  ASSERT_NE(other, nullptr);
  const Window w = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  const Atom selection = XInternAtom(other, "CLIPBOARD", False);
  XSetSelectionOwner(other, selection, w, CurrentTime);
  XSync(other, False);
  EXPECT_EQ(XGetSelectionOwner(other, selection), w);
  ASSERT_TRUE(clipboard->set_text("second"));
  EXPECT_NE(XGetSelectionOwner(other, selection), w);
  EXPECT_EQ(paste(xvfb->display(), "UTF8_STRING"), "second");
  XCloseDisplay(other);
}

// Another program copies `bytes` as `target` (xclip stays in the background
// serving it until the selection is taken or the server stops).
void copy_elsewhere(const std::string& display, const std::string& target, const std::string& bytes,
                    const std::string& file) {
  std::ofstream(file, std::ios::binary) << bytes;
  ASSERT_TRUE(platform::testing::copy_with_xclip(display, file, target));
}

std::string text_of(const ClipBytes& bytes) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return utf16_to_utf8(units);
}

// Reads: text as CF_UNICODETEXT (with its NUL), "PNG" as image/png, a
// format X doesn't carry as NotAvailable; the sequence number moves with each copy
// of another program.
TEST_F(X11ClipboardTest, ReadsWhatAnotherProgramCopied) {
  const auto png = clipboard->register_format("PNG");
  EXPECT_GE(png, kFirstRegisteredFormat);
  EXPECT_EQ(clipboard->register_format("png"), png);
  const corvane::testing::ScratchDir scratch("clip-x11");
  const std::string file = (scratch / "copy").string();
  const auto before = clipboard->sequence_number();
  copy_elsewhere(xvfb->display(), "UTF8_STRING", "olá mundo", file);
  // The owner change reaches the clipboard's thread as an event.
  while (clipboard->sequence_number() == before) std::this_thread::yield();
  EXPECT_TRUE(clipboard->is_format_available(kUnicodeText));
  EXPECT_FALSE(clipboard->is_format_available(png));
  auto opened = clipboard->open();
  ASSERT_TRUE(opened);
  auto text = (*opened)->get(kUnicodeText);
  ASSERT_TRUE(text) << text.error().description;
  EXPECT_EQ(text->size() % 2, 0u);
  EXPECT_EQ(text_of(*text), std::string("olá mundo") + '\0');
  auto missing = (*opened)->get(kDibV5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ClipErrorKind::NotAvailable);

  // 6 MiB: more than one property holds, so xclip hands it over in pieces.
  std::string big(6 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 12));
  const auto second = clipboard->sequence_number();
  copy_elsewhere(xvfb->display(), "image/png", big, file);
  while (clipboard->sequence_number() == second) std::this_thread::yield();
  EXPECT_TRUE(clipboard->is_format_available(png));
  auto image = (*opened)->get(png);
  ASSERT_TRUE(image) << image.error().description;
  ASSERT_EQ(image->size(), big.size());
  EXPECT_TRUE(std::string(image->begin(), image->end()) == big);
}

// A file manager's copy (text/uri-list) is CF_HDROP: the local files it
// names, decoded; other schemes are left out.
TEST_F(X11ClipboardTest, CopiedFilesReadAsADropList) {
  const corvane::testing::ScratchDir scratch("clip-x11");
  const std::string file = (scratch / "uris").string();
  const auto before = clipboard->sequence_number();
  copy_elsewhere(xvfb->display(), "text/uri-list",
                 "# copied\r\nfile:///home/ana/relat%C3%B3rio%20final.txt\r\nhttps://example.org/x\r\nfile://localhost/tmp/b\r\n",
                 file);
  while (clipboard->sequence_number() == before) std::this_thread::yield();
  auto opened = clipboard->open();
  ASSERT_TRUE(opened);
  auto block = (*opened)->get(kHDrop);
  ASSERT_TRUE(block) << block.error().description;
  std::u16string units;
  for (std::size_t i = 20; i + 1 < block->size(); i += 2) units.push_back(static_cast<char16_t>((*block)[i] | ((*block)[i + 1] << 8)));
  EXPECT_EQ(utf16_to_utf8(units), std::string("/home/ana/relatório final.txt") + '\0' + "/tmp/b" + '\0' + '\0');
}

// Writes: text and "PNG" together, pasted by another program in each form;
// our own content is read back without a round trip to ourselves.
TEST_F(X11ClipboardTest, WritesTextAndImageTogether) {
  const auto png = clipboard->register_format("PNG");
  const ClipBytes picture = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
  auto opened = clipboard->open();
  ASSERT_TRUE(opened);
  const auto before = clipboard->sequence_number();
  std::vector<std::pair<Format, ClipBytes>> formats;
  formats.emplace_back(kUnicodeText, unicode_text_bytes("caption"));
  formats.emplace_back(png, picture);
  formats.emplace_back(kDibV5, ClipBytes(124, 0));  // not carried by X: left out
  ASSERT_TRUE((*opened)->replace(std::move(formats)));
  EXPECT_NE(clipboard->sequence_number(), before);
  EXPECT_EQ(paste(xvfb->display(), "UTF8_STRING"), "caption");
  EXPECT_EQ(paste(xvfb->display(), "image/png"), std::string(picture.begin(), picture.end()));
  EXPECT_EQ(paste(xvfb->display(), "TARGETS"), "TARGETS\nUTF8_STRING\nTEXT\ntext/plain;charset=utf-8\nSTRING\nimage/png\n");
  auto back = (*opened)->get(png);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, picture);
  EXPECT_TRUE(clipboard->is_format_available(png));
  std::vector<std::pair<Format, ClipBytes>> uncarried;
  uncarried.emplace_back(kHDrop, ClipBytes(20, 0));
  EXPECT_FALSE((*opened)->replace(std::move(uncarried)));
}

// A picture larger than the X server's biggest request (16 MiB on Xvfb)
// goes to a program that pastes it in pieces, whole, and so does a read of
// another connection of ours.
TEST_F(X11ClipboardTest, APictureLargerThanOneRequestIsPastedInPieces) {
  std::string big((20 << 20) + 12345, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + (i >> 16));
  auto opened = clipboard->open();
  ASSERT_TRUE(opened);
  std::vector<std::pair<Format, ClipBytes>> formats;
  formats.emplace_back(clipboard->register_format("PNG"), ClipBytes(big.begin(), big.end()));
  auto replaced = (*opened)->replace(std::move(formats));
  ASSERT_TRUE(replaced) << replaced.error().description;
  EXPECT_TRUE(paste(xvfb->display(), "image/png") == big);

  auto other = connect_x11_clipboard(xvfb->display());
  ASSERT_TRUE(other) << other.error().chain();
  auto other_opened = (*other)->open();
  ASSERT_TRUE(other_opened);
  auto got = (*other_opened)->get((*other)->register_format("PNG"));
  ASSERT_TRUE(got) << got.error().description;
  EXPECT_TRUE(std::string(got->begin(), got->end()) == big);
}

// An owner that takes the paste request and never answers holds only the
// read that asked it: once another program copies, the next read gets its
// content at once while the first still waits.
TEST_F(X11ClipboardTest, AReadDoesntWaitBehindAnOwnerThatNeverAnswers) {
  platform::testing::SilentClipboardOwner silent(xvfb->display());
  ASSERT_TRUE(silent.connected());
  const auto before = clipboard->sequence_number();
  silent.take();
  while (clipboard->sequence_number() == before) std::this_thread::yield();
  auto opened = clipboard->open();
  ASSERT_TRUE(opened);
  auto hung = std::async(std::launch::async, [&] { return (*opened)->get(kUnicodeText); });
  silent.keep_next_request();

  const corvane::testing::ScratchDir scratch("clip-x11");
  const auto second = clipboard->sequence_number();
  copy_elsewhere(xvfb->display(), "UTF8_STRING", "answered", (scratch / "copy").string());
  while (clipboard->sequence_number() == second) std::this_thread::yield();
  auto text = (*opened)->get(kUnicodeText);
  ASSERT_TRUE(text) << text.error().description;
  EXPECT_EQ(text_of(*text), std::string("answered") + '\0');
  EXPECT_EQ(hung.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The silent owner refuses at last: the first read ends with that.
  silent.refuse_kept();
  auto first = hung.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, ClipErrorKind::NotAvailable);
}

// Another program that copied a text of `total` bytes (`unit` repeated)
// and hands it over in INCR pieces of 64 KiB, announcing `announced` bytes
// (the protocol's lower bound, which may be less than what follows).
class PieceByPieceOwner {
 public:
  PieceByPieceOwner(const std::string& display, std::string unit, std::size_t total, long announced)
      : d_(XOpenDisplay(display.c_str())), unit_(std::move(unit)), total_(total), announced_(announced) {}
  ~PieceByPieceOwner() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  PieceByPieceOwner(const PieceByPieceOwner&) = delete;
  PieceByPieceOwner& operator=(const PieceByPieceOwner&) = delete;

  bool connected() const { return d_ != nullptr; }
  std::string text() const {
    std::string t;
    for (std::size_t i = 0; i < total_; ++i) t.push_back(unit_[i % unit_.size()]);
    return t;
  }
  void take() {
    const Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d_, XInternAtom(d_, "CLIPBOARD", False), w, CurrentTime);
    XSync(d_, False);
  }

  struct Served {
    std::size_t pieces = 0;  // written, with content
    bool ended = false;      // the requestor took the empty last piece, as it should
  };
  // Called with the pieces written so far each time the requestor asks for
  // the next one, before it is written; false stops serving.
  using BeforePiece = std::function<bool(std::size_t pieces)>;

  // Serves the next paste request until the requestor takes the empty last
  // piece, its window goes away or `before_piece` says to stop.
  Served serve_one(const BeforePiece& before_piece = {}) {
    XEvent e;
    do {
      XNextEvent(d_, &e);
    } while (e.type != SelectionRequest);
    const XSelectionRequestEvent r = e.xselectionrequest;
    const Atom incr = XInternAtom(d_, "INCR", False);
    platform::x11::checked(d_, [&] {
      XSelectInput(d_, r.requestor, PropertyChangeMask | StructureNotifyMask);
      XChangeProperty(d_, r.requestor, r.property, incr, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&announced_), 1);
    });
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.property = r.property;
    reply.time = r.time;
    XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d_);
    Served served;
    std::size_t sent = 0;
    bool last_sent = false;
    std::string piece;
    for (;;) {
      XNextEvent(d_, &e);
      if (e.type == DestroyNotify && e.xdestroywindow.window == r.requestor) return served;
      if (e.type != PropertyNotify || e.xproperty.window != r.requestor || e.xproperty.atom != r.property ||
          e.xproperty.state != PropertyDelete) {
        continue;
      }
      if (last_sent) {
        served.ended = true;
        return served;
      }
      if (before_piece && !before_piece(served.pieces)) return served;
      const std::size_t n = std::min<std::size_t>(64 * 1024, total_ - sent);
      piece.resize(n);
      for (std::size_t i = 0; i < n; ++i) piece[i] = unit_[(sent + i) % unit_.size()];
      const bool ok = platform::x11::checked(d_, [&] {
        XChangeProperty(d_, r.requestor, r.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(n));
      });
      if (!ok) return served;
      last_sent = n == 0;
      sent += n;
      served.pieces += n != 0 ? 1 : 0;
    }
  }

 private:
  Display* d_;
  std::string unit_;
  std::size_t total_;
  long announced_;
};

template <class T>
bool answered(const std::future<T>& read) {
  return read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

// A read that takes at most the bytes of a 1 MiB ASCII text as
// CF_UNICODETEXT (2 MiB and the NUL) stops keeping a transfer in pieces as
// soon as it can't fit, or at once when the owner announces more; the rest
// is taken from the owner unread, to the owner's end, and only then is the
// read answered. Meanwhile the clipboard goes on serving pastes. A text
// that fits is read whole. CJK characters take three bytes of UTF-8 each
// and one UTF-16 unit: 1,048,576 of them still fit.
TEST_F(X11ClipboardTest, ATransferInPiecesStopsOnceItOutgrowsWhatTheReaderTakes) {
  constexpr std::size_t kMiB = 1'048'576;
  constexpr std::size_t kTakes = 2 * kMiB + 2;
  constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
  struct Case {
    const char* what;
    std::string unit;
    std::size_t total;
    long announced;
    std::size_t let_go_after;  // pieces of 64 KiB written when the read stops keeping them; kWhole: read whole
  };
  const Case cases[] = {
      {"1 MiB of ASCII", "a", kMiB, 1, kWhole},
      {"a byte more", "a", kMiB + 1, 1, 17},
      {"50 MB", "b", 50'000'000, 1, 17},
      {"50 MB, announced", "c", 50'000'000, 50'000'000, 0},
      {"1,048,576 CJK characters", "中", 3 * kMiB, 1, kWhole},
      {"one CJK character more", "文", 3 * kMiB + 3, 1, 49},
  };
  auto opened = clipboard->open();
  ASSERT_TRUE(opened);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PieceByPieceOwner owner(xvfb->display(), c.unit, c.total, c.announced);
    ASSERT_TRUE(owner.connected());
    owner.take();
    auto read = std::async(std::launch::async, [&] { return (*opened)->get_at_most(kUnicodeText, kTakes); });
    const auto served = owner.serve_one([&](std::size_t pieces) {
      if (pieces != c.let_go_after) return true;
      EXPECT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
      EXPECT_TRUE(clipboard->set_text("meanwhile"));
      EXPECT_EQ(paste(xvfb->display(), "UTF8_STRING"), "meanwhile");
      return true;
    });
    EXPECT_TRUE(served.ended);
    EXPECT_EQ(served.pieces, (c.total + 65535) / 65536);
    auto got = read.get();
    if (c.let_go_after == kWhole) {
      ASSERT_TRUE(got) << got.error().description;
      EXPECT_TRUE(*got == unicode_text_bytes(owner.text()));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, ClipErrorKind::TooLarge);
    }
  }
  // Without a limit the read takes it all, as before.
  PieceByPieceOwner owner(xvfb->display(), "d", kMiB + 1, 1);
  owner.take();
  auto read = std::async(std::launch::async, [&] { return (*opened)->get(kUnicodeText); });
  const auto served = owner.serve_one();
  EXPECT_TRUE(served.ended);
  EXPECT_EQ(served.pieces, 17u);
  auto got = read.get();
  ASSERT_TRUE(got) << got.error().description;
  EXPECT_EQ(got->size(), 2 * (kMiB + 1) + 2);
}

// A read is answered, and the owner let finish its transfer, when the read
// ends before the transfer: the owner took longer than the read waits, or
// the clipboard closed (the destructor waits for the owner's end).
TEST_F(X11ClipboardTest, AReadEndedMidTransferLetsTheOwnerFinish) {
  struct Case {
    const char* what;
    bool close;  // else overdue
  };
  for (const Case c : {Case{"overdue", false}, Case{"the clipboard closing", true}}) {
    SCOPED_TRACE(c.what);
    auto board = connect_x11_clipboard(xvfb->display(), {.conversion = std::chrono::seconds(c.close ? 30 : 1)});
    ASSERT_TRUE(board) << board.error().chain();
    PieceByPieceOwner owner(xvfb->display(), "e", 5'000'000, 1);
    ASSERT_TRUE(owner.connected());
    owner.take();
    auto opened = (*board)->open();
    ASSERT_TRUE(opened);
    auto read = std::async(std::launch::async, [&] { return (*opened)->get(kUnicodeText); });
    std::future<void> closing;
    const auto served = owner.serve_one([&](std::size_t pieces) {
      if (pieces != 3) return true;
      // The owner holds the fourth piece until the reader has its answer.
      if (c.close) closing = std::async(std::launch::async, [&] { board->reset(); });
      EXPECT_TRUE(answered(read));
      return true;
    });
    if (closing.valid()) closing.get();
    EXPECT_TRUE(served.ended);
    EXPECT_EQ(served.pieces, 77u);
    auto got = read.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ClipErrorKind::Other);
    EXPECT_EQ(got.error().description, c.close ? "the clipboard's X connection ended"
                                               : "the clipboard's owner didn't hand over its content");
  }
}

// An owner that never ends its transfer is drained for a while only: then
// the window it writes to goes away.
TEST_F(X11ClipboardTest, AnOwnerThatNeverEndsIsLetGoAtLast) {
  auto board = connect_x11_clipboard(xvfb->display(), {.drain = std::chrono::milliseconds(200)});
  ASSERT_TRUE(board) << board.error().chain();
  PieceByPieceOwner owner(xvfb->display(), "g", std::numeric_limits<std::size_t>::max(), 1);
  ASSERT_TRUE(owner.connected());
  owner.take();
  auto opened = (*board)->open();
  ASSERT_TRUE(opened);
  auto read = std::async(std::launch::async, [&] { return (*opened)->get_at_most(kUnicodeText, 1'048'576); });
  const auto since = std::chrono::steady_clock::now();
  const auto served = owner.serve_one([&](std::size_t) {
    if (std::chrono::steady_clock::now() - since < std::chrono::minutes(1)) return true;
    ADD_FAILURE() << "still drained after a minute";
    return false;
  });
  EXPECT_FALSE(served.ended);
  auto got = read.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ClipErrorKind::TooLarge);
}

// Another program's copy of 50 MB, text or image, read with a limit it
// outgrows: that program (xclip, which serves no one else until its
// transfer in pieces ends) then hands every byte to a program that pastes.
TEST_F(X11ClipboardTest, AfterAReadPastItsLimitAnotherProgramPastesEveryByte) {
  struct Case {
    const char* target;
    Format format;
    std::size_t takes;
  };
  const Case cases[] = {
      {"image/png", clipboard->register_format("PNG"), 33'554'432},
      {"UTF8_STRING", kUnicodeText, 2 * 1'048'576 + 2},
  };
  const corvane::testing::ScratchDir scratch("clip-x11");
  auto opened = clipboard->open();
  ASSERT_TRUE(opened);
  std::string big(52'428'800, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto before = clipboard->sequence_number();
    copy_elsewhere(xvfb->display(), c.target, big, (scratch / "copy").string());
    while (clipboard->sequence_number() == before) std::this_thread::yield();
    auto got = (*opened)->get_at_most(c.format, c.takes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ClipErrorKind::TooLarge);
    const std::string pasted = paste(xvfb->display(), c.target);
    EXPECT_EQ(pasted.size(), big.size());
    EXPECT_TRUE(pasted == big);
  }
}

TEST(X11Clipboard, FailsWithoutADisplay) {
  auto c = connect_x11_clipboard("/nonexistent/display:0");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().chain(), "can't open the X display /nonexistent/display:0");
}

}  // namespace
}  // namespace corvane::platform::clip
