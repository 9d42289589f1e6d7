#include "link/host/late_input.h"

#include <algorithm>

#include "base/log.h"

namespace corvane::link::host {

namespace {

constexpr std::string_view kClockLogTarget = "corvane_link::host::clock";

// Whole microseconds from `from` to `to`; zero when `to` lies before `from`.
std::uint64_t micros_between(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

}  // namespace

bool LateInputDetector::observe(std::uint64_t t, Clock::time_point now) {
  const auto offset = static_cast<std::int64_t>(micros_between(epoch_, now) - t);
  std::int64_t floor = offset;
  if (baseline_at_) {
    const auto rise = static_cast<std::int64_t>(micros_between(*baseline_at_, now) / 1000);
    floor = std::min(offset, baseline_ + rise);
  }
  const std::int64_t excess = offset - floor;
  if (excess <= kLateExcessMicros) {
    late_since_.reset();
    baseline_ = floor;
    baseline_at_ = now;
    return false;
  }
  const Clock::time_point since = late_since_.value_or(now);
  if (now - since > kLateRunLimit) {
    log::get(kClockLogTarget)->warn(
        "input has been arriving late for 5s, the network path got slower: resynchronizing");
    late_since_.reset();
    baseline_ = offset;
    baseline_at_ = now;
    return false;
  }
  late_since_ = since;
  baseline_ = floor;
  baseline_at_ = now;
  return true;
}

}  // namespace corvane::link::host
