// The mouse pointer over a program's own windows, in the shape of what a
// window shell does on Windows for "set the pointer in client coordinates":
// ClientToScreen of the window's client-area point, then SetCursorPos.
// A web-view window is found through the process that shows it (the
// browser's): on X11 the top-level windows whose _NET_WM_PID names it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace corvane::platform {

class WindowPointer {
 public:
  virtual ~WindowPointer() = default;
  // Moves the pointer to (x, y), physical pixels from the top-left corner of
  // the client area of the window that process `pid` shows: its only shown
  // window, or, when it shows several, the one the pointer is in. Fails when
  // no such window is shown or the pointer can't be moved. Thread-safe.
  virtual Result<void> warp(std::uint32_t pid, std::int32_t x, std::int32_t y) = 0;
};

// The pointer of the X display `display_name` (":0"); fails when the
// display can't be opened.
Result<std::unique_ptr<WindowPointer>> connect_window_pointer(const std::string& display_name);

}  // namespace corvane::platform
