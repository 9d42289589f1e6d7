// The graphics world over a real X server: one adapter whose outputs are the
// server's screens, desktop duplication by MIT-SHM (XGetImage when shared
// memory can't be attached), XDamage telling when the picture changed, and
// XFixes giving the pointer's image. Textures live in memory as on every
// back end. A screen that RandR resizes is followed: the output list gives
// its new size, and a duplication made at the old size is lost (access
// lost, as a mode change loses it on Windows), so that the capture opens a
// new one.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/graphics.h"

namespace corvane::platform::gfx {

// Connects to `display_name` (":1"); fails when the server can't be reached
// or lacks the DAMAGE or XFIXES extension.
Result<std::unique_ptr<GraphicsSystem>> make_x11_graphics(const std::string& display_name);

}  // namespace corvane::platform::gfx
