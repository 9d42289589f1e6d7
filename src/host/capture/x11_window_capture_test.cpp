// Window listing and window capture on a real X server (Xvfb started by the
// test): a window of another process with a known picture is listed and
// captured whole, even under another window, and its end is seen.

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/x11_graphics.h"
#include "platform/linux/x11_windows.h"
#include "platform/linux/xvfb_fixture.h"
#include "platform/sim/display_world.h"
#include "src/host/capture/capture.h"
#include "src/host/capture/test_support.h"
#include "src/host/capture/window_source.h"
#include "src/host/capture/windows.h"

// Xlib last: its macros (None, Status, Bool ...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace corvane::host::capture {
namespace {

using namespace std::chrono_literals;
constexpr int kWidth = 160, kHeight = 96;

using testing::eventually;

class X11WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::testing::Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed (/usr/bin/Xvfb)";
    xvfb = std::make_unique<platform::testing::Xvfb>(320, 240);
    ASSERT_TRUE(xvfb->running());
    graphics = platform::gfx::make_x11_graphics(xvfb->display()).value();
    graphics_scope = std::make_unique<platform::gfx::testing::ScopedGraphics>(*graphics);
    windows = platform::wnd::make_x11_window_system(xvfb->display()).value();
    windows_scope = std::make_unique<platform::wnd::testing::ScopedWindowSystem>(*windows);
    client = XOpenDisplay(xvfb->display().c_str());
    ASSERT_NE(client, nullptr);
  }
  void TearDown() override {
    if (client != nullptr) XCloseDisplay(client);
    windows_scope.reset();
    windows.reset();
    graphics_scope.reset();
  }

  Window create(int x, int y, int w, int h, const char* title, unsigned long pid, const char* type = nullptr) {
    Window win = XCreateSimpleWindow(client, DefaultRootWindow(client), x, y, w, h, 0, 0, 0x202020);
    XStoreName(client, win, title);
    XChangeProperty(client, win, XInternAtom(client, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    if (type != nullptr) {
      Atom t = XInternAtom(client, type, False);
      XChangeProperty(client, win, XInternAtom(client, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&t), 1);
    }
    XMapWindow(client, win);
    XSync(client, False);
    return win;
  }
  std::vector<std::uint8_t> draw(Window win, std::uint32_t n) {
    std::vector<std::uint8_t> px(std::size_t{kWidth} * kHeight * 4);
    platform::sim::render_pattern(px, kWidth, kHeight, n);
    XImage* img = XCreateImage(client, DefaultVisual(client, 0), 24, ZPixmap, 0, reinterpret_cast<char*>(px.data()),
                               kWidth, kHeight, 32, kWidth * 4);
    XPutImage(client, win, DefaultGC(client, 0), img, 0, 0, 0, 0, kWidth, kHeight);
    XSync(client, False);
    img->data = nullptr;
    XFree(img);
    return px;
  }

  std::unique_ptr<platform::testing::Xvfb> xvfb;
  std::unique_ptr<platform::gfx::GraphicsSystem> graphics;
  std::unique_ptr<platform::gfx::testing::ScopedGraphics> graphics_scope;
  std::unique_ptr<platform::wnd::WindowSystem> windows;
  std::unique_ptr<platform::wnd::testing::ScopedWindowSystem> windows_scope;
  Display* client = nullptr;
};

TEST_F(X11WindowTest, ListsTheWindowsOfOtherProcesses) {
  create(0, 0, 50, 40, "Own window", static_cast<unsigned long>(::getpid()));
  create(0, 0, 50, 40, "Palette", 4243, "_NET_WM_WINDOW_TYPE_UTILITY");
  const Window editor = create(20, 30, kWidth, kHeight, "  Pattern window ", 4242);
  auto listed = list_app_windows();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].target.window, editor);
  EXPECT_EQ(listed[0].target.process_id, 4242u);
  EXPECT_EQ(listed[0].info, (proto::AppWindow{0, "Pattern window", kWidth, kHeight}));
  EXPECT_TRUE(window_capture_supported());
}

TEST_F(X11WindowTest, CapturesAWindowWholeUntilItGoes) {
  const Window win = create(20, 30, kWidth, kHeight, "Pattern window", 4242);
  auto target = std::make_shared<WindowTarget>();
  target->window = win;
  target->process_id = 4242;
  target->thread_id = 4242;
  auto sub = subscribe_capture(target, 60, false);
  ASSERT_TRUE(sub) << sub.error().chain();

  auto shows = [&](const std::vector<std::uint8_t>& px) {
    return eventually([&] {
      auto slot = sub->shared->read_slot();
      if (!slot.latest_frame || slot.latest_frame->width != kWidth) return false;
      auto bytes = read_back_gpu_frame(*slot.latest_frame);
      return bytes && std::equal(bytes->begin(), bytes->end(), px.begin(), px.end());
    });
  };
  auto px = draw(win, 5);
  EXPECT_TRUE(shows(px)) << "the window's picture";
  EXPECT_TRUE(target->frame_seen.load());

  // Another window covers part of it: the capture still shows it whole.
  create(0, 0, 100, 80, "Cover", 4250);
  px = draw(win, 6);
  EXPECT_TRUE(shows(px)) << "the covered window's picture";

  XDestroyWindow(client, win);
  XSync(client, False);
  EXPECT_TRUE(eventually([&] { return target->closed.load(); }));
  unsubscribe_capture(*sub);
  EXPECT_TRUE(eventually([&] { return sub->shared->thread_ended(); }));
}

}  // namespace
}  // namespace corvane::host::capture
