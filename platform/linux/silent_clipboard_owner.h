// A program that copied and then stopped answering, for tests (test code
// only): a client of an X display that takes the CLIPBOARD selection and
// keeps the paste requests it receives without answering them, until the
// test lets it refuse the one it kept. Include it last: it brings Xlib's
// macros (None, Status, Bool ...).
#pragma once

#include <string>

#include <X11/Xlib.h>

namespace corvane::platform::testing {

class SilentClipboardOwner {
 public:
  explicit SilentClipboardOwner(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~SilentClipboardOwner() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  SilentClipboardOwner(const SilentClipboardOwner&) = delete;
  SilentClipboardOwner& operator=(const SilentClipboardOwner&) = delete;

  bool connected() const { return d_ != nullptr; }
  // Owns the selection once the server has it.
  void take() {
    const Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d_, XInternAtom(d_, "CLIPBOARD", False), w, CurrentTime);
    XSync(d_, False);
  }
  // Waits for the next paste request and keeps it, unanswered.
  void keep_next_request() {
    do {
      XNextEvent(d_, &kept_);
    } while (kept_.type != SelectionRequest);
  }
  // Answers the kept request at last, with a refusal.
  void refuse_kept() {
    XSelectionEvent refusal{};
    refusal.type = SelectionNotify;
    refusal.requestor = kept_.xselectionrequest.requestor;
    refusal.selection = kept_.xselectionrequest.selection;
    refusal.target = kept_.xselectionrequest.target;
    refusal.time = kept_.xselectionrequest.time;
    refusal.property = None;
    XSendEvent(d_, refusal.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&refusal));
    XFlush(d_);
  }

 private:
  Display* d_;
  XEvent kept_{};
};

}  // namespace corvane::platform::testing
