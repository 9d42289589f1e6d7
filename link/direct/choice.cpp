/*
 * Keeps a sliding window of round-trip times for each path and decides from their minima and
 * freshness which path carries the media. add_sample() feeds the windows, and evaluate() applies
 * the rules of the path in use. better_since_ times how long the other path has qualified without
 * a break, while hold_until_ bars the direct path after a loss.
 */
#include "link/direct/choice.h"

#include <algorithm>

namespace corvane::link::direct {

void PathStats::add(double rtt_ms, Instant now) {
  samples.push_back(rtt_ms);
  if (samples.size() > kSampleWindow) samples.pop_front();
  last = now;
}

std::optional<double> PathStats::minimum() const {
  if (samples.size() < kMinSamples) return std::nullopt;
  return *std::min_element(samples.begin(), samples.end());
}

bool path_is_fresh(const PathStats& stats, Instant now) {
  if (!stats.last) return false;
  // A sample stamped later than `now` counts as just heard. With under 3 samples the minimum is
  // taken as 0, so the 1 s floor decides; a 400 ms minimum gives 1.6 s.
  const auto elapsed = std::max(now - *stats.last, Instant::duration::zero());
  const double min_s = stats.minimum().value_or(0.0) / 1000.0;
  const auto threshold = std::max<Instant::duration>(
      std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(4.0 * min_s)),
      kFreshnessFloor);
  return elapsed < threshold;
}

double probe_rtt_ms(std::uint64_t now_us, std::uint64_t t) {
  // Compared first because the unsigned difference would wrap.
  return t > now_us ? 0.0 : static_cast<double>(now_us - t) / 1000.0;
}

void MediaPathChoice::add_sample(PathKind path, double rtt_ms, Instant now) {
  (path == PathKind::Relay ? relay_ : direct_).add(rtt_ms, now);
}

PathSwitch MediaPathChoice::stalled(Instant now) {
  // The samples stay, so a single new echo can make the path fresh again.
  direct_.last.reset();
  on_direct_ = false;
  better_since_.reset();
  hold_until_ = now + kLostPathHold;
  return {PathKind::Relay, true};
}

std::optional<PathSwitch> MediaPathChoice::evaluate(Instant now) {
  return on_direct_ ? evaluate_on_direct(now) : evaluate_on_relay(now);
}

std::optional<PathSwitch> MediaPathChoice::evaluate_on_direct(Instant now) {
  if (!path_is_fresh(direct_, now)) {
    on_direct_ = false;
    better_since_.reset();
    hold_until_ = now + kLostPathHold;
    return PathSwitch{PathKind::Relay, true};
  }
  const auto dmin = direct_.minimum();
  const auto rmin = relay_.minimum();
  if (!dmin || !rmin || !path_is_fresh(relay_, now)) {
    better_since_.reset();
    return std::nullopt;
  }
  // With the relay at 20 ms the direct path must exceed 25 ms, with 100 ms it must exceed 110 ms.
  if (*dmin > *rmin + std::max(0.1 * *rmin, 5.0)) {
    if (!better_since_) better_since_ = now;
    if (now - *better_since_ < kSwitchToRelayHold) return std::nullopt;
    on_direct_ = false;
    better_since_.reset();
    return PathSwitch{PathKind::Relay, false};
  }
  better_since_.reset();
  return std::nullopt;
}

std::optional<PathSwitch> MediaPathChoice::evaluate_on_relay(Instant now) {
  const bool ready = !hold_until_ || now >= *hold_until_;
  const auto dmin = direct_.minimum();
  if (!dmin || !path_is_fresh(direct_, now) || !ready) {
    better_since_.reset();
    return std::nullopt;
  }
  // A relay without enough samples, or a silent one, never keeps media
  // from the direct path.
  const auto rmin = relay_.minimum();
  if (rmin && path_is_fresh(relay_, now) && *rmin + kDirectMarginMs < *dmin) {
    better_since_.reset();
    return std::nullopt;
  }
  if (!better_since_) better_since_ = now;
  // The very first move skips this wait, even after a stall; later ones need 2 s.
  if (switched_before_ && now - *better_since_ < kSwitchToDirectHold) return std::nullopt;
  switched_before_ = true;
  on_direct_ = true;
  better_since_.reset();
  return PathSwitch{PathKind::Direct, false};
}

}  // namespace corvane::link::direct
