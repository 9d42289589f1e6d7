#include "src/host/media_clock.h"

#include <chrono>

namespace corvane::host {

namespace {
// Media times never start at 0, so a time near it means "before the host ran".
constexpr auto kEpochLead = std::chrono::seconds(60);
}  // namespace

Clock::time_point media_clock_epoch() {
  static const Clock::time_point epoch = [] {
    const auto now = Clock::system().now();
    return now.time_since_epoch() < kEpochLead ? now : now - kEpochLead;
  }();
  return epoch;
}

std::uint64_t media_time_micros(Clock::time_point t) {
  const auto since = t - media_clock_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

}  // namespace corvane::host
