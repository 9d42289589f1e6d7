// The host media clock: whole microseconds from one process-wide epoch, fixed
// at its first use as that moment minus 60 s (the moment itself while the
// monotonic clock reads less than 60 s). The capture times of video and sound
// packets are read on it. The host start fixes the epoch, so it stands before
// any session runs. Safe from any thread.
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace corvane::host {

// The epoch, fixed by the first call.
Clock::time_point media_clock_epoch();
// Microseconds from the epoch to `t`; 0 before the epoch.
std::uint64_t media_time_micros(Clock::time_point t);

}  // namespace corvane::host
