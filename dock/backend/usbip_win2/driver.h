// The usbip-win2 driver path of the back end: opening the virtual host
// controller through the VhciDriver layer, learning its request layout, and
// attaching, detaching and listing through its control codes.
#pragma once

#include <memory>
#include <string>

#include "dock/backend/usbip_win2/imp.h"

namespace corvane::dock::backend {

struct DriverMechanism {
  std::unique_ptr<AttachMechanism> mechanism;
  std::string detail;  // "usbip-win2 ({} request layout)"
};

// BackendUnavailable when the driver is missing, DriverIncompatible when it
// speaks no known layout.
DockResult<DriverMechanism> open_driver_mechanism(const std::shared_ptr<UsbipServer>& server);

}  // namespace corvane::dock::backend
