/*
 * Picks the wait before the next connection attempt and advances the stored delay.
 */
#include "link/relay/backoff.h"

#include <algorithm>

namespace corvane::link::relay {

Clock::duration ReconnectBackoff::after_failure(const Problem& problem, Clock::duration lasted) {
  if (problem.kind == ProblemKind::incompatible) return kIncompatibleWait;
  if (lasted > kLongConnection) delay_ = kFirstDelay;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay_).count();
  std::uniform_int_distribution<std::int64_t> jitter(0, ms / 4);
  const Clock::duration wait = delay_ + std::chrono::milliseconds(jitter(random_));
  // Doubled after the wait is drawn, so the first failure waits 500 to 625 ms; the cap excludes
  // jitter, allowing 12.5 s.
  delay_ = std::min<Clock::duration>(2 * delay_, kMaxDelay);
  return wait;
}

}  // namespace corvane::link::relay
