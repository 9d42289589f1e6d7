#include "platform/linux/clipboard_x11.h"

#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "platform/linux/xvfb_fixture.h"

// Xlib last: its macros (None, Status, Bool ...) would break the headers above.
#include <X11/Xlib.h>

namespace corvane::platform::clip {
namespace {

constexpr const char* kXclip = "/usr/bin/xclip";

// The clipboard read by another program that pastes (xclip), as `target`.
std::string paste(const std::string& display, const std::string& target) {
  const std::string command =
      "timeout 20 " + std::string(kXclip) + " -display " + display + " -selection clipboard -o -t '" + target + "'";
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
    if (!platform::testing::Xvfb::installed() || ::access(kXclip, X_OK) != 0) GTEST_SKIP() << "Xvfb or xclip is not installed";
    xvfb = std::make_unique<platform::testing::Xvfb>(64, 64);
    ASSERT_TRUE(xvfb->running());
    auto c = connect_x11_clipboard(xvfb->display());
    ASSERT_TRUE(c) << c.error().chain();
    clipboard = std::move(*c);
  }

  std::unique_ptr<platform::testing::Xvfb> xvfb;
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

TEST(X11Clipboard, FailsWithoutADisplay) {
  auto c = connect_x11_clipboard("/nonexistent/display:0");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().chain(), "can't open the X display /nonexistent/display:0");
}

}  // namespace
}  // namespace corvane::platform::clip
