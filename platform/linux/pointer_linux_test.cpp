#include "platform/pointer.h"

#include <gtest/gtest.h>

#include "platform/linux/xvfb_fixture.h"

// Xlib last: its macros (None, Status, Bool ...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace corvane::platform {
namespace {

constexpr unsigned long kPid = 4242;

// The pointer over windows that a test client shows as process kPid would.
class WindowPointerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    xvfb = std::make_unique<testing::Xvfb>(640, 480);
    ASSERT_TRUE(xvfb->running());
    client = XOpenDisplay(xvfb->display().c_str());
    ASSERT_NE(client, nullptr);
    auto p = connect_window_pointer(xvfb->display());
    ASSERT_TRUE(p) << p.error().chain();
    pointer = std::move(*p);
  }
  void TearDown() override {
    pointer.reset();
    if (client != nullptr) XCloseDisplay(client);
  }

  Window show(int x, int y, unsigned w, unsigned h, unsigned long pid, bool mapped = true) {
    const Window win = XCreateSimpleWindow(client, DefaultRootWindow(client), x, y, w, h, 0, 0, 0);
    XChangeProperty(client, win, XInternAtom(client, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    if (mapped) XMapWindow(client, win);
    XSync(client, False);
    return win;
  }
  // Where the pointer is, on the screen.
  std::pair<int, int> at() {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(client, DefaultRootWindow(client), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  void put_pointer(int x, int y) {
    XWarpPointer(client, None, DefaultRootWindow(client), 0, 0, 0, 0, x, y);
    XSync(client, False);
  }

  std::unique_ptr<testing::Xvfb> xvfb;
  Display* client = nullptr;
  std::unique_ptr<WindowPointer> pointer;
};

TEST_F(WindowPointerTest, MovesThePointerInTheProcesssOnlyWindow) {
  show(0, 0, 50, 50, kPid + 1);
  show(300, 300, 50, 50, kPid, false);  // hidden: not a candidate
  show(100, 50, 200, 100, kPid);
  ASSERT_TRUE(pointer->warp(kPid, 10, 20));
  EXPECT_EQ(at(), (std::pair{110, 70}));
  // Outside the client area is where the caller asked (clamped by the screen).
  ASSERT_TRUE(pointer->warp(kPid, -30, 5));
  EXPECT_EQ(at(), (std::pair{70, 55}));
}

TEST_F(WindowPointerTest, WithSeveralWindowsTheOneUnderThePointer) {
  show(0, 0, 100, 100, kPid);
  show(200, 100, 100, 100, kPid);
  put_pointer(250, 150);
  ASSERT_TRUE(pointer->warp(kPid, 5, 6));
  EXPECT_EQ(at(), (std::pair{205, 106}));
  put_pointer(150, 50);
  auto lost = pointer->warp(kPid, 5, 6);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().chain(),
            "can't move the pointer: process 4242 shows 2 windows and the pointer is in none of them");
  EXPECT_EQ(at(), (std::pair{150, 50}));
}

TEST_F(WindowPointerTest, FailsWithoutAShownWindow) {
  show(0, 0, 100, 100, kPid, false);
  put_pointer(1, 2);
  auto none = pointer->warp(kPid, 5, 6);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().chain(), "can't move the pointer: no window of process 4242 is shown");
  EXPECT_EQ(at(), (std::pair{1, 2}));
}

TEST(WindowPointer, FailsWithoutADisplay) {
  auto p = connect_window_pointer("/nonexistent/display:0");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().chain(), "can't open the X display /nonexistent/display:0");
}

}  // namespace
}  // namespace corvane::platform
