// The monitors of the desktop, as the window system lists them (the Linux
// counterpart of EnumDisplayMonitors with GetMonitorInfo and the monitor's
// DPI).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::platform {

struct MonitorInfo {
  std::string name;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  // The monitor less panels and docks; the whole monitor when unknown.
  std::int32_t work_x = 0, work_y = 0;
  std::uint32_t work_width = 0, work_height = 0;
  double scale = 1.0;
};

// The active outputs of the X server named by DISPLAY (RandR), the primary
// first; empty without an X server.
std::vector<MonitorInfo> list_monitors();

}  // namespace corvane::platform
