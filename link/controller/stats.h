// A controller session's statistics record and its arithmetic: round-trip
// samples smoothed with their jitter, and once a second the frame rate, bit
// rate and smoothed stall share over the tick that ended.
//
// The record belongs to one session task: its receive side, statistics loop
// and report loop interleave on that task and never run at once, so it has
// no lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "link/controller/events.h"

namespace corvane::link::controller {

struct SessionStats {
  explicit SessionStats(Clock::time_point now) : last_heard(now) {}

  // A round trip of `sample_ms`: rtt 0.7 old + 0.3 new, jitter 0.75 old +
  // 0.25 |sample - previous sample| (from the second sample on).
  void round_trip_sample(float sample_ms);
  // The tick after `elapsed_s` seconds (at least 0.001 is used): the rates
  // and the stall share, then the per-tick counts start again.
  void tick(double elapsed_s);
  event::Stats event(bool direct) const;

  std::optional<float> rtt;
  std::optional<float> last_rtt;
  std::optional<float> jitter;
  Clock::time_point last_heard;
  std::array<std::uint32_t, 4> frames_by_stream{};  // this tick
  std::uint64_t bytes = 0;                          // media bytes this tick
  std::uint64_t frames_total = 0;
  float frame_rate = 0;
  float kbps = 0;
  std::uint32_t reported_frames = 0;   // in the video reports this tick
  std::uint32_t reported_stalled = 0;
  std::uint32_t receiver_acked = 0;    // frames skipped by the receivers this tick
  float stall_pct = 0;
  std::uint16_t width = 0;  // of stream 0's last frame
  std::uint16_t height = 0;
};

}  // namespace corvane::link::controller
