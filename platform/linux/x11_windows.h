// The window system over a real X server: the top-level windows of the
// window manager's client list (_NET_CLIENT_LIST, else the root's children
// top first), their owners (_NET_WM_PID), titles (_NET_WM_NAME, else
// WM_NAME), frames, iconic state (WM_STATE) and the active window
// (_NET_ACTIVE_WINDOW, else the input focus); and window capture in the
// shape of Windows.Graphics.Capture: a worker thread with its own
// connection watches each captured window with XDamage, reads its pixels
// with XGetImage (from its own off-screen storage when the server has the
// Composite extension, so other windows covering it don't matter) into the
// frame pool's buffers and calls the FrameArrived handlers; a destroyed
// window closes its capture items.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/window_system.h"

namespace corvane::platform::wnd {

// Connects to `display_name` (":1"); fails when the server can't be reached
// or lacks the DAMAGE extension.
Result<std::unique_ptr<WindowSystem>> make_x11_window_system(const std::string& display_name);

}  // namespace corvane::platform::wnd
