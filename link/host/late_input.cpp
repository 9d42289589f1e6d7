#include "link/host/late_input.h"

#include <algorithm>
#include <limits>

#include "base/log.h"

namespace corvane::link::host {

namespace {

constexpr std::string_view kClockLogTarget = "corvane_link::host::clock";

// Whole microseconds from `from` to `to`; zero when `to` lies before `from`.
std::uint64_t micros_between(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

// `base` + `rise`, held at the largest offset instead of wrapping: a stamp
// the controller chose can put the baseline anywhere in the i64 range.
std::int64_t rising(std::int64_t base, std::int64_t rise) {
  return base > std::numeric_limits<std::int64_t>::max() - rise ? std::numeric_limits<std::int64_t>::max()
                                                                  : base + rise;
}

}  // namespace

bool LateInputDetector::observe(std::uint64_t t, Clock::time_point now) {
  // Wrapping, as the controller's clock and ours share no origin.
  const auto offset = static_cast<std::int64_t>(micros_between(epoch_, now) - t);
  std::int64_t floor = offset;
  if (baseline_at_) {
    const auto rise = static_cast<std::int64_t>(micros_between(*baseline_at_, now) / 1000);
    floor = std::min(offset, rising(baseline_, rise));
  }
  // floor <= offset, so their distance fits in a u64 even across the range.
  const std::uint64_t excess = static_cast<std::uint64_t>(offset) - static_cast<std::uint64_t>(floor);
  if (excess <= static_cast<std::uint64_t>(kLateExcessMicros)) {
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
