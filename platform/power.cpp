#include "platform/power.h"

#include <atomic>

namespace corvane::platform::power {

namespace detail {
PowerRequests& default_power_requests();  // platform/linux
}

namespace {
std::atomic<PowerRequests*> g_replacement{nullptr};
}

PowerRequests& power_requests() {
  if (auto* r = g_replacement.load()) return *r;
  return detail::default_power_requests();
}

namespace testing {
ScopedPowerRequests::ScopedPowerRequests(PowerRequests& replacement) { g_replacement.store(&replacement); }
ScopedPowerRequests::~ScopedPowerRequests() { g_replacement.store(nullptr); }
}  // namespace testing

}  // namespace corvane::platform::power
