// The choice of the path that carries a session's media while it has both
// its relay connection and a direct connection. The host measures both
// paths' round-trip times with probes the controller echoes and moves the
// media to the direct path when it is alive and about as fast as the relay,
// and back when it falls silent, when the media writer reports a stall, or
// when the relay has been clearly faster for 3 s.
//
// Pure logic on instants handed in; owned by one task, no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "base/clock.h"
#include "link/paths.h"

namespace corvane::link::direct {

using Instant = Clock::time_point;

inline constexpr auto kProbeInterval = std::chrono::milliseconds(250);
inline constexpr std::size_t kSampleWindow = 40;
inline constexpr std::size_t kMinSamples = 3;
inline constexpr auto kFreshnessFloor = std::chrono::seconds(1);
inline constexpr double kDirectMarginMs = 2.0;
inline constexpr auto kSwitchToDirectHold = std::chrono::seconds(2);
inline constexpr auto kSwitchToRelayHold = std::chrono::seconds(3);
inline constexpr auto kLostPathHold = std::chrono::seconds(5);

// Round-trip times of one path in milliseconds, the last 40, oldest first.
struct PathStats {
  std::deque<double> samples;
  std::optional<Instant> last;

  void add(double rtt_ms, Instant now);
  // The smallest sample once there are at least 3.
  std::optional<double> minimum() const;
};

// Whether the path has been heard from recently: within 4 × its minimum
// round-trip time, and at least within 1 s.
bool path_is_fresh(const PathStats& stats, Instant now);

// The round trip of a probe sent at `t` and echoed back at `now` (both
// microseconds since the same origin); 0 for a `t` in the future.
double probe_rtt_ms(std::uint64_t now_us, std::uint64_t t);

struct PathSwitch {
  PathKind to = PathKind::Relay;
  bool lost = false;
  friend bool operator==(const PathSwitch&, const PathSwitch&) = default;
};

class MediaPathChoice {
 public:
  void add_sample(PathKind path, double rtt_ms, Instant now);
  // The media writer gave up the direct path: media on the relay, the
  // direct path stale until its next sample and barred for 5 s. Always
  // announced (lost), whether or not media was on the direct path.
  PathSwitch stalled(Instant now);
  // After each probe tick: the switch to make, if any.
  std::optional<PathSwitch> evaluate(Instant now);

  bool on_direct() const { return on_direct_; }
  const PathStats& relay() const { return relay_; }
  const PathStats& direct() const { return direct_; }

 private:
  std::optional<PathSwitch> evaluate_on_direct(Instant now);
  std::optional<PathSwitch> evaluate_on_relay(Instant now);

  PathStats relay_;
  PathStats direct_;
  bool on_direct_ = false;
  bool switched_before_ = false;
  std::optional<Instant> better_since_;
  std::optional<Instant> hold_until_;
};

}  // namespace corvane::link::direct
