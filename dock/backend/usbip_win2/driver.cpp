#include "dock/backend/usbip_win2/driver.h"

namespace corvane::dock::backend {

DockResult<DriverMechanism> open_driver_mechanism(const std::shared_ptr<UsbipServer>&) {
  return dock_fail(DockErrorKind::BackendUnavailable,
                   "usbip-win2 is not installed (its virtual host controller was not found); install it from "
                   "https://github.com/vadimgrn/usbip-win2/releases");
}

}  // namespace corvane::dock::backend
