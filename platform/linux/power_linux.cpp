// Power requests as logind inhibitor locks on the system bus.
#include "platform/linux/logind.h"

namespace corvane::platform::power::detail {

PowerRequests& default_power_requests() {
  static auto* requests = logind::make_power_requests(logind::Logind()).release();
  return *requests;
}

}  // namespace corvane::platform::power::detail
