#include "platform/linux/send_input_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/x11_errors.h"

namespace corvane::platform::input {

namespace {

// E0-prefixed set-1 make codes and their evdev key codes.
constexpr std::array<std::pair<std::uint16_t, int>, 41> kExtended{{
    {0x10, 165}, {0x19, 163}, {0x1C, 96},  {0x1D, 97},  {0x20, 113}, {0x21, 140}, {0x22, 164},
    {0x24, 166}, {0x2E, 114}, {0x30, 115}, {0x32, 172}, {0x35, 98},  {0x37, 99},  {0x38, 100},
    {0x45, 69},  {0x47, 102}, {0x48, 103}, {0x49, 104}, {0x4B, 105}, {0x4D, 106}, {0x4F, 107},
    {0x50, 108}, {0x51, 109}, {0x52, 110}, {0x53, 111}, {0x5B, 125}, {0x5C, 126}, {0x5D, 127},
    {0x5E, 116}, {0x5F, 142}, {0x63, 143}, {0x65, 217}, {0x66, 156}, {0x67, 173}, {0x68, 128},
    {0x69, 159}, {0x6A, 158}, {0x6B, 157}, {0x6C, 155}, {0x6D, 226}, {0x46, 119},
}};

// Plain set-1 codes past the range where scan code and evdev code agree.
constexpr std::array<std::pair<std::uint16_t, int>, 21> kPlainHigh{{
    {0x59, 117}, {0x64, 183}, {0x65, 184}, {0x66, 185}, {0x67, 186}, {0x68, 187}, {0x69, 188},
    {0x6A, 189}, {0x6B, 190}, {0x6C, 191}, {0x6D, 192}, {0x6E, 193}, {0x76, 194}, {0x70, 93},
    {0x73, 89},  {0x79, 92},  {0x7B, 94},  {0x7D, 124}, {0x7E, 95},  {0xF1, 123}, {0xF2, 122},
}};

// Windows virtual keys and their keysyms.
std::optional<KeySym> keysym_of_vk(std::uint16_t vk) {
  if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
  if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  switch (vk) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0D: return XK_Return;
    case 0x10: return XK_Shift_L;
    case 0x11: return XK_Control_L;
    case 0x12: return XK_Alt_L;
    case 0x13: return XK_Pause;
    case 0x14: return XK_Caps_Lock;
    case 0x1B: return XK_Escape;
    case 0x20: return XK_space;
    case 0x21: return XK_Prior;
    case 0x22: return XK_Next;
    case 0x23: return XK_End;
    case 0x24: return XK_Home;
    case 0x25: return XK_Left;
    case 0x26: return XK_Up;
    case 0x27: return XK_Right;
    case 0x28: return XK_Down;
    case 0x2D: return XK_Insert;
    case 0x2E: return XK_Delete;
    case 0x5B: return XK_Super_L;
    case 0x5C: return XK_Super_R;
    case 0x90: return XK_Num_Lock;
    case 0x91: return XK_Scroll_Lock;
    default: return std::nullopt;
  }
}

KeySym keysym_of_char(char32_t c) {
  switch (c) {
    case U'\r':
    case U'\n': return XK_Return;
    case U'\t': return XK_Tab;
    case U'\b': return XK_BackSpace;
    case 0x1B: return XK_Escape;
    default: break;
  }
  if ((c >= 0x20 && c < 0x7F) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 | c;
}

class XTestInput final : public InputSystem {
 public:
  explicit XTestInput(x11::DisplayPtr display) : display_(std::move(display)) {
    Display* d = display_.get();
    screen_ = DefaultScreen(d);
    int min = 0, max = 0;
    XDisplayKeycodes(d, &min, &max);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    if (map != nullptr) {
      // Spare key codes carry no keysym; the highest ones are the least likely
      // to be wanted by anybody else. Typing cycles through them, so a client
      // that reads the mapping late still finds the character it was sent.
      for (int k = max; k >= min && spare_.size() < 8; --k) {
        bool empty = true;
        for (int i = 0; i < per; ++i) empty = empty && map[(k - min) * per + i] == NoSymbol;
        if (empty) spare_.push_back(static_cast<KeyCode>(k));
      }
      XFree(map);
    }
  }

  ~XTestInput() override {
    Display* d = display_.get();
    for (KeyCode k : used_) {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(d, k, 1, &none, 1);
    }
    XSync(d, False);
  }

  std::uint32_t send_input(std::span<const Input> records, int record_size) override {
    if (record_size != kInputSize) return 0;
    std::lock_guard lock(mutex_);
    take_events();
    std::uint32_t inserted = 0;
    for (const auto& r : records) {
      const bool ok = r.type == kInputKeyboard ? keyboard(r.ki) : r.type == kInputMouse && mouse(r.mi);
      if (!ok) break;
      ++inserted;
    }
    XFlush(display_.get());
    return inserted;
  }

  int get_system_metrics(int index) override {
    std::lock_guard lock(mutex_);
    Display* d = display_.get();
    switch (index) {
      case kSmXVirtualScreen:
      case kSmYVirtualScreen: return 0;
      case kSmCxVirtualScreen: return DisplayWidth(d, screen_);
      case kSmCyVirtualScreen: return DisplayHeight(d, screen_);
      case kSmCMonitors: {
        int n = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(d, RootWindow(d, screen_), True, &n);
        if (monitors != nullptr) XRRFreeMonitors(monitors);
        return n > 0 ? n : 1;
      }
      default: return 0;
    }
  }

 private:
  // The server sends every client a MappingNotify for each change of the
  // keyboard mapping (another client's, a layout switch): unread, they would
  // pile up in Xlib's queue for as long as the host runs. Reads what has
  // arrived, without waiting, and follows the mapping the virtual keys are
  // looked up in. Once per call: the metrics don't depend on what it reads.
  void take_events() {
    Display* d = display_.get();
    while (XEventsQueued(d, QueuedAfterReading) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
    }
  }

  bool button(unsigned int button, bool down) {
    return XTestFakeButtonEvent(display_.get(), button, down ? True : False, CurrentTime) != 0;
  }

  // One click of `button` per whole 120 in `remainder`, in its direction.
  bool wheel(std::int32_t& remainder, std::int32_t amount, unsigned int positive, unsigned int negative) {
    remainder += amount;
    while (std::abs(remainder) >= kWheelDelta) {
      const bool up = remainder > 0;
      if (!button(up ? positive : negative, true) || !button(up ? positive : negative, false)) return false;
      remainder -= up ? kWheelDelta : -kWheelDelta;
    }
    return true;
  }

  bool mouse(const MouseInput& m) {
    Display* d = display_.get();
    const std::uint32_t f = m.flags;
    if ((f & kMouseMove) != 0) {
      if ((f & kMouseAbsolute) != 0) {
        const double w = DisplayWidth(d, screen_), h = DisplayHeight(d, screen_);
        const int x = static_cast<int>(std::lround(m.dx * (w - 1) / 65535.0));
        const int y = static_cast<int>(std::lround(m.dy * (h - 1) / 65535.0));
        if (XTestFakeMotionEvent(d, screen_, x, y, CurrentTime) == 0) return false;
      } else if (XTestFakeRelativeMotionEvent(d, m.dx, m.dy, CurrentTime) == 0) {
        return false;
      }
    }
    const auto x_button = [&]() -> unsigned int { return m.mouse_data == kXButton2 ? 9 : 8; };
    if ((f & kMouseLeftDown) != 0 && !button(1, true)) return false;
    if ((f & kMouseLeftUp) != 0 && !button(1, false)) return false;
    if ((f & kMouseRightDown) != 0 && !button(3, true)) return false;
    if ((f & kMouseRightUp) != 0 && !button(3, false)) return false;
    if ((f & kMouseMiddleDown) != 0 && !button(2, true)) return false;
    if ((f & kMouseMiddleUp) != 0 && !button(2, false)) return false;
    if ((f & kMouseXDown) != 0 && !button(x_button(), true)) return false;
    if ((f & kMouseXUp) != 0 && !button(x_button(), false)) return false;
    const auto amount = static_cast<std::int32_t>(m.mouse_data);
    // Positive amounts turn the wheel away from the user (up) or to the right.
    if ((f & kMouseWheel) != 0 && !wheel(vertical_, amount, 4, 5)) return false;
    if ((f & kMouseHWheel) != 0 && !wheel(horizontal_, amount, 7, 6)) return false;
    return true;
  }

  bool key_code(KeyCode code, bool down) {
    return code != 0 && XTestFakeKeyEvent(display_.get(), code, down ? True : False, CurrentTime) != 0;
  }

  bool keyboard(const KeybdInput& k) {
    Display* d = display_.get();
    const bool up = (k.flags & kKeyUp) != 0;
    if ((k.flags & kKeyUnicode) != 0) return unicode(k.scan, up);
    if ((k.flags & kKeyScanCode) != 0) {
      const int evdev = evdev_code_of_scan(k.scan, (k.flags & kKeyExtended) != 0);
      if (evdev == 0 || evdev + 8 > 255) return false;
      return key_code(static_cast<KeyCode>(evdev + 8), !up);
    }
    const auto sym = keysym_of_vk(k.vk);
    if (!sym) return false;
    return key_code(XKeysymToKeycode(d, *sym), !up);
  }

  // A UTF-16 unit: a high surrogate waits for its low one; the character is
  // pressed on the down record and released on the up record.
  bool unicode(std::uint16_t unit, bool up) {
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (!up) high_ = unit;
      return true;
    }
    char32_t c = unit;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (high_ == 0) return true;  // a lone low surrogate types nothing
      c = 0x10000 + ((static_cast<char32_t>(high_) - 0xD800) << 10) + (unit - 0xDC00);
      if (up) high_ = 0;
    }
    if (up) {
      const KeyCode k = typing_;
      typing_ = 0;
      return k == 0 || key_code(k, false);
    }
    if (spare_.empty()) return false;
    Display* d = display_.get();
    const KeyCode k = spare_[next_spare_++ % spare_.size()];
    KeySym syms[2] = {keysym_of_char(c), keysym_of_char(c)};
    if (!x11::checked(d, [&] { XChangeKeyboardMapping(d, k, 2, syms, 1); })) return false;
    used_.push_back(k);
    typing_ = k;
    return key_code(k, true);
  }

  std::mutex mutex_;
  x11::DisplayPtr display_;
  int screen_ = 0;
  std::vector<KeyCode> spare_;
  std::vector<KeyCode> used_;
  std::size_t next_spare_ = 0;
  KeyCode typing_ = 0;
  std::uint16_t high_ = 0;
  std::int32_t vertical_ = 0;
  std::int32_t horizontal_ = 0;
};

// No display: nothing is inserted, the metrics are 0.
class NoInput final : public InputSystem {
 public:
  std::uint32_t send_input(std::span<const Input>, int) override { return 0; }
  int get_system_metrics(int) override { return 0; }
};

}  // namespace

int evdev_code_of_scan(std::uint16_t scan, bool extended) {
  if (extended) {
    for (const auto& [s, e] : kExtended)
      if (s == scan) return e;
    return 0;
  }
  for (const auto& [s, e] : kPlainHigh)
    if (s == scan) return e;
  return scan >= 0x01 && scan <= 0x58 ? scan : 0;
}

Result<std::unique_ptr<InputSystem>> make_xtest_input(const std::string& display_name) {
  x11::init_threads_and_errors();
  x11::DisplayPtr display(XOpenDisplay(display_name.c_str()));
  if (!display) return fail("can't open the X display {}", display_name);
  int event = 0, error = 0, major = 0, minor = 0;
  if (XTestQueryExtension(display.get(), &event, &error, &major, &minor) == 0)
    return fail("the X display {} has no XTest", display_name);
  return std::make_unique<XTestInput>(std::move(display));
}

namespace detail {

InputSystem& default_input_system() {
  static std::unique_ptr<InputSystem> system = []() -> std::unique_ptr<InputSystem> {
    if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
      if (auto x = make_xtest_input(display)) return std::move(*x);
    }
    return std::make_unique<NoInput>();
  }();
  return *system;
}

}  // namespace detail
}  // namespace corvane::platform::input
