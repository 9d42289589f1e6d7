#include "platform/power.h"

namespace corvane::platform::power {

namespace detail {
PowerRequests& default_power_requests();  // platform/linux
}

PowerRequests& power_requests() { return replaceable(detail::default_power_requests); }

}  // namespace corvane::platform::power
