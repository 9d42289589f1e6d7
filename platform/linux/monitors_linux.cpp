// Monitors from RandR 1.5's monitor list of the X server.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>

#include "platform/monitors.h"

namespace corvane::platform {

std::vector<MonitorInfo> list_monitors() {
  std::vector<MonitorInfo> out;
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return out;
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return out;
  int event_base = 0, error_base = 0;
  if (XRRQueryExtension(display, &event_base, &error_base)) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    for (int i = 0; i < count; ++i) {
      const auto& m = monitors[i];
      MonitorInfo info;
      if (char* atom = XGetAtomName(display, m.name); atom != nullptr) {
        info.name = atom;
        XFree(atom);
      }
      info.x = info.work_x = m.x;
      info.y = info.work_y = m.y;
      info.width = info.work_width = static_cast<std::uint32_t>(m.width);
      info.height = info.work_height = static_cast<std::uint32_t>(m.height);
      // 96 dots per inch is scale 1; the X server reports millimetres.
      if (m.mwidth > 0) {
        const double dpi = m.width * 25.4 / m.mwidth;
        info.scale = dpi >= 144 ? 2.0 : dpi >= 120 ? 1.25 : 1.0;
      }
      if (m.primary) {
        out.insert(out.begin(), std::move(info));
      } else {
        out.push_back(std::move(info));
      }
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
  }
  XCloseDisplay(display);
  return out;
}

}  // namespace corvane::platform
