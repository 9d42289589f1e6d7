// The wait between two attempts to reach the relay, the same for the host's
// runner and each controller's relay link: 0.5 s doubling after every attempt
// up to 10 s, each wait plus a uniformly drawn 0 to 25 % of it in whole
// milliseconds; an attempt that lasted more than 20 s (counted from its
// start, connecting included) starts over from 0.5 s; a version refusal waits
// exactly 60 s without touching the delay. Used by one task at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

#include "base/clock.h"
#include "link/problem.h"

namespace corvane::link::relay {

inline constexpr auto kFirstDelay = std::chrono::milliseconds(500);
inline constexpr auto kMaxDelay = std::chrono::seconds(10);
inline constexpr auto kLongConnection = std::chrono::seconds(20);
inline constexpr auto kIncompatibleWait = std::chrono::seconds(60);

class ReconnectBackoff {
 public:
  explicit ReconnectBackoff(std::uint64_t seed) : random_(seed) {}
  // The wait after an attempt that ended with `problem` and lasted `lasted`.
  Clock::duration after_failure(const Problem& problem, Clock::duration lasted);
  void reset() { delay_ = kFirstDelay; }
  // The next ordinary wait before its random part.
  Clock::duration delay() const { return delay_; }

 private:
  Clock::duration delay_ = kFirstDelay;
  std::mt19937_64 random_;
};

}  // namespace corvane::link::relay
