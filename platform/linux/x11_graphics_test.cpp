#include "platform/linux/x11_graphics.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/x11_errors.h"
#include "platform/linux/xvfb_fixture.h"
#include "platform/sim/display_world.h"

// Xlib last: its macros (None, Status, Bool ...) would break the headers above.
#include "platform/linux/x_screen_mode.h"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>

namespace corvane::platform::gfx {
namespace {

constexpr int kWidth = 320, kHeight = 200;

class X11GraphicsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::testing::Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed (/usr/bin/Xvfb); X11 capture not tested";
    xvfb = std::make_unique<platform::testing::Xvfb>(kWidth, kHeight);
    ASSERT_TRUE(xvfb->running()) << "Xvfb didn't start";
    auto w = make_x11_graphics(xvfb->display());
    ASSERT_TRUE(w) << w.error().chain();
    world = std::move(*w);
    client = XOpenDisplay(xvfb->display().c_str());
    ASSERT_NE(client, nullptr);
    auto factory = world->create_dxgi_factory1().value();
    adapter = factory->enum_adapters1(0).value();
    output = adapter->enum_outputs(0).value();
    device = world->d3d11_create_device(*adapter, kCreateDeviceBgraSupport).value().device;
    const std::array formats{Format::B8G8R8A8Unorm};
    dupl = output->duplicate_output1(*device, formats).value();
  }
  void TearDown() override {
    dupl.reset();
    if (client != nullptr) XCloseDisplay(client);
  }

  // Acquires until `want` holds for a frame (at most ~5 s), releasing each.
  template <class F>
  std::optional<AcquiredFrame> acquire_until(F want) {
    for (int i = 0; i < 50; ++i) {
      auto f = dupl->acquire_next_frame(100);
      if (!f) {
        EXPECT_EQ(hresult_of(f.error()), kDxgiErrorWaitTimeout) << f.error().chain();
        continue;
      }
      const bool ok = want(*f);
      if (ok) return std::move(*f);
      EXPECT_TRUE(dupl->release_frame());
    }
    return std::nullopt;
  }

  void draw_pattern(std::uint32_t n) {
    std::vector<std::uint8_t> px(std::size_t{kWidth} * kHeight * 4);
    sim::render_pattern(px, kWidth, kHeight, n);
    // XDestroyImage would free the data; the image is freed by hand instead.
    XImage* img = XCreateImage(client, DefaultVisual(client, 0), 24, ZPixmap, 0, reinterpret_cast<char*>(px.data()),
                               kWidth, kHeight, 32, kWidth * 4);
    ASSERT_NE(img, nullptr);
    XPutImage(client, DefaultRootWindow(client), DefaultGC(client, 0), img, 0, 0, 0, 0, kWidth, kHeight);
    XSync(client, False);
    img->data = nullptr;
    XFree(img);
  }

  std::unique_ptr<platform::testing::Xvfb> xvfb;
  std::unique_ptr<GraphicsSystem> world;
  Display* client = nullptr;
  std::shared_ptr<Adapter> adapter;
  std::shared_ptr<Output> output;
  std::shared_ptr<Device> device;
  std::unique_ptr<OutputDuplication> dupl;
};

TEST_F(X11GraphicsTest, TheScreenIsOneOutput) {
  auto d = output->desc().value();
  EXPECT_EQ(d.desktop, (Rect{0, 0, kWidth, kHeight}));
  EXPECT_EQ(std::u16string(d.device_name.data()), u"\\\\.\\DISPLAY1");
  EXPECT_EQ(world->monitor_is_primary(d.monitor), true);
  EXPECT_FALSE(adapter->enum_outputs(1));
  EXPECT_EQ(dupl->desc().width, static_cast<std::uint32_t>(kWidth));
}

// Duplications are opened (each attaches its shared memory, which the X
// server may refuse) while another thread makes requests that the server
// refuses: each refusal reaches the thread whose request it was, so the
// other thread sees every one of its own.
TEST_F(X11GraphicsTest, OpeningDuplicationsTakesNoOtherThreadsErrors) {
  Display* d = XOpenDisplay(xvfb->display().c_str());
  ASSERT_NE(d, nullptr);
  std::atomic<bool> done{false};
  std::atomic<int> refused{0}, missed{0};
  std::thread other([&] {
    constexpr Window kNoSuchWindow = 0x1FFFFFF;
    while (!done.load()) {
      if (x11::checked(d, [&] { XMapWindow(d, kNoSuchWindow); })) ++missed;
      else ++refused;
    }
  });
  const std::array formats{Format::B8G8R8A8Unorm};
  int opened = 0;
  for (int i = 0; i < 200; ++i) opened += output->duplicate_output1(*device, formats).has_value() ? 1 : 0;
  // The other thread's requests went on meanwhile.
  while (refused.load() + missed.load() < 200) std::this_thread::yield();
  done.store(true);
  other.join();
  XCloseDisplay(d);
  EXPECT_EQ(opened, 200);
  EXPECT_EQ(missed.load(), 0) << "of " << refused.load() + missed.load() << " refused requests";
}

TEST_F(X11GraphicsTest, ADrawnPictureIsCapturedAfterItsDamage) {
  auto first = acquire_until([](const AcquiredFrame& f) { return f.info.last_present_time != 0; });
  ASSERT_TRUE(first) << "the first acquisition brings an image";
  ASSERT_TRUE(dupl->release_frame());
  draw_pattern(7);
  auto f = acquire_until([](const AcquiredFrame& f) { return f.info.last_present_time != 0; });
  ASSERT_TRUE(f);
  std::vector<std::uint8_t> want(std::size_t{kWidth} * kHeight * 4);
  sim::render_pattern(want, kWidth, kHeight, 7);
  auto got = f->resource->bytes();
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
  EXPECT_EQ(sim::read_frame_counter(got, kWidth, kHeight), 7);
  ASSERT_TRUE(dupl->release_frame());
  // Nothing changes: the wait times out.
  auto idle = dupl->acquire_next_frame(50);
  ASSERT_FALSE(idle);
  EXPECT_EQ(hresult_of(idle.error()), kDxgiErrorWaitTimeout);
}

TEST_F(X11GraphicsTest, PointerPositionAndShapeFollow) {
  ASSERT_TRUE(acquire_until([](const AcquiredFrame&) { return true; }));
  ASSERT_TRUE(dupl->release_frame());
  XWarpPointer(client, 0, DefaultRootWindow(client), 0, 0, 0, 0, 100, 50);
  XSync(client, False);
  std::uint32_t required = 0;
  auto moved = acquire_until([](const AcquiredFrame& f) { return f.info.last_mouse_update_time != 0; });
  ASSERT_TRUE(moved);
  std::vector<std::uint8_t> buffer(256 * 256 * 4);
  ASSERT_TRUE(dupl->release_frame());

  Cursor cross = XCreateFontCursor(client, XC_crosshair);
  XDefineCursor(client, DefaultRootWindow(client), cross);
  XSync(client, False);
  auto shaped = acquire_until([](const AcquiredFrame& f) { return f.info.pointer_shape_buffer_size > 0; });
  ASSERT_TRUE(shaped);
  auto info = dupl->get_frame_pointer_shape(buffer, required);
  ASSERT_TRUE(info) << info.error().chain();
  EXPECT_EQ(info->type, PointerShapeType::Color);
  EXPECT_EQ(required, info->width * info->height * 4);
  EXPECT_EQ(shaped->info.pointer.x, 100 - info->hot_x) << "the position is the image's top-left corner";
  EXPECT_EQ(shaped->info.pointer.y, 50 - info->hot_y);
  EXPECT_TRUE(shaped->info.pointer.visible);
  bool opaque = false;
  for (std::uint32_t i = 3; i < required; i += 4) opaque |= buffer[i] == 255;
  EXPECT_TRUE(opaque) << "the crosshair has opaque pixels";
  ASSERT_TRUE(dupl->release_frame());
  XFreeCursor(client, cross);
}

// A person changes the resolution while the desktop is duplicated: the
// output list, read on the world's long-lived connection, gives the new size,
// the duplication made at the old size is lost, and one made anew delivers
// images of the new size. Both ways: 1280 × 720 to 1024 × 600 and back.
TEST(X11GraphicsModeChange, TheOutputAndItsDuplicationFollowTheScreensSize) {
  if (!platform::testing::Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed (/usr/bin/Xvfb)";
  platform::testing::Xvfb xvfb(1280, 720);
  ASSERT_TRUE(xvfb.running());
  auto world = make_x11_graphics(xvfb.display()).value();
  const auto first_output = [&] {
    return world->create_dxgi_factory1().value()->enum_adapters1(0).value()->enum_outputs(0).value();
  };
  auto output = first_output();
  auto device = world->d3d11_create_device(*world->create_dxgi_factory1().value()->enum_adapters1(0).value(),
                                           kCreateDeviceBgraSupport)
                    .value()
                    .device;
  auto dupl = output->duplicate_output(*device).value();
  ASSERT_EQ(dupl->desc().width, 1280u);

  struct Case {
    int width, height;
  };
  for (const Case c : {Case{1024, 600}, Case{1280, 720}}) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    ASSERT_TRUE(platform::testing::set_screen_mode(xvfb.display(), c.width, c.height));
    EXPECT_EQ(first_output()->desc().value().desktop, (Rect{0, 0, c.width, c.height}));

    // Frames of the old size until the notice comes, then lost for good.
    std::optional<HResult> lost;
    for (int i = 0; i < 100 && !lost; ++i) {
      auto f = dupl->acquire_next_frame(100);
      if (f) {
        ASSERT_TRUE(dupl->release_frame());
      } else if (hresult_of(f.error()) != kDxgiErrorWaitTimeout) {
        lost = hresult_of(f.error());
      }
    }
    EXPECT_EQ(lost, kDxgiErrorAccessLost);
    auto again = dupl->acquire_next_frame(0);
    ASSERT_FALSE(again);
    EXPECT_EQ(hresult_of(again.error()), kDxgiErrorAccessLost);

    dupl = first_output()->duplicate_output(*device).value();
    EXPECT_EQ(dupl->desc().width, static_cast<std::uint32_t>(c.width));
    EXPECT_EQ(dupl->desc().height, static_cast<std::uint32_t>(c.height));
    auto image = dupl->acquire_next_frame(1000);
    ASSERT_TRUE(image) << image.error().chain();
    EXPECT_NE(image->info.last_present_time, 0);
    EXPECT_EQ(image->resource->desc().width, static_cast<std::uint32_t>(c.width));
    EXPECT_EQ(image->resource->desc().height, static_cast<std::uint32_t>(c.height));
    ASSERT_TRUE(dupl->release_frame());
  }
}

TEST(X11GraphicsOpen, AMissingServerIsAnError) {
  auto w = make_x11_graphics(":189");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().chain(), "can't open the X display :189");
}

}  // namespace
}  // namespace corvane::platform::gfx
