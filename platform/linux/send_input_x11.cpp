#include "platform/linux/send_input_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/linux/x11_devices.h"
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

// A host notes what it holds on the X server in a property of the first
// screen's root window and owns the selection of the same name while it
// lives. The server keeps the property when the host dies (SIGKILL) but
// drops the selection's owner with its connection: a property without an
// owner is what a gone host left held, and the next host puts it right.
// Only hosts read it; a client that forged it could do no more than any X
// client can (release keys on the XTest keyboard, switch repeating on).
constexpr const char* kHeldMarker = "_CORVANE_XTEST_HELD";
// The property's 32-bit items: the layout's version, the key codes held on
// the XTest keyboard (a bitmap of 256 bits), then, while the host keeps the
// server's repeat off, per XTest keyboard: its device id and 1 when it
// repeated before.
constexpr long kMarkerVersion = 1;
constexpr int kKeyWords = 8;
constexpr int kMarkerKeyboards = 8;  // XTest keyboards noted, at most (one per master keyboard)

// What a gone host left: the keys it held down, and the XTest keyboards
// whose repeat it had switched off with whether they repeated before.
struct LeftOver {
  std::bitset<256> keys;
  std::vector<std::pair<int, bool>> repeat;
};

// A character's key: a key code, and whether Shift goes with it.
struct CharKey {
  KeyCode code = 0;
  bool shift = false;
};

class XTestInput final : public InputSystem {
 public:
  explicit XTestInput(x11::DisplayPtr display) : display_(std::move(display)) {
    Display* d = display_.get();
    screen_ = DefaultScreen(d);
    find_spare_codes();
    read_layout();
    watch_monitors();
    watch_keyboards();
    open_marker();
    (void)sweep_left_over();
  }

  // A host that ends while a controller holds a key lets it go: the server
  // would keep it down for the next one.
  ~XTestInput() override {
    std::lock_guard lock(mutex_);
    Display* d = display_.get();
    for (const auto& s : spare_) {
      if (s.sym == NoSymbol) continue;
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(d, s.code, 1, &none, 1);
    }
    for (int code = 0; code < 256; ++code)
      if (held_.test(code)) key_code(static_cast<KeyCode>(code), false);
    held_.reset();
    put_server_repeat_back();
    note_held();
    XSync(d, False);
  }

  std::uint32_t send_input(std::span<const Input> records, int record_size) override {
    if (record_size != kInputSize) return 0;
    std::unique_lock lock(mutex_);
    take_events();
    modifiers_known_ = false;
    Typing typing;
    std::uint32_t inserted = 0;
    for (const auto& r : records) {
      const bool ok = r.type == kInputKeyboard ? keyboard(r.ki, typing, lock) : r.type == kInputMouse && mouse(r.mi);
      if (!ok) break;
      ++inserted;
    }
    XFlush(display_.get());
    return inserted;
  }

  Result<void> release_left_over() override {
    std::lock_guard lock(mutex_);
    take_events();
    return sweep_left_over();
  }

  int get_system_metrics(int index) override {
    std::lock_guard lock(mutex_);
    Display* d = display_.get();
    switch (index) {
      case kSmXVirtualScreen:
      case kSmYVirtualScreen: return 0;
      case kSmCxVirtualScreen:
      case kSmCyVirtualScreen:
        // The screen's size as RandR's notices last gave it (a person may
        // change the resolution at any time): what they brought is read
        // first, without waiting for the server.
        take_events();
        return index == kSmCxVirtualScreen ? DisplayWidth(d, screen_) : DisplayHeight(d, screen_);
      case kSmCMonitors:
        // Asked before every pointer move: answered from what RandR last
        // announced, without a round trip (each call reads what has come).
        take_events(QueuedAlready);
        return monitors_;
      default: return 0;
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  // A spare key code and the keysym it carries for typing.
  struct SpareKey {
    KeyCode code = 0;
    KeySym sym = NoSymbol;
    Clock::time_point last_used{};
  };

  // An XTest keyboard, its master, and whether it repeated before this
  // injector switched its repeat off.
  struct XTestKeyboard {
    int id = 0;
    int master = 0;
    bool repeat_was_on = false;
  };

  // What one call's records leave for its next ones: the high surrogate
  // waiting for its low one, and the character key pressed until its up
  // record. Per call, since a call that waits for a spare code lets others
  // in meanwhile.
  struct Typing {
    std::uint16_t high = 0;
    CharKey key;
  };

  // How long a spare key code keeps its character after its last press
  // before it may carry another one. The server has the events by then,
  // but a client looks the key code's keysym up only when it handles the
  // event (Xlib fetches the mapping afresh after every change): remapped
  // earlier, a client that fell behind (a terminal busy drawing a screen
  // for a quarter of a second) would read the new character for the old
  // press.
  static constexpr auto kRemapAfter = std::chrono::milliseconds(250);

  // Spare key codes: every one that carries no keysym, the more the longer
  // each keeps its character while a text of many different ones is typed.
  // Codes that still carry what this injector put there (a keymap handed
  // over to another device keeps them) stay as they are.
  void find_spare_codes() {
    Display* d = display_.get();
    int min = 0, max = 0;
    XDisplayKeycodes(d, &min, &max);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    if (map == nullptr) return;
    std::vector<SpareKey> found;
    for (int k = max; k >= min; --k) {
      const KeySym* syms = map + (k - min) * per;
      const auto was = std::ranges::find_if(spare_, [&](const SpareKey& s) { return s.code == k; });
      if (was != spare_.end() && was->sym != NoSymbol && per > 0 && syms[0] == was->sym) {
        found.push_back(*was);
        continue;
      }
      if (std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; }))
        found.push_back({static_cast<KeyCode>(k), NoSymbol, was != spare_.end() ? was->last_used : Clock::time_point{}});
    }
    spare_ = std::move(found);
    XFree(map);
  }

  bool is_spare(int code) const {
    return std::ranges::any_of(spare_, [&](const SpareKey& s) { return s.code == code; });
  }

  // Where each keysym of the keyboard's layout sits: the lowest key code
  // that gives it without a modifier, else with Shift (the first group).
  void read_layout() {
    Display* d = display_.get();
    layout_.clear();
    layout_stale_ = false;
    int min = 0, max = 0;
    XDisplayKeycodes(d, &min, &max);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    if (map == nullptr) return;
    for (int level = 0; level < std::min(per, 2); ++level) {
      for (int k = min; k <= max; ++k) {
        const KeySym sym = map[(k - min) * per + level];
        if (sym != NoSymbol && !is_spare(k)) layout_.try_emplace(sym, CharKey{static_cast<KeyCode>(k), level == 1});
      }
    }
    XFree(map);
    modifier_codes_.reset();
    if (XModifierKeymap* mods = XGetModifierMapping(d); mods != nullptr) {
      for (int i = 0; i < 8 * mods->max_keypermod; ++i)
        if (mods->modifiermap[i] != 0) modifier_codes_.set(mods->modifiermap[i]);
      XFreeModifiermap(mods);
    }
    const auto shift = layout_.find(XK_Shift_L);
    shift_code_ = shift != layout_.end() && !shift->second.shift ? shift->second.code : 0;
  }

  void watch_monitors() {
    Display* d = display_.get();
    int error = 0;
    if (XRRQueryExtension(d, &randr_event_, &error) == 0) return;
    XRRSelectInput(d, RootWindow(d, screen_), RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    count_monitors();
  }

  void count_monitors() {
    Display* d = display_.get();
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, RootWindow(d, screen_), True, &n);
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    monitors_ = n > 0 ? n : 1;
  }

  // XKB's notifications of a replaced keymap (setxkbmap) and of changed
  // key symbols on the core keyboard: they come instead of a core
  // MappingNotify. Then the XTest keyboards, whose repeat goes off while
  // a key is held (below).
  void watch_keyboards() {
    Display* d = display_.get();
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(d, &opcode, &event, &error, &major, &minor)) return;
    xkb_event_ = event;
    XkbSelectEventDetails(d, XkbUseCoreKbd, XkbNewKeyboardNotify, XkbAllNewKeyboardEventsMask,
                          XkbAllNewKeyboardEventsMask);
    XkbSelectEventDetails(d, XkbUseCoreKbd, XkbMapNotify, XkbKeySymsMask, XkbKeySymsMask);
    int xi_opcode = 0;
    if (!XQueryExtension(d, "XInputExtension", &xi_opcode, &event, &error)) return;
    int xi_major = 2, xi_minor = 0;
    if (XIQueryVersion(d, &xi_major, &xi_minor) != Success) return;
    int n = 0;
    XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &n);
    if (devices == nullptr) return;
    for (int i = 0; i < n; ++i) {
      const std::string_view name = devices[i].name != nullptr ? devices[i].name : "";
      if (devices[i].use == XISlaveKeyboard && name.ends_with("XTEST keyboard"))
        xtest_keyboards_.push_back({devices[i].deviceid, devices[i].attachment});
    }
    XIFreeDeviceInfo(devices);
    for (const auto& k : xtest_keyboards_)
      for (int id : {k.id, k.master})
        XkbSelectEventDetails(d, static_cast<unsigned>(id), XkbControlsNotify, XkbControlsEnabledMask, XkbControlsEnabledMask);
  }

  // The controller repeats a held key itself (it sends the key-down
  // again), so the server's own repeat would double it: switched off for
  // the XTest keyboards while this injector holds a key, and back as it
  // was once it holds none (a host that ends while a key is down puts it
  // back on its way out; one killed then leaves it to the next host, which
  // reads in the marker what it was). Their master
  // keyboard takes over the controls of the keyboard that typed last, and
  // repeats by its own while that is the XTest one: switched there too
  // then. Off again whenever another client turns repeating back on
  // meanwhile (a settings change on the core keyboard reaches every
  // keyboard).
  // The marker says so before the repeat goes off, so that a host killed
  // any time after leaves a successor what the desktop had.
  void stop_server_repeat() {
    if (repeat_off_) return;
    repeat_off_ = true;
    for (auto& k : xtest_keyboards_) k.repeat_was_on = repeat_on(k.id);
    note_held();
    for (const auto& k : xtest_keyboards_) set_repeat(k, false);
  }

  void put_server_repeat_back() {
    if (!repeat_off_) return;
    repeat_off_ = false;
    for (const auto& k : xtest_keyboards_)
      if (k.repeat_was_on) set_repeat(k, true);
  }

  bool repeat_on(int device) {
    XkbDescPtr desc = XkbAllocKeyboard();
    if (desc == nullptr) return false;
    desc->device_spec = static_cast<unsigned short>(device);
    const bool on = XkbGetControls(display_.get(), XkbControlsEnabledMask, desc) == Success && desc->ctrls != nullptr &&
                    (desc->ctrls->enabled_ctrls & XkbRepeatKeysMask) != 0;
    XkbFreeKeyboard(desc, 0, True);
    return on;
  }

  // The slave keyboard whose keys a master keyboard passes on now.
  int source_of(int master) {
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(display_.get(), master, &n);
    if (info == nullptr) return 0;
    int source = 0;
    for (int i = 0; i < info[0].num_classes && n > 0; ++i)
      if (info[0].classes[i]->type == XIKeyClass) source = info[0].classes[i]->sourceid;
    XIFreeDeviceInfo(info);
    return source;
  }

  void set_repeat(const XTestKeyboard& k, bool on) {
    Display* d = display_.get();
    const unsigned value = on ? XkbRepeatKeysMask : 0;
    XkbChangeEnabledControls(d, static_cast<unsigned>(k.id), XkbRepeatKeysMask, value);
    if (source_of(k.master) == k.id) XkbChangeEnabledControls(d, static_cast<unsigned>(k.master), XkbRepeatKeysMask, value);
  }

  // Reads what the server sent, without waiting: MappingNotify for every
  // change of the keyboard mapping (another client's; they would pile up
  // in Xlib's queue unread), XKB's replaced keymaps and changed key
  // symbols (a layout switch), RandR's changes of the screens, and changes
  // of the XTest keyboards' controls.
  void take_events(int mode = QueuedAfterReading) {
    Display* d = display_.get();
    while (XEventsQueued(d, mode) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MappingNotify) {
        XRefreshKeyboardMapping(&e.xmapping);
        if (e.xmapping.request == MappingKeyboard) note_mapping_change(e.xmapping.first_keycode, e.xmapping.count);
        if (e.xmapping.request == MappingModifier) layout_stale_ = true;
      } else if (randr_event_ != 0 && (e.type == randr_event_ + RRScreenChangeNotify || e.type == randr_event_ + RRNotify)) {
        XRRUpdateConfiguration(&e);
        count_monitors();
      } else if (xkb_event_ != 0 && e.type == xkb_event_) {
        auto& xkb = reinterpret_cast<XkbEvent&>(e);
        if (xkb.any.xkb_type == XkbNewKeyboardNotify) {
          new_keymap();
        } else if (xkb.any.xkb_type == XkbMapNotify) {
          XkbRefreshKeyboardMapping(&xkb.map);
          if ((xkb.map.changed & XkbKeySymsMask) != 0) note_mapping_change(xkb.map.first_key_sym, xkb.map.num_key_syms);
        } else if (xkb.any.xkb_type == XkbControlsNotify && repeat_off_ &&
                   (xkb.ctrls.enabled_ctrls & XkbRepeatKeysMask) != 0) {
          for (const auto& k : xtest_keyboards_)
            if (xkb.ctrls.device == k.id || xkb.ctrls.device == k.master) set_repeat(k, false);
        }
      }
    }
  }

  // A keymap replaced as a whole: Xlib's own copy (virtual keys look their
  // key codes up there) and the layout are read again, and the spare codes
  // are what the new keymap leaves free.
  void new_keymap() {
    Display* d = display_.get();
    int min = 0, max = 0;
    XDisplayKeycodes(d, &min, &max);
    XMappingEvent all{};
    all.type = MappingNotify;
    all.display = d;
    all.request = MappingKeyboard;
    all.first_keycode = min;
    all.count = max - min + 1;
    XRefreshKeyboardMapping(&all);
    find_spare_codes();
    layout_stale_ = true;
  }

  // The layout is read again before the next character when a change
  // reached other codes than the spare ones this injector maps itself.
  void note_mapping_change(int first, int count) {
    for (int k = first; k < first + count; ++k) {
      if (!is_spare(k)) {
        layout_stale_ = true;
        return;
      }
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

  bool keyboard(const KeybdInput& k, Typing& typing, std::unique_lock<std::mutex>& lock) {
    Display* d = display_.get();
    const bool up = (k.flags & kKeyUp) != 0;
    if ((k.flags & kKeyUnicode) != 0) return unicode(k.scan, up, typing, lock);
    modifiers_known_ = false;
    KeyCode code = 0;
    if ((k.flags & kKeyScanCode) != 0) {
      const int evdev = evdev_code_of_scan(k.scan, (k.flags & kKeyExtended) != 0);
      if (evdev == 0 || evdev + 8 > 255) return false;
      code = static_cast<KeyCode>(evdev + 8);
    } else {
      const auto sym = keysym_of_vk(k.vk);
      if (!sym) return false;
      code = XKeysymToKeycode(d, *sym);
    }
    return held_key(code, !up);
  }

  // A key the controller holds. The server ignores a press of a key that is
  // down already, so a repeated key-down goes out as the server's own
  // repeat does: a release and a press at once (one time stamp, which
  // clients take for a repeat). Modifiers don't repeat (Caps Lock would
  // toggle with every one).
  // The marker lists a key before it goes down and after it went up.
  bool held_key(KeyCode code, bool down) {
    if (code == 0) return false;
    if (!down) {
      const bool ok = key_code(code, false);
      if (held_.test(code)) {
        held_.reset(code);
        if (held_.none()) put_server_repeat_back();
        note_held();
      }
      return ok;
    }
    if (held_.test(code)) {
      stop_server_repeat();
      if (layout_stale_) read_layout();
      if (modifier_codes_.test(code)) return true;
      if (!key_code(code, false)) return false;
      return key_code(code, true);
    }
    held_.set(code);
    if (repeat_off_) note_held();
    else stop_server_repeat();
    return key_code(code, true);
  }

  Window marker_root() { return RootWindow(display_.get(), 0); }

  // The window that owns the marker's selection while this injector has it;
  // never shown.
  void open_marker() {
    Display* d = display_.get();
    marker_ = XInternAtom(d, kHeldMarker, False);
    XSetWindowAttributes attrs{};
    marker_window_ = XCreateWindow(d, marker_root(), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, &attrs);
  }

  // Writes what this injector holds into the marker, or takes the marker
  // away once it holds nothing; only while it owns the marker (another
  // host that lives on the same display keeps it).
  void note_held() {
    if (!marker_mine_) return;
    Display* d = display_.get();
    if (held_.none() && !repeat_off_) {
      if (marker_shown_) XDeleteProperty(d, marker_root(), marker_);
      marker_shown_ = false;
      return;
    }
    std::array<long, 1 + kKeyWords + 2 * kMarkerKeyboards> items{};
    std::size_t n = 0;
    items[n++] = kMarkerVersion;
    for (int w = 0; w < kKeyWords; ++w, ++n)
      for (int bit = 0; bit < 32; ++bit)
        if (held_.test(static_cast<std::size_t>(w * 32 + bit))) items[n] |= 1L << bit;
    if (repeat_off_) {
      for (std::size_t i = 0; i < xtest_keyboards_.size() && i < kMarkerKeyboards; ++i) {
        items[n++] = xtest_keyboards_[i].id;
        items[n++] = xtest_keyboards_[i].repeat_was_on ? 1 : 0;
      }
    }
    XChangeProperty(d, marker_root(), marker_, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(n));
    marker_shown_ = true;
  }

  // A marker without an owner: its keys that are still down on an XTest
  // keyboard go up, and the keyboards whose repeat it switched off repeat
  // again where they did before. Then this injector owns the marker. Under
  // a server grab, so that two hosts that start at once don't both take
  // the marker, nor one of them read what the other then writes.
  Result<void> sweep_left_over() {
    if (marker_mine_) return {};
    Display* d = display_.get();
    x11::thread_error() = 0;
    XGrabServer(d);
    if (XGetSelectionOwner(d, marker_) == None) {
      if (const auto left = read_marker()) put_right(*left);
      XSetSelectionOwner(d, marker_, marker_window_, CurrentTime);
      marker_mine_ = XGetSelectionOwner(d, marker_) == marker_window_;
      if (marker_mine_) {
        XDeleteProperty(d, marker_root(), marker_);
        marker_shown_ = false;
        note_held();
      }
    }
    XUngrabServer(d);
    XSync(d, False);
    if (const int error = x11::thread_error(); error != 0)
      return fail("can't release the keys a gone host left held: the X server refused (error {})", error);
    return {};
  }

  std::optional<LeftOver> read_marker() {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_.get(), marker_root(), marker_, 0, 1 + kKeyWords + 2 * kMarkerKeyboards, False,
                           XA_CARDINAL, &type, &format, &n, &after, &data) != Success)
      return std::nullopt;
    std::unique_ptr<unsigned char, int (*)(void*)> owned(data, XFree);
    // Xlib hands 32-bit items over as longs.
    const auto* items = reinterpret_cast<const long*>(data);
    if (data == nullptr || type != XA_CARDINAL || format != 32 || n < 1 + kKeyWords || items[0] != kMarkerVersion)
      return std::nullopt;
    LeftOver left;
    for (int w = 0; w < kKeyWords; ++w) {
      const auto word = static_cast<std::uint32_t>(items[1 + w]);
      for (int bit = 0; bit < 32; ++bit)
        if ((word >> bit) & 1U) left.keys.set(static_cast<std::size_t>(w * 32 + bit));
    }
    for (unsigned long i = 1 + kKeyWords; i + 1 < n; i += 2)
      left.repeat.emplace_back(static_cast<int>(static_cast<std::uint32_t>(items[i])), items[i + 1] != 0);
    return left;
  }

  void put_right(const LeftOver& left) {
    std::bitset<256> down;
    for (const auto& k : xtest_keyboards_) down |= x11::keys_down_on_device(display_.get(), k.id);
    // What this injector holds itself stays down.
    const auto release = left.keys & down & ~held_;
    for (int code = 0; code < 256; ++code)
      if (release.test(code)) key_code(static_cast<KeyCode>(code), false);
    for (const auto& [id, was_on] : left.repeat) {
      const auto k = std::ranges::find_if(xtest_keyboards_, [id](const XTestKeyboard& x) { return x.id == id; });
      if (!was_on || k == xtest_keyboards_.end()) continue;
      // Held off now by this injector: back on when it lets go.
      if (repeat_off_) k->repeat_was_on = true;
      else set_repeat(*k, true);
    }
  }

  // Whether the layout's own keys type what their keysyms say now: no
  // modifier but Num Lock held or locked, the first group; Caps Lock
  // changes only keysyms that have a case (`caps_`). Asked once per call,
  // and again after a key record of the call (it may be a modifier).
  bool layout_types_plainly(KeySym sym) {
    read_modifiers();
    return plain_ && (!caps_ || !has_case(sym));
  }

  void read_modifiers() {
    if (!modifiers_known_) {
      XkbStateRec state{};
      const bool read = XkbGetState(display_.get(), XkbUseCoreKbd, &state) == Success;
      plain_ = read && state.group == 0 && (state.mods & ~(Mod2Mask | LockMask)) == 0;
      caps_ = read && (state.mods & LockMask) != 0;
      modifiers_known_ = true;
    }
  }

  static bool has_case(KeySym sym) {
    KeySym lower = NoSymbol, upper = NoSymbol;
    XConvertCase(sym, &lower, &upper);
    return lower != upper;
  }

  // The key that types `sym`: the layout's when it has one and nothing
  // held changes what it types, else a spare code mapped to it. A spare
  // code still showing another character to clients that fell behind is
  // waited for without the lock, so that other input goes on meanwhile.
  std::optional<CharKey> key_for(KeySym sym, std::unique_lock<std::mutex>& lock) {
    for (;;) {
      if (layout_stale_) read_layout();
      if (const auto it = layout_.find(sym); it != layout_.end() && layout_types_plainly(sym)) {
        if (!it->second.shift) return it->second;
        if (shift_code_ != 0) return CharKey{it->second.code, true};
      }
      if (spare_.empty()) return std::nullopt;
      read_modifiers();
      const KeySym spare_sym = caps_ ? keysym_beside_caps_lock(sym) : sym;
      auto mapped = std::ranges::find_if(spare_, [&](const SpareKey& s) { return s.sym == spare_sym; });
      if (mapped == spare_.end()) {
        // The code whose character was typed longest ago.
        mapped = std::ranges::min_element(spare_, {}, &SpareKey::last_used);
        if (mapped->sym != NoSymbol && Clock::now() - mapped->last_used < kRemapAfter) {
          const auto until = mapped->last_used + kRemapAfter;
          XFlush(display_.get());
          lock.unlock();
          std::this_thread::sleep_until(until);
          lock.lock();
          // Others may have typed, or changed the keymap, meanwhile.
          take_events();
          modifiers_known_ = false;
          continue;
        }
        Display* d = display_.get();
        // The same keysym at both levels: Shift held on the controller
        // doesn't change the character.
        KeySym syms[2] = {spare_sym, spare_sym};
        if (!x11::checked(d, [&] { XChangeKeyboardMapping(d, mapped->code, 2, syms, 1); })) {
          mapped->sym = NoSymbol;
          return std::nullopt;
        }
        mapped->sym = spare_sym;
      }
      mapped->last_used = Clock::now();
      return CharKey{mapped->code, false};
    }
  }

  // While Caps Lock is on, a letter goes on a spare code as its Unicode
  // keysym: clients turn a Latin-1 letter into its capital then, whatever
  // the key, and leave a Unicode keysym as it is.
  static KeySym keysym_beside_caps_lock(KeySym sym) {
    if (sym >= 0x20 && sym <= 0xFF && has_case(sym)) return 0x01000000 | sym;
    return sym;
  }

  // A UTF-16 unit: a high surrogate waits for its low one; the character is
  // pressed on the down record and released on the up record.
  bool unicode(std::uint16_t unit, bool up, Typing& typing, std::unique_lock<std::mutex>& lock) {
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (!up) typing.high = unit;
      return true;
    }
    char32_t c = unit;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (typing.high == 0) return true;  // a lone low surrogate types nothing
      c = 0x10000 + ((static_cast<char32_t>(typing.high) - 0xD800) << 10) + (unit - 0xDC00);
      if (up) typing.high = 0;
    }
    if (up) {
      const CharKey k = typing.key;
      typing.key = {};
      if (k.code == 0) return true;
      const bool released = key_code(k.code, false);
      return (!k.shift || key_code(shift_code_, false)) && released;
    }
    const auto k = key_for(keysym_of_char(c), lock);
    if (!k) return false;
    if (k->shift && !key_code(shift_code_, true)) return false;
    typing.key = *k;
    return key_code(k->code, true);
  }

  std::mutex mutex_;
  x11::DisplayPtr display_;
  int screen_ = 0;
  std::vector<SpareKey> spare_;
  std::unordered_map<KeySym, CharKey> layout_;
  bool layout_stale_ = false;
  KeyCode shift_code_ = 0;
  bool modifiers_known_ = false;
  bool plain_ = false;
  bool caps_ = false;
  std::int32_t vertical_ = 0;
  std::int32_t horizontal_ = 0;
  int randr_event_ = 0;
  int monitors_ = 1;
  int xkb_event_ = 0;
  std::vector<XTestKeyboard> xtest_keyboards_;
  std::bitset<256> held_;  // key codes the controllers hold down
  std::bitset<256> modifier_codes_;  // key codes of the modifier mapping
  bool repeat_off_ = false;
  Atom marker_ = None;
  Window marker_window_ = None;  // owns the marker's selection while marker_mine_
  bool marker_mine_ = false;
  bool marker_shown_ = false;  // the property holds what this injector holds
};

// No display: nothing is inserted, the metrics are 0.
class NoInput final : public InputSystem {
 public:
  std::uint32_t send_input(std::span<const Input>, int) override { return 0; }
  int get_system_metrics(int) override { return 0; }
  Result<void> release_left_over() override { return fail("can't release the keys a gone host left held: no X display"); }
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
