// Capture from a real X server (Xvfb started by the test): a picture drawn on
// the X display reaches subscribers, and the pointer's position and shape follow.

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/x11_graphics.h"
#include "platform/linux/xvfb_fixture.h"
#include "platform/sim/display_world.h"
#include "src/host/capture/capture.h"
#include "src/host/capture/displays.h"
#include "src/host/capture/test_support.h"

// Xlib last: its macros (None, Status, Bool ...) would break the headers above.
#include "platform/linux/x_screen_mode.h"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>

namespace corvane::host::capture {
namespace {

using namespace std::chrono_literals;
constexpr int kWidth = 256, kHeight = 64;

using testing::eventually;

TEST(X11Capture, ADrawnPictureAndThePointerReachTheSubscribers) {
  if (!platform::testing::Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed (/usr/bin/Xvfb)";
  platform::testing::Xvfb xvfb(kWidth, kHeight);
  ASSERT_TRUE(xvfb.running());
  auto world = platform::gfx::make_x11_graphics(xvfb.display()).value();
  platform::gfx::testing::ScopedGraphics scope(*world);

  const auto displays = list_displays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0], (proto::DisplayInfo{0, "DISPLAY1", 0, 0, kWidth, kHeight, true}));

  auto sub = subscribe_capture(std::uint8_t{0}, 60, true).value();
  Display* client = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(client, nullptr);
  std::vector<std::uint8_t> px(std::size_t{kWidth} * kHeight * 4);
  platform::sim::render_pattern(px, kWidth, kHeight, 9);
  XImage* img = XCreateImage(client, DefaultVisual(client, 0), 24, ZPixmap, 0, reinterpret_cast<char*>(px.data()),
                             kWidth, kHeight, 32, kWidth * 4);
  XPutImage(client, DefaultRootWindow(client), DefaultGC(client, 0), img, 0, 0, 0, 0, kWidth, kHeight);
  img->data = nullptr;
  XFree(img);
  Cursor cross = XCreateFontCursor(client, XC_crosshair);
  XDefineCursor(client, DefaultRootWindow(client), cross);
  XWarpPointer(client, 0, DefaultRootWindow(client), 0, 0, 0, 0, 200, 40);
  XSync(client, False);

  std::vector<std::uint8_t> captured;
  ASSERT_TRUE(eventually([&] {
    auto slot = sub.shared->read_slot();
    if (!slot.latest_frame) return false;
    auto bytes = read_back_gpu_frame(*slot.latest_frame);
    if (!bytes || platform::sim::read_frame_counter(*bytes, kWidth, kHeight) != 9) return false;
    captured.assign(bytes->begin(), bytes->end());
    return true;
  }));
  EXPECT_EQ(captured, px);

  // The overlay shows the cursor where the pointer went, once the capture
  // has seen the move and the new shape.
  auto drawn_at_pointer = [&](const CaptureShared::Slot& slot) {
    if (!slot.latest_overlay_frame) return false;
    auto overlay = read_back_gpu_frame(*slot.latest_overlay_frame);
    if (!overlay) return false;
    bool changed = false;
    for (int dy = -2; dy <= 2; ++dy) {
      for (int dx = -2; dx <= 2; ++dx) {
        const std::size_t i = (std::size_t(40 + dy) * kWidth + 200 + dx) * 4;
        changed |= std::memcmp(&(*overlay)[i], &px[i], 3) != 0;
      }
    }
    return changed;
  };
  ASSERT_TRUE(eventually([&] {
    auto slot = sub.shared->read_slot();
    return slot.cursor_shape && slot.pointer_state == static_cast<int>(PointerState::Shown) && drawn_at_pointer(slot);
  })) << "the cursor is drawn around (200, 40)";
  auto slot = sub.shared->read_slot();
  EXPECT_TRUE(slot.cursor_on_display);
  const auto& shape = *slot.cursor_shape;
  EXPECT_GT(shape.width, 4);
  EXPECT_LT(shape.hot_x, shape.width);

  unsubscribe_capture(sub);
  ASSERT_TRUE(eventually([&] { return sub.shared->thread_ended(); }));
  XFreeCursor(client, cross);
  XCloseDisplay(client);
}

// A mode change while a display is captured (1280 × 720 to 1024 × 600 and
// back): the capture reopens at the new size, the display list gives it,
// and what is drawn on the resized screen reaches the subscribers whole.
TEST(X11Capture, TheCaptureFollowsAModeChange) {
  if (!platform::testing::Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed (/usr/bin/Xvfb)";
  platform::testing::Xvfb xvfb(1280, 720);
  ASSERT_TRUE(xvfb.running());
  auto world = platform::gfx::make_x11_graphics(xvfb.display()).value();
  platform::gfx::testing::ScopedGraphics scope(*world);
  auto sub = subscribe_capture(std::uint8_t{0}, 60, false).value();
  ASSERT_TRUE(eventually([&] { return sub.shared->read_slot().latest_frame != nullptr; }));
  EXPECT_EQ(sub.shared->read_slot().latest_frame->width, 1280u);

  Display* client = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(client, nullptr);
  struct Case {
    int width, height;
    std::uint32_t counter;
  };
  for (const Case c : {Case{1024, 600, 21}, Case{1280, 720, 22}}) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    ASSERT_TRUE(platform::testing::set_screen_mode(xvfb.display(), c.width, c.height));
    const auto displays = list_displays();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].width, static_cast<std::uint32_t>(c.width));
    EXPECT_EQ(displays[0].height, static_cast<std::uint32_t>(c.height));

    std::vector<std::uint8_t> px(std::size_t(c.width) * c.height * 4);
    platform::sim::render_pattern(px, c.width, c.height, c.counter);
    XImage* img = XCreateImage(client, DefaultVisual(client, 0), 24, ZPixmap, 0, reinterpret_cast<char*>(px.data()),
                               c.width, c.height, 32, c.width * 4);
    XPutImage(client, DefaultRootWindow(client), DefaultGC(client, 0), img, 0, 0, 0, 0, c.width, c.height);
    img->data = nullptr;
    XFree(img);
    XSync(client, False);
    // Xlib sends a picture this large in bands of rows, one request each, so
    // a frame taken between two bands holds the top of it only: the capture
    // must go on to take the whole picture.
    std::optional<std::uint16_t> counter;
    std::size_t rows_matching = 0;
    EXPECT_TRUE(eventually([&] {
      auto frame = sub.shared->read_slot().latest_frame;
      if (!frame || frame->width != static_cast<std::uint32_t>(c.width) ||
          frame->height != static_cast<std::uint32_t>(c.height))
        return false;
      auto bytes = read_back_gpu_frame(*frame);
      if (!bytes) return false;
      counter = platform::sim::read_frame_counter(*bytes, c.width, c.height);
      const std::size_t row = std::size_t(c.width) * 4;
      rows_matching = 0;
      while (rows_matching < std::size_t(c.height) &&
             std::memcmp(bytes->data() + rows_matching * row, px.data() + rows_matching * row, row) == 0)
        ++rows_matching;
      return rows_matching == std::size_t(c.height);
    })) << "the capture kept " << sub.shared->read_slot().latest_frame->width << " pixels' width, counter "
        << (counter ? static_cast<int>(*counter) : -1) << ", " << rows_matching << " rows drawn";
  }
  unsubscribe_capture(sub);
  ASSERT_TRUE(eventually([&] { return sub.shared->thread_ended(); }));
  XCloseDisplay(client);
}

}  // namespace
}  // namespace corvane::host::capture
