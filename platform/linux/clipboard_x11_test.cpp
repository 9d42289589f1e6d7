#include "platform/linux/clipboard_x11.h"

#include <unistd.h>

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

TEST(X11Clipboard, FailsWithoutADisplay) {
  auto c = connect_x11_clipboard("/nonexistent/display:0");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().chain(), "can't open the X display /nonexistent/display:0");
}

}  // namespace
}  // namespace corvane::platform::clip
