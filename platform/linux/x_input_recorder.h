// A test client of an X server that shows one white window over the whole
// screen, takes the input focus and records the key, button and motion
// events it receives (test code only); like an editor, it writes the
// characters typed into it in black at the window's top left (from
// kTextLeft, kTextBaseline). Events are read on the calling thread while it
// waits for what it expects.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Xlib last: its macros (None, Status, Bool ...) would break other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace corvane::platform::testing {

struct XInputEvent {
  enum Kind { KeyDown, KeyUp, ButtonDown, ButtonUp, Motion } kind;
  unsigned int code = 0;  // key code or button
  unsigned long keysym = 0;  // with the Shift level the event's state selects
  int x = 0, y = 0;
  unsigned long time = 0;  // the server's, in ms
  unsigned int state = 0;  // the modifiers and buttons held with a key or button event
};

class XInputRecorder {
 public:
  // Where the typed text goes, in the server's default font (6 × 13 pixels).
  static constexpr int kTextLeft = 8;
  static constexpr int kTextBaseline = 20;

  explicit XInputRecorder(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (d_ == nullptr) return;
    const int screen = DefaultScreen(d_);
    window_ = XCreateSimpleWindow(d_, RootWindow(d_, screen), 0, 0, DisplayWidth(d_, screen),
                                  DisplayHeight(d_, screen), 0, 0, WhitePixel(d_, screen));
    XGCValues values{};
    values.foreground = BlackPixel(d_, screen);
    gc_ = XCreateGC(d_, window_, GCForeground, &values);
    XSelectInput(d_, window_,
                 KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     StructureNotifyMask);
    XMapWindow(d_, window_);
    XSync(d_, False);
    ready_ = wait_for([](const XEvent& e) { return e.type == MapNotify; });
    XSetInputFocus(d_, window_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  ~XInputRecorder() {
    if (d_ == nullptr) return;
    if (gc_ != nullptr) XFreeGC(d_, gc_);
    XCloseDisplay(d_);
  }
  XInputRecorder(const XInputRecorder&) = delete;
  XInputRecorder& operator=(const XInputRecorder&) = delete;

  bool ready() const { return ready_; }
  // Makes the client as slow as a busy one: before it handles a key press
  // it works `per_key`, and `stall` more before every `every`th one.
  void handle_slowly(std::chrono::milliseconds per_key, int every = 0, std::chrono::milliseconds stall = {}) {
    per_key_ = per_key;
    stall_every_ = every;
    stall_ = stall;
  }
  // Records what has arrived, without waiting.
  void poll() {
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      record(e);
    }
  }
  const std::vector<XInputEvent>& events() const { return events_; }
  // The characters of the key presses so far, in order: Latin-1 keysyms
  // and Unicode ones (0x01000000 + the code point); other keys add none.
  std::u32string characters() const {
    std::u32string out;
    for (const auto& e : events_) {
      if (e.kind != XInputEvent::KeyDown) continue;
      if ((e.keysym >= 0x20 && e.keysym < 0x7F) || (e.keysym >= 0xA0 && e.keysym <= 0xFF)) out.push_back(static_cast<char32_t>(e.keysym));
      else if ((e.keysym & 0xFF000000UL) == 0x01000000UL) out.push_back(static_cast<char32_t>(e.keysym & 0x00FFFFFFUL));
    }
    return out;
  }
  // The characters typed so far (Latin-1), as the window shows them.
  const std::string& typed() const { return typed_; }

  // Reads events until `done` holds for what was recorded, at most `limit`.
  bool wait_until(const std::function<bool(const std::vector<XInputEvent>&)>& done,
                  std::chrono::seconds limit = std::chrono::seconds(20)) {
    return done(events_) || wait_for([&](const XEvent&) { return done(events_); }, limit);
  }

 private:
  // Reads and records events until one satisfies `match`.
  bool wait_for(const std::function<bool(const XEvent&)>& match,
                std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        record(e);
        if (match(e)) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  void record(XEvent& e) {
    switch (e.type) {
      case MappingNotify: XRefreshKeyboardMapping(&e.xmapping); break;
      case KeyPress:
      case KeyRelease:
        if (e.type == KeyPress) work_on_a_key();
        events_.push_back({e.type == KeyPress ? XInputEvent::KeyDown : XInputEvent::KeyUp, e.xkey.keycode,
                           keysym_of(e.xkey.keycode, (e.xkey.state & ShiftMask) != 0), e.xkey.x_root, e.xkey.y_root,
                           e.xkey.time, e.xkey.state});
        if (e.type == KeyPress) show_typed(events_.back().keysym);
        break;
      case ButtonPress:
      case ButtonRelease:
        events_.push_back({e.type == ButtonPress ? XInputEvent::ButtonDown : XInputEvent::ButtonUp, e.xbutton.button,
                           0, e.xbutton.x_root, e.xbutton.y_root, e.xbutton.time, e.xbutton.state});
        break;
      case MotionNotify:
        events_.push_back({XInputEvent::Motion, 0, 0, e.xmotion.x_root, e.xmotion.y_root, e.xmotion.time, e.xmotion.state});
        break;
      default: break;
    }
  }

  void work_on_a_key() {
    ++presses_;
    auto busy = per_key_;
    if (stall_every_ > 0 && presses_ % stall_every_ == 0) busy += stall_;
    if (busy.count() > 0) std::this_thread::sleep_for(busy);
  }

  // Latin-1 keysyms are their characters.
  void show_typed(unsigned long keysym) {
    if (!((keysym >= 0x20 && keysym < 0x7F) || (keysym >= 0xA0 && keysym <= 0xFF))) return;
    typed_.push_back(static_cast<char>(keysym));
    XDrawString(d_, window_, gc_, kTextLeft, kTextBaseline, typed_.data(), static_cast<int>(typed_.size()));
    XFlush(d_);
  }

  // The key code's keysym as the server has it now, at the Shift level
  // when `shifted`. Xlib's own cached mapping (XLookupKeysym) can miss a
  // change made just before the key event reached us, and the injector maps
  // characters onto spare codes just then.
  unsigned long keysym_of(unsigned keycode, bool shifted) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d_, static_cast<KeyCode>(keycode), 1, &per);
    if (syms == nullptr) return NoSymbol;
    unsigned long sym = per > 0 ? syms[0] : NoSymbol;
    if (shifted && per > 1 && syms[1] != NoSymbol) sym = syms[1];
    XFree(syms);
    return sym;
  }

  Display* d_ = nullptr;
  Window window_ = 0;
  GC gc_ = nullptr;
  bool ready_ = false;
  std::vector<XInputEvent> events_;
  std::string typed_;
  std::chrono::milliseconds per_key_{0};
  int stall_every_ = 0;
  std::chrono::milliseconds stall_{0};
  int presses_ = 0;
};

}  // namespace corvane::platform::testing
