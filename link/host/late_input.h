// Late-input detection: the controller stamps each input message and ping
// with its own monotonic clock in microseconds; the host follows the one-way
// offset (its own elapsed time minus the stamp) and calls an observation
// late when it lies more than 2 s above the recent best. The best climbs by
// 1 µs per elapsed millisecond so that a path that slowly gets slower is
// followed; after more than 5 s of lateness the slower path becomes the new
// reference.
//
// One detector per session, used only by its streams task.
// Log target "corvane_link::host::clock".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.h"

namespace corvane::link::host {

inline constexpr std::int64_t kLateExcessMicros = 2'000'000;
inline constexpr auto kLateRunLimit = std::chrono::seconds(5);

class LateInputDetector {
 public:
  explicit LateInputDetector(Clock::time_point now) : epoch_(now) {}

  // True when a message stamped `t` that arrives at `now` is late. Never
  // fails: wrapping offsets and clocks stepping back are absorbed.
  bool observe(std::uint64_t t, Clock::time_point now);

  // For tests.
  std::int64_t baseline() const { return baseline_; }
  bool in_late_run() const { return late_since_.has_value(); }

 private:
  Clock::time_point epoch_;
  std::int64_t baseline_ = 0;
  std::optional<Clock::time_point> baseline_at_;
  std::optional<Clock::time_point> late_since_;
};

}  // namespace corvane::link::host
