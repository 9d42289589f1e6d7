/*
 * Smooths round-trip samples as they come and, at each tick, turns the counts gathered since the
 * last one into the rates that event() copies out.
 */
#include "link/controller/stats.h"

#include <algorithm>
#include <cmath>

namespace corvane::link::controller {

void SessionStats::round_trip_sample(float sample_ms) {
  // Must run before last_rtt is replaced: samples 10, 20, 16 give jitter 10, then 8.5.
  if (last_rtt) {
    const float d = std::fabs(sample_ms - *last_rtt);
    jitter = jitter ? *jitter * 0.75f + d * 0.25f : d;
  }
  last_rtt = sample_ms;
  rtt = rtt ? *rtt * 0.7f + sample_ms * 0.3f : sample_ms;
}

void SessionStats::tick(double elapsed_s) {
  const double elapsed = std::max(elapsed_s, 0.001);
  // The busiest stream's rate, not the sum.
  frame_rate = static_cast<float>(*std::max_element(frames_by_stream.begin(), frames_by_stream.end()) / elapsed);
  kbps = static_cast<float>(static_cast<double>(bytes) * 8 / 1000 / elapsed);
  const std::uint64_t late = std::uint64_t{reported_stalled} + receiver_acked;
  // Keeps the sample at 100 or less: 4 reported and 10 late give 10 of 10.
  const std::uint64_t total = std::max<std::uint64_t>(reported_frames, late);
  const float sample = total > 0 ? static_cast<float>(100.0 * static_cast<double>(late) / static_cast<double>(total))
                                 : 0.0f;
  stall_pct = 0.5f * stall_pct + 0.5f * sample;
  // Halving alone would linger near zero.
  if (stall_pct < 0.05f) stall_pct = 0;
  frames_by_stream = {};
  bytes = 0;
  reported_frames = 0;
  reported_stalled = 0;
  receiver_acked = 0;
}

event::Stats SessionStats::event(bool direct) const {
  return event::Stats{frame_rate, kbps, rtt, jitter, stall_pct, width, height, frames_total, direct};
}

}  // namespace corvane::link::controller
