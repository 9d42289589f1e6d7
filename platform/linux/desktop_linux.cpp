// One desktop, "Default", that every thread is on; its lock screen is
// logind's on the system bus.
#include "platform/linux/logind.h"

namespace corvane::platform::desk::detail {

Desktops& default_desktops() {
  static auto* desktops = logind::make_desktops(logind::Logind()).release();
  return *desktops;
}

}  // namespace corvane::platform::desk::detail
