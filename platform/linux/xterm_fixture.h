// A real terminal on an X display for tests (test code only): xterm over the
// whole screen, whose shell takes every byte typed into it as it comes (raw,
// no echo) and writes it to a file the test reads, so what a test types
// arrives as a terminal's own key handling makes it. The X display has no
// window manager: the focus follows the pointer, which is over the window
// unless a test moves it. Tests skip when xterm isn't installed.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/linux/quiet_child.h"
#include "tests/support/eventually.h"

// Xlib last: its macros would break other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace corvane::platform::testing {

class XTerm {
 public:
  static constexpr const char* kBinary = "/usr/bin/xterm";

  static bool installed() { return ::access(kBinary, X_OK) == 0; }

  // Starts the terminal on `display`, writing into `folder`/typed; ready()
  // once its window shows and its shell reads.
  XTerm(const std::string& display, const std::filesystem::path& folder) : out_(folder / "typed") {
    const auto ready_file = folder / "ready";
    const std::string shell = "stty raw -echo; : > '" + ready_file.string() + "'; exec cat > '" + out_.string() + "'";
    pid_ = start_quiet_child({kBinary, "-display", display, "-geometry", "300x100+0+0", "-e", "/bin/sh", "-c", shell});
    if (pid_ <= 0) return;
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return;
    ready_ = corvane::testing::eventually([&] { return shows_a_terminal(d) && std::filesystem::exists(ready_file); },
                                          std::chrono::seconds(30));
    // The keyboard goes where the pointer is, so the terminal takes it over
    // any other window a test has on the screen.
    XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
  }
  ~XTerm() { stop_quiet_child(pid_); }
  XTerm(const XTerm&) = delete;
  XTerm& operator=(const XTerm&) = delete;

  bool ready() const { return ready_; }
  // The bytes typed so far (UTF-8; Enter is "\r").
  std::string typed() const {
    std::ifstream in(out_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  // Whether a window of class XTerm is mapped on the screen.
  static bool shows_a_terminal(Display* d) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n) == 0) return false;
    bool shown = false;
    for (unsigned i = 0; i < n && !shown; ++i) {
      XClassHint hint{};
      if (XGetClassHint(d, children[i], &hint) == 0) continue;
      XWindowAttributes attributes{};
      shown = hint.res_class != nullptr && std::string(hint.res_class) == "XTerm" &&
              XGetWindowAttributes(d, children[i], &attributes) != 0 && attributes.map_state == IsViewable;
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    if (children != nullptr) XFree(children);
    return shown;
  }

  std::filesystem::path out_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace corvane::platform::testing
