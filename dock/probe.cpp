#include "dock/probe.h"

#include "dock/backend/usbip_exe.h"
#include "dock/backend/usbip_win2/driver.h"

namespace corvane::dock {

BackendProbe probe_dock_backend() {
  auto driver = backend::open_driver_mechanism(nullptr);
  if (driver) return BackendProbe{true, DockErrorKind::Io, driver->detail};
  if (driver.error().kind == DockErrorKind::DriverIncompatible) {
    if (auto tool = backend::locate_usbip_exe()) {
      return BackendProbe{true, DockErrorKind::Io, fmt::format("usbip-win2 through {}", tool->string())};
    }
    return BackendProbe{false, DockErrorKind::DriverIncompatible,
                        fmt::format("{}, and usbip.exe was not found", driver.error().display())};
  }
  return BackendProbe{false, driver.error().kind, driver.error().display()};
}

}  // namespace corvane::dock
