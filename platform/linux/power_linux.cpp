// Linux has no power requests of the Windows kind: the process keeps its
// requests in a record that answers the calls as Windows would.
#include "platform/power.h"
#include "platform/sim/power_sim.h"

namespace corvane::platform::power::detail {

PowerRequests& default_power_requests() {
  static auto* requests = new sim::SimPowerRequests();
  return *requests;
}

}  // namespace corvane::platform::power::detail
