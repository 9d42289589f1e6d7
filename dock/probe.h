// Whether the dock could attach devices at all, without opening the dock:
// the same back-end choice as opening it, keeping nothing open.
#pragma once

#include <string>

#include "dock/error.h"

namespace corvane::dock {

struct BackendProbe {
  bool available = false;
  DockErrorKind kind = DockErrorKind::Io;  // when not available
  std::string detail;  // what will be used, or the failure
};

// Blocking: opens the driver's host controller and asks it for its layout.
BackendProbe probe_dock_backend();

}  // namespace corvane::dock
