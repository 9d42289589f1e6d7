#include "platform/linux/send_input_x11.h"

#include <algorithm>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "platform/linux/xvfb_fixture.h"
#include "platform/linux/x_input_recorder.h"

// Xlib last: its macros would break the headers above.
#include <X11/keysym.h>

namespace corvane::platform::input {
namespace {

using platform::testing::XInputEvent;

Input key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) { return Input::keyboard({vk, scan, flags, 0, 0}); }
Input mouse(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
  return Input::mouse({dx, dy, data, flags, 0, 0});
}

bool has(const std::vector<XInputEvent>& events, XInputEvent::Kind kind, unsigned code, unsigned long keysym = 0) {
  for (const auto& e : events)
    if (e.kind == kind && (code == 0 || e.code == code) && (keysym == 0 || e.keysym == keysym)) return true;
  return false;
}

TEST(EvdevCodes, ScanCodesBecomeEvdevCodes) {
  struct Case {
    std::uint16_t scan;
    bool extended;
    int evdev;
  };
  const Case cases[] = {{0x1E, false, 30}, {0x01, false, 1},   {0x58, false, 88},  {0x1C, true, 96},
                        {0x38, true, 100}, {0x45, true, 69},   {0x5B, true, 125},  {0x64, false, 183},
                        {0x76, false, 194}, {0xF2, false, 122}, {0x30, true, 115}, {0x5E, true, 116},
                        {0x99, false, 0},  {0x1E, true, 0}};
  for (const auto& c : cases) EXPECT_EQ(evdev_code_of_scan(c.scan, c.extended), c.evdev) << c.scan << c.extended;
}

// XTest on an Xvfb display of its own, with a client that records what
// reaches it.
class XTestOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::testing::Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    xvfb.emplace(320, 200);
    ASSERT_TRUE(xvfb->running());
    client.emplace(xvfb->display());
    ASSERT_TRUE(client->ready());
    auto made = make_xtest_input(xvfb->display());
    ASSERT_TRUE(made) << made.error().chain();
    input = std::move(*made);
  }
  std::optional<platform::testing::Xvfb> xvfb;
  std::optional<platform::testing::XInputRecorder> client;
  std::unique_ptr<InputSystem> input;
};

TEST_F(XTestOnXvfb, TheServerSeesKeysButtonsWheelAndText) {
  InputSystem& sys = *input;
  EXPECT_EQ(sys.get_system_metrics(kSmCxVirtualScreen), 320);
  EXPECT_EQ(sys.get_system_metrics(kSmCyVirtualScreen), 200);
  EXPECT_EQ(sys.get_system_metrics(kSmCMonitors), 1);

  const std::vector<Input> records{
      mouse(65535, 0, 0, kMouseMove | kMouseAbsolute | kMouseVirtualDesk),
      mouse(0, 0, 0, kMouseLeftDown),
      mouse(0, 0, 0, kMouseLeftUp),
      mouse(0, 0, 240, kMouseWheel),
      mouse(0, 0, static_cast<std::uint32_t>(-120), kMouseHWheel),
      mouse(0, 0, kXButton2, kMouseXDown),
      mouse(0, 0, kXButton2, kMouseXUp),
      key(0, 0x1E, kKeyScanCode),
      key(0, 0x1E, kKeyScanCode | kKeyUp),
      key(0, 0x1C, kKeyScanCode | kKeyExtended),
      key(0, 0x1C, kKeyScanCode | kKeyExtended | kKeyUp),
      key(0x13, 0, 0),
      key(0x13, 0, kKeyUp),
      key(0, 0xE9, kKeyUnicode),
      key(0, 0xE9, kKeyUnicode | kKeyUp),
      key(0, 0xD83D, kKeyUnicode),
      key(0, 0xD83D, kKeyUnicode | kKeyUp),
      key(0, 0xDE00, kKeyUnicode),
      key(0, 0xDE00, kKeyUnicode | kKeyUp),
  };
  EXPECT_EQ(sys.send_input(records, kInputSize), records.size());
  // The last record: the emoji's keysym is Unicode's (0x01000000 + U+1F600).
  ASSERT_TRUE(client->wait_until([](const auto& ev) { return has(ev, XInputEvent::KeyUp, 0, 0x0101F600); }));
  const auto& ev = client->events();
  EXPECT_TRUE(has(ev, XInputEvent::ButtonDown, 1));
  EXPECT_TRUE(has(ev, XInputEvent::ButtonUp, 1));
  EXPECT_EQ(std::ranges::count_if(ev, [](const auto& e) { return e.kind == XInputEvent::ButtonDown && e.code == 4; }), 2);
  EXPECT_TRUE(has(ev, XInputEvent::ButtonDown, 6));
  EXPECT_TRUE(has(ev, XInputEvent::ButtonDown, 9));
  EXPECT_TRUE(has(ev, XInputEvent::KeyDown, 30 + 8));
  EXPECT_TRUE(has(ev, XInputEvent::KeyDown, 96 + 8));
  EXPECT_TRUE(has(ev, XInputEvent::KeyDown, 0, XK_Pause));
  EXPECT_TRUE(has(ev, XInputEvent::KeyDown, 0, 0xE9));
  // The pointer went to the top-right pixel.
  const auto click = std::ranges::find_if(ev, [](const auto& e) { return e.kind == XInputEvent::ButtonDown; });
  EXPECT_EQ(click->x, 319);
  EXPECT_EQ(click->y, 0);
  // A wrong record size inserts nothing.
  EXPECT_EQ(sys.send_input(records, 28), 0u);
}

// Another client moves the Pause key to another key code while the
// injector runs (a layout switch does that): the virtual-key entry follows.
TEST_F(XTestOnXvfb, VirtualKeysFollowAKeyboardMappingChangedMeanwhile) {
  InputSystem& sys = *input;
  const std::vector<Input> pause{key(0x13, 0, 0), key(0x13, 0, kKeyUp)};
  ASSERT_EQ(sys.send_input(pause, kInputSize), 2u);
  ASSERT_TRUE(client->wait_until([](const auto& ev) { return has(ev, XInputEvent::KeyUp, 0, XK_Pause); }));

  // The lowest code without a keysym takes Pause; Pause's own loses it.
  Display* d = XOpenDisplay(xvfb->display().c_str());
  ASSERT_NE(d, nullptr);
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  ASSERT_NE(map, nullptr);
  int moved_to = 0;
  for (int k = min; k <= max && moved_to == 0; ++k)
    if (std::all_of(map + (k - min) * per, map + (k - min + 1) * per, [](KeySym s) { return s == NoSymbol; }))
      moved_to = k;
  XFree(map);
  ASSERT_NE(moved_to, 0);
  const int old_code = XKeysymToKeycode(d, XK_Pause);
  KeySym sym = XK_Pause, none = NoSymbol;
  XChangeKeyboardMapping(d, moved_to, 1, &sym, 1);
  XChangeKeyboardMapping(d, old_code, 1, &none, 1);
  XSync(d, False);
  XCloseDisplay(d);

  ASSERT_EQ(sys.send_input(pause, kInputSize), 2u);
  ASSERT_TRUE(client->wait_until([&](const auto& ev) {
    return std::ranges::count_if(ev, [](const auto& e) { return e.kind == XInputEvent::KeyUp; }) == 2;
  }));
  EXPECT_TRUE(has(client->events(), XInputEvent::KeyDown, static_cast<unsigned>(moved_to), XK_Pause));
}

}  // namespace
}  // namespace corvane::platform::input
