#include "platform/linux/send_input_x11.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/xvfb_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/scratch_dir.h"

// Xlib last: its macros would break the headers above.
#include "platform/linux/x_input_recorder.h"
#include "platform/linux/xterm_fixture.h"
#include "platform/linux/x_screen_mode.h"
#include "platform/linux/xtest_keyboard_state.h"
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

namespace corvane::platform::input {
namespace {

using platform::testing::XInputEvent;
using platform::testing::xtest_keyboard_repeats;

Input key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) { return Input::keyboard({vk, scan, flags, 0, 0}); }
Input mouse(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
  return Input::mouse({dx, dy, data, flags, 0, 0});
}

// A text's records as the desktop injector types it: down and up of each
// UTF-16 unit.
std::vector<Input> typed(std::u32string_view text) {
  std::vector<Input> records;
  const auto unit = [&](std::uint16_t u) {
    records.push_back(key(0, u, kKeyUnicode));
    records.push_back(key(0, u, kKeyUnicode | kKeyUp));
  };
  for (char32_t c : text) {
    if (c < 0x10000) {
      unit(static_cast<std::uint16_t>(c));
    } else {
      unit(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      unit(static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return records;
}

std::string utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      out += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
              static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      out += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
  }
  return out;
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

// Texts reach a client exactly and in order, however long: the input
// thread hands the injector pieces of up to 512 characters, one call each.
TEST_F(XTestOnXvfb, TypedTextArrivesWholeAndInOrder) {
  std::u32string mixed;
  const std::u32string others = U"é中😀";
  std::uint32_t seed = 41;
  while (mixed.size() < 1300) {
    seed = seed * 1103515245u + 12345u;
    const std::uint32_t r = seed >> 8;
    mixed.push_back(r % 10 < 8 ? static_cast<char32_t>(U' ' + r / 10 % 95) : others[r / 10 % 3]);
  }
  std::u32string expected;
  for (const std::u32string& text : {std::u32string(U"hello from the console"), std::u32string(U"abcdefghi"), mixed}) {
    for (std::size_t at = 0; at < text.size(); at += 512) {
      const auto records = typed(std::u32string_view(text).substr(at, 512));
      ASSERT_EQ(input->send_input(records, kInputSize), records.size());
    }
    expected += text;
    ASSERT_TRUE(client->wait_until([&](const auto&) { return client->characters().size() >= expected.size(); }))
        << client->characters().size() << " of " << expected.size() << " characters arrived";
    ASSERT_EQ(utf8(client->characters()), utf8(expected));
  }
}

// More characters than there are spare key codes: each code takes its next
// character only once a client that reads promptly has seen the last one.
TEST_F(XTestOnXvfb, CharactersBeyondTheSpareCodesArriveToAPromptClient) {
  std::u32string text;
  for (char32_t c = U'一'; text.size() < 40; c += 7) text.push_back(c);
  const auto records = typed(text);
  auto sent = std::async(std::launch::async, [&] { return input->send_input(records, kInputSize); });
  const bool arrived = client->wait_until([&](const auto&) { return client->characters().size() >= text.size(); });
  EXPECT_EQ(sent.get(), records.size());
  ASSERT_TRUE(arrived) << client->characters().size() << " of " << text.size() << " characters arrived";
  EXPECT_EQ(utf8(client->characters()), utf8(text));
}

// The controller repeats a held key itself; the server adds no repeats of
// its own, also after another client switched repeating on again.
TEST_F(XTestOnXvfb, AHeldKeyIsNotRepeatedByTheServer) {
  Display* other = XOpenDisplay(xvfb->display().c_str());
  ASSERT_NE(other, nullptr);
  // Repeats would start 10 ms after the press.
  ASSERT_TRUE(XkbSetAutoRepeatRate(other, XkbUseCoreKbd, 10, 10));
  XSync(other, False);
  for (const bool switched_on_again : {false, true}) {
    SCOPED_TRACE(switched_on_again ? "repeat switched on again" : "as it was");
    if (switched_on_again) {
      XkbChangeEnabledControls(other, XkbUseCoreKbd, XkbRepeatKeysMask, XkbRepeatKeysMask);
      XSync(other, False);
    }
    const auto presses = [&] {
      return std::ranges::count_if(client->events(), [](const auto& e) { return e.kind == XInputEvent::KeyDown && e.code == 30 + 8; });
    };
    const auto before = presses();
    ASSERT_EQ(input->send_input(std::vector{key(0, 0x1E, kKeyScanCode)}, kInputSize), 1u);
    ASSERT_TRUE(client->wait_until([&](const auto&) { return presses() > before; }));
    // Held while the server's clock goes 300 ms on, as the pointer's motion
    // events tell.
    const unsigned long until = client->events().back().time + 300;
    std::int32_t x = 0;
    ASSERT_TRUE(corvane::testing::eventually(
        [&] {
          x = 65535 - x;
          input->send_input(std::vector{mouse(x, 0, 0, kMouseMove | kMouseAbsolute)}, kInputSize);
          client->poll();
          return client->events().back().kind == XInputEvent::Motion && client->events().back().time >= until;
        },
        std::chrono::seconds(20)));
    ASSERT_EQ(input->send_input(std::vector{key(0, 0x1E, kKeyScanCode | kKeyUp)}, kInputSize), 1u);
    ASSERT_TRUE(client->wait_until([&](const auto& ev) { return ev.back().kind == XInputEvent::KeyUp; }));
    EXPECT_EQ(presses(), before + 1);
  }
  XCloseDisplay(other);
}

// A key-down of a key held already is a repeat, as the server's own: a
// release and a press with one time stamp. The server's repeat is off only
// while a key is held, and as it was again once none is.
TEST_F(XTestOnXvfb, ARepeatedKeyDownRepeatsTheHeldKey) {
  Display* other = XOpenDisplay(xvfb->display().c_str());
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(xtest_keyboard_repeats(other));
  constexpr int kRepeats = 10;
  ASSERT_EQ(input->send_input(std::vector{key(0, 0x30, kKeyScanCode)}, kInputSize), 1u);
  EXPECT_FALSE(xtest_keyboard_repeats(other));
  for (int i = 0; i < kRepeats; ++i) ASSERT_EQ(input->send_input(std::vector{key(0, 0x30, kKeyScanCode)}, kInputSize), 1u);
  ASSERT_EQ(input->send_input(std::vector{key(0, 0x30, kKeyScanCode | kKeyUp)}, kInputSize), 1u);
  const auto count = [&](XInputEvent::Kind kind) {
    return std::ranges::count_if(client->events(), [&](const auto& e) { return e.kind == kind && e.code == 48 + 8; });
  };
  ASSERT_TRUE(client->wait_until([&](const auto&) { return count(XInputEvent::KeyUp) == kRepeats + 1; }));
  EXPECT_EQ(count(XInputEvent::KeyDown), kRepeats + 1);
  EXPECT_EQ(client->characters(), std::u32string(kRepeats + 1, U'b'));
  // Each repeat's release comes right before its press.
  const auto& ev = client->events();
  for (std::size_t i = 0; i < ev.size(); ++i) EXPECT_EQ(ev[i].kind, i % 2 == 0 ? XInputEvent::KeyDown : XInputEvent::KeyUp) << i;
  EXPECT_TRUE(xtest_keyboard_repeats(other));

  // Caps Lock held with repeats is pressed once, as the server's own repeat
  // leaves it: it stays locked.
  const auto caps_presses = [&] {
    return std::ranges::count_if(client->events(), [](const auto& e) { return e.kind == XInputEvent::KeyDown && e.code == 58 + 8; });
  };
  for (int i = 0; i <= kRepeats; ++i) ASSERT_EQ(input->send_input(std::vector{key(0, 0x3A, kKeyScanCode)}, kInputSize), 1u);
  ASSERT_EQ(input->send_input(std::vector{key(0, 0x3A, kKeyScanCode | kKeyUp)}, kInputSize), 1u);
  ASSERT_TRUE(client->wait_until([](const auto& ev) { return ev.back().kind == XInputEvent::KeyUp && ev.back().code == 58 + 8; }));
  EXPECT_EQ(caps_presses(), 1);
  XkbStateRec state{};
  ASSERT_EQ(XkbGetState(other, XkbUseCoreKbd, &state), Success);
  EXPECT_NE(state.locked_mods & LockMask, 0);
  XCloseDisplay(other);
}

// After another client replaces the keymap (setxkbmap), text comes out
// with the new layout's positions: us, then de, then us again, read by a
// client that looks keys up in the map as it is when it handles them.
TEST_F(XTestOnXvfb, TextFollowsAReplacedKeyboardLayout) {
  if (::access("/usr/bin/setxkbmap", X_OK) != 0) GTEST_SKIP() << "setxkbmap is not installed";
  const std::u32string text = U"yz€äöü@ZY";
  std::u32string expected;
  for (const char* layout : {"us", "de", "us"}) {
    SCOPED_TRACE(layout);
    const std::string command = "/usr/bin/setxkbmap -display " + xvfb->display() + " " + layout;
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto records = typed(text);
    ASSERT_EQ(input->send_input(records, kInputSize), records.size());
    expected += text;
    ASSERT_TRUE(client->wait_until([&](const auto&) { return client->characters().size() >= expected.size(); }));
    EXPECT_EQ(utf8(client->characters()), utf8(expected));
  }
}

// A text of far more different characters than the keymap has free codes
// reaches a client exactly that falls behind as a busy terminal does: one
// working 8 ms on every key, one stalling 120 ms every 50 keys.
TEST_F(XTestOnXvfb, ManyDifferentCharactersArriveToASlowClient) {
  struct Slowness {
    int per_key_ms, every, stall_ms;
  };
  char32_t next = U'一';
  for (const Slowness slow : {Slowness{8, 0, 0}, Slowness{0, 50, 120}}) {
    SCOPED_TRACE(::testing::Message() << slow.per_key_ms << " ms a key, " << slow.stall_ms << " ms every " << slow.every);
    client->handle_slowly(std::chrono::milliseconds(slow.per_key_ms), slow.every, std::chrono::milliseconds(slow.stall_ms));
    const auto before = client->characters();
    std::u32string text;
    for (; text.size() < 120; next += 7) text.push_back(next);
    const auto records = typed(text);
    auto sent = std::async(std::launch::async, [&] { return input->send_input(records, kInputSize); });
    const bool arrived = client->wait_until(
        [&](const auto&) { return client->characters().size() >= before.size() + text.size(); }, std::chrono::seconds(60));
    EXPECT_EQ(sent.get(), records.size());
    ASSERT_TRUE(arrived);
    EXPECT_EQ(utf8(client->characters().substr(before.size())), utf8(text));
  }
}

// With Caps Lock on, every letter goes on a spare code: a text of every
// letter in both cases (more than the free codes) comes out of a real
// terminal exactly, and the pointer moves while the typing waits for codes.
TEST_F(XTestOnXvfb, TextTypedWithCapsLockOnComesOutAsSent) {
  if (!platform::testing::XTerm::installed()) GTEST_SKIP() << "xterm is not installed";
  corvane::testing::ScratchDir folder("corvane-xterm");
  platform::testing::XTerm terminal(xvfb->display(), folder.path());
  ASSERT_TRUE(terminal.ready());
  Display* other = XOpenDisplay(xvfb->display().c_str());
  ASSERT_NE(other, nullptr);
  const std::vector<Input> caps{key(0, 0x3A, kKeyScanCode), key(0, 0x3A, kKeyScanCode | kKeyUp)};
  ASSERT_EQ(input->send_input(caps, kInputSize), 2u);
  XkbStateRec state{};
  ASSERT_TRUE(corvane::testing::eventually([&] {
    return XkbGetState(other, XkbUseCoreKbd, &state) == Success && (state.mods & LockMask) != 0;
  }));
  std::u32string text = U"Hello, World! ";
  for (char32_t c = U'a'; c <= U'z'; ++c) text += {c, static_cast<char32_t>(c - U'a' + U'A')};
  text += U" 0123 The End.";
  const auto records = typed(text);
  auto sent = std::async(std::launch::async, [&] { return input->send_input(records, kInputSize); });
  // A move goes in while the typing still waits for spare codes.
  bool moved_meanwhile = false;
  std::int32_t x = 0;
  while (sent.wait_for(std::chrono::seconds(0)) != std::future_status::ready && !moved_meanwhile) {
    x = 65535 - x;
    const bool in = input->send_input(std::vector{mouse(x, 0, 0, kMouseMove | kMouseAbsolute)}, kInputSize) == 1;
    moved_meanwhile = in && sent.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  }
  EXPECT_EQ(sent.get(), records.size());
  EXPECT_TRUE(moved_meanwhile);
  const std::string want = utf8(text);
  EXPECT_TRUE(corvane::testing::eventually([&] { return terminal.typed().size() >= want.size(); }, std::chrono::seconds(30)));
  EXPECT_EQ(terminal.typed(), want);
  ASSERT_EQ(input->send_input(caps, kInputSize), 2u);
  XCloseDisplay(other);
}

// A person changes the resolution: the screen's size that pointer moves are
// mapped onto follows, asked as the desktop injector asks it (before each
// move, with nothing injected since the change), and an absolute move lands
// on the new screen by its size. 1280 × 720 to 1024 × 600 and back.
TEST(XTestModeChange, TheScreensSizeFollowsAModeChange) {
  if (!platform::testing::Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
  platform::testing::Xvfb xvfb(1280, 720);
  ASSERT_TRUE(xvfb.running());
  platform::testing::XInputRecorder client(xvfb.display());
  ASSERT_TRUE(client.ready());
  auto input = make_xtest_input(xvfb.display()).value();
  ASSERT_EQ(input->get_system_metrics(kSmCxVirtualScreen), 1280);
  struct Case {
    int width, height;
    int x, y;  // where 90 % of each axis lands: 0.9 × (size − 1), rounded
  };
  for (const Case c : {Case{1024, 600, 921, 539}, Case{1280, 720, 1151, 647}}) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    ASSERT_TRUE(platform::testing::set_screen_mode(xvfb.display(), c.width, c.height));
    EXPECT_TRUE(corvane::testing::eventually([&] {
      return input->get_system_metrics(kSmCxVirtualScreen) == c.width &&
             input->get_system_metrics(kSmCyVirtualScreen) == c.height;
    }));
    const auto at = [](double f) { return static_cast<std::int32_t>(std::lround(f * 65535)); };
    const std::size_t before = client.events().size();
    ASSERT_EQ(input->send_input(std::vector{mouse(at(0.9), at(0.9), 0, kMouseMove | kMouseAbsolute | kMouseVirtualDesk),
                                            mouse(0, 0, 0, kMouseLeftDown), mouse(0, 0, 0, kMouseLeftUp)},
                                kInputSize),
              3u);
    ASSERT_TRUE(client.wait_until([&](const auto& ev) {
      return ev.size() > before && ev.back().kind == XInputEvent::ButtonUp;
    }));
    const auto down = std::ranges::find_if(client.events().begin() + static_cast<std::ptrdiff_t>(before),
                                           client.events().end(),
                                           [](const auto& e) { return e.kind == XInputEvent::ButtonDown; });
    ASSERT_NE(down, client.events().end());
    EXPECT_EQ(down->x, c.x);
    EXPECT_EQ(down->y, c.y);
  }
}

// The monitor count is asked before every pointer move: it is answered
// without waiting for the server, and follows RandR's changes.
TEST_F(XTestOnXvfb, TheMonitorCountNeedsNoRoundTripAndFollowsRandR) {
  ASSERT_EQ(input->get_system_metrics(kSmCMonitors), 1);
  ASSERT_EQ(kill(xvfb->pid(), SIGSTOP), 0);
  auto count = std::async(std::launch::async, [&] { return input->get_system_metrics(kSmCMonitors); });
  const bool answered = count.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  kill(xvfb->pid(), SIGCONT);
  EXPECT_TRUE(answered) << "the count waited for the stopped server";
  EXPECT_EQ(count.get(), 1);

  // Another client adds a monitor and sets the screen's output up again.
  Display* other = XOpenDisplay(xvfb->display().c_str());
  ASSERT_NE(other, nullptr);
  const Window root = DefaultRootWindow(other);
  XRRMonitorInfo* monitor = XRRAllocateMonitor(other, 0);
  monitor->name = XInternAtom(other, "second", False);
  monitor->width = 100;
  monitor->height = 100;
  monitor->mwidth = 30;
  monitor->mheight = 30;
  XRRSetMonitor(other, root, monitor);
  XRRFreeMonitors(monitor);
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(other, root);
  ASSERT_NE(res, nullptr);
  ASSERT_GE(res->ncrtc, 1);
  XRRCrtcInfo* crtc = XRRGetCrtcInfo(other, res, res->crtcs[0]);
  ASSERT_NE(crtc, nullptr);
  EXPECT_EQ(XRRSetCrtcConfig(other, res, res->crtcs[0], CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0), Success);
  EXPECT_EQ(XRRSetCrtcConfig(other, res, res->crtcs[0], CurrentTime, crtc->x, crtc->y, crtc->mode, crtc->rotation,
                             crtc->outputs, crtc->noutput),
            Success);
  XRRFreeCrtcInfo(crtc);
  XRRFreeScreenResources(res);
  XSync(other, False);
  XCloseDisplay(other);
  // Asked as the desktop injector asks it: before each pointer move.
  EXPECT_TRUE(corvane::testing::eventually([&] {
    const int n = input->get_system_metrics(kSmCMonitors);
    input->send_input(std::vector{mouse(0, 0, 0, kMouseMove | kMouseAbsolute)}, kInputSize);
    return n == 2;
  }));
}

}  // namespace
}  // namespace corvane::platform::input
