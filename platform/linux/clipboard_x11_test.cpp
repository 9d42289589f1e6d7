#include "platform/linux/clipboard_x11.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>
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
  // Serves the next paste request; returns the pieces with content it wrote
  // before the requestor took the empty last one or its window went away.
  std::size_t serve_one() {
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
    std::size_t sent = 0, pieces = 0;
    std::string piece;
    for (;;) {
      XNextEvent(d_, &e);
      if (e.type == DestroyNotify && e.xdestroywindow.window == r.requestor) return pieces;
      if (e.type != PropertyNotify || e.xproperty.window != r.requestor || e.xproperty.atom != r.property ||
          e.xproperty.state != PropertyDelete) {
        continue;
      }
      const std::size_t n = std::min<std::size_t>(64 * 1024, total_ - sent);
      piece.clear();
      for (std::size_t i = sent; i < sent + n; ++i) piece.push_back(unit_[i % unit_.size()]);
      const bool ok = platform::x11::checked(d_, [&] {
        XChangeProperty(d_, r.requestor, r.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(n));
      });
      if (!ok || n == 0) return pieces;
      sent += n;
      ++pieces;
    }
  }

 private:
  Display* d_;
  std::string unit_;
  std::size_t total_;
  long announced_;
};

// A read that takes at most the bytes of a 1 MiB ASCII text as
// CF_UNICODETEXT (2 MiB and the NUL) lets go of a transfer in pieces as
// soon as it can't fit, or at once when the owner announces more; a text
// that fits is read whole. CJK characters take three bytes of UTF-8 each
// and one UTF-16 unit: 1,048,576 of them still fit.
TEST_F(X11ClipboardTest, ATransferInPiecesStopsOnceItOutgrowsWhatTheReaderTakes) {
  constexpr std::size_t kMiB = 1'048'576;
  constexpr std::size_t kTakes = 2 * kMiB + 2;
  struct Case {
    const char* what;
    std::string unit;
    std::size_t total;
    long announced;
    bool whole;
    std::size_t most_pieces;  // written by the owner, 64 KiB each
  };
  const Case cases[] = {
      {"1 MiB of ASCII", "a", kMiB, 1, true, 16},
      {"a byte more", "a", kMiB + 1, 1, false, 18},
      {"50 MB", "b", 50'000'000, 1, false, 18},
      {"50 MB, announced", "c", 50'000'000, 50'000'000, false, 1},
      {"1,048,576 CJK characters", "中", 3 * kMiB, 1, true, 48},
      {"one CJK character more", "文", 3 * kMiB + 3, 1, false, 50},
  };
  auto opened = clipboard->open();
  ASSERT_TRUE(opened);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PieceByPieceOwner owner(xvfb->display(), c.unit, c.total, c.announced);
    ASSERT_TRUE(owner.connected());
    owner.take();
    auto read = std::async(std::launch::async, [&] { return (*opened)->get_at_most(kUnicodeText, kTakes); });
    const std::size_t pieces = owner.serve_one();
    auto got = read.get();
    EXPECT_LE(pieces, c.most_pieces);
    if (c.whole) {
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
  EXPECT_EQ(owner.serve_one(), 17u);
  auto got = read.get();
  ASSERT_TRUE(got) << got.error().description;
  EXPECT_EQ(got->size(), 2 * (kMiB + 1) + 2);
}

TEST(X11Clipboard, FailsWithoutADisplay) {
  auto c = connect_x11_clipboard("/nonexistent/display:0");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().chain(), "can't open the X display /nonexistent/display:0");
}

}  // namespace
}  // namespace corvane::platform::clip
