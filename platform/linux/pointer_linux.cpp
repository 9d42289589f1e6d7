// The pointer over a process's windows on X11: the window manager's client
// list (_NET_CLIENT_LIST), else the root's children, filtered by _NET_WM_PID
// and shown (viewable); XWarpPointer relative to the chosen window.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <mutex>
#include <optional>
#include <vector>

#include "platform/linux/x11_errors.h"
#include "platform/pointer.h"

namespace corvane::platform {
namespace {

class X11WindowPointer final : public WindowPointer {
 public:
  explicit X11WindowPointer(x11::DisplayPtr display)
      : display_(std::move(display)),
        root_(DefaultRootWindow(display_.get())),
        client_list_(XInternAtom(display_.get(), "_NET_CLIENT_LIST", False)),
        wm_pid_(XInternAtom(display_.get(), "_NET_WM_PID", False)) {}

  Result<void> warp(std::uint32_t pid, std::int32_t x, std::int32_t y) override {
    std::lock_guard lock(mutex_);
    Display* d = display_.get();
    const auto shown = shown_windows_of(pid);
    if (shown.empty()) return fail("can't move the pointer: no window of process {} is shown", pid);
    Window target = shown.size() == 1 ? shown.front() : window_under_pointer(shown);
    if (target == None) {
      return fail("can't move the pointer: process {} shows {} windows and the pointer is in none of them", pid,
                  shown.size());
    }
    if (!x11::checked(d, [&] { XWarpPointer(d, None, target, 0, 0, 0, 0, x, y); })) {
      return fail("can't move the pointer: the X server refused (error {})", x11::thread_error());
    }
    return {};
  }

 private:
  std::vector<Window> top_level_windows() {
    Display* d = display_.get();
    std::vector<Window> out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool listed = x11::checked(d, [&] {
      XGetWindowProperty(d, root_, client_list_, 0, 1 << 16, False, XA_WINDOW, &type, &format, &count, &after, &data);
    });
    if (listed && data != nullptr && type == XA_WINDOW && format == 32) {
      const auto* ids = reinterpret_cast<const unsigned long*>(data);
      out.assign(ids, ids + count);
    }
    if (data != nullptr) XFree(data);
    if (!out.empty()) return out;
    // Without a window manager the top-level windows are the root's children.
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (x11::checked(d, [&] { XQueryTree(d, root_, &root, &parent, &children, &n); }) && children != nullptr) {
      out.assign(children, children + n);
    }
    if (children != nullptr) XFree(children);
    return out;
  }

  std::optional<std::uint32_t> pid_of(Window w) {
    Display* d = display_.get();
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool ok = x11::checked(
        d, [&] { XGetWindowProperty(d, w, wm_pid_, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data); });
    std::optional<std::uint32_t> pid;
    if (ok && data != nullptr && type == XA_CARDINAL && format == 32 && count == 1) {
      pid = static_cast<std::uint32_t>(*reinterpret_cast<const unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    return pid;
  }

  std::vector<Window> shown_windows_of(std::uint32_t pid) {
    Display* d = display_.get();
    std::vector<Window> out;
    for (Window w : top_level_windows()) {
      if (pid_of(w) != pid) continue;
      XWindowAttributes attrs{};
      if (x11::checked(d, [&] { XGetWindowAttributes(d, w, &attrs); }) && attrs.map_state == IsViewable) {
        out.push_back(w);
      }
    }
    return out;
  }

  // The window among `windows` that holds the pointer, or None: the root's
  // child under the pointer is the window itself, or its frame when a window
  // manager reparented it.
  Window window_under_pointer(const std::vector<Window>& windows) {
    Display* d = display_.get();
    Window root = 0, under = None;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (!x11::checked(d, [&] { XQueryPointer(d, root_, &root, &under, &root_x, &root_y, &x, &y, &mask); }) ||
        under == None) {
      return None;
    }
    for (Window w : windows) {
      for (Window at = w; at != None && at != root_;) {
        if (at == under) return w;
        Window r = 0, parent = None;
        Window* children = nullptr;
        unsigned int n = 0;
        const bool ok = x11::checked(d, [&] { XQueryTree(d, at, &r, &parent, &children, &n); });
        if (children != nullptr) XFree(children);
        at = ok ? parent : None;
      }
    }
    return None;
  }

  std::mutex mutex_;
  const x11::DisplayPtr display_;
  const Window root_;
  const Atom client_list_;
  const Atom wm_pid_;
};

}  // namespace

Result<std::unique_ptr<WindowPointer>> connect_window_pointer(const std::string& display_name) {
  x11::init_threads_and_errors();
  x11::DisplayPtr display(XOpenDisplay(display_name.c_str()));
  if (!display) return fail("can't open the X display {}", display_name.empty() ? "(none)" : display_name);
  return std::unique_ptr<WindowPointer>(std::make_unique<X11WindowPointer>(std::move(display)));
}

}  // namespace corvane::platform
