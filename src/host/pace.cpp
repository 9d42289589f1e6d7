/*
 * Turns a frame rate and the instants passed in into waits, deadlines and repeat decisions. Two
 * schedules run side by side without touching each other: advance_deadline() moves the one
 * take_not_before() reads, while refine() arms the deadline and counter that wait_limit() and
 * should_repeat() consult.
 */
#include "src/host/pace.h"

#include <algorithm>

#include "src/host/capture/capture.h"

namespace corvane::host {

std::uint64_t frame_budget_bytes(std::uint32_t kbps, std::uint8_t fps) {
  // Widened to 64 bits first, as the product passes 32 bits above about 34 million kbps.
  return std::uint64_t{kbps} * 125 / std::max<std::uint8_t>(fps, 1);
}

FramePacing::FramePacing(std::uint8_t fps, Clock::time_point started)
    : interval_(capture::frame_interval(fps)), refine_deadline_(started) {}

void FramePacing::set_interval(std::uint8_t fps) { interval_ = capture::frame_interval(fps); }

std::chrono::milliseconds FramePacing::wait_limit(Clock::time_point now) const {
  using std::chrono::milliseconds;
  if (repeats_left_ == 0) return kCaptureWaitLimit;
  const auto left = refine_deadline_ - now;
  // Rounded down, the wait could end just short of the deadline and the round would skip its
  // repeat.
  return std::clamp(std::chrono::ceil<milliseconds>(left), milliseconds(1), milliseconds(kCaptureWaitLimit));
}

bool FramePacing::should_repeat(bool keyframe_wanted, bool recovery_pending, Clock::time_point now) const {
  if (repeats_left_ > 0) return keyframe_wanted || now >= refine_deadline_ || recovery_pending;
  return keyframe_wanted || recovery_pending;
}

std::optional<Clock::time_point> FramePacing::take_not_before() const {
  if (!deadline_) return std::nullopt;
  const auto quarter = interval_ / 4;
  // Compared before subtracting, so no instant before the origin is ever formed.
  if (deadline_->time_since_epoch() < quarter) return std::nullopt;
  return *deadline_ - quarter;
}

void FramePacing::advance_deadline(Clock::time_point t) {
  deadline_ = capture::next_capture_deadline(deadline_, t, interval_);
}

void FramePacing::refine(bool restart, Clock::time_point taken) {
  if (restart) {
    refine_deadline_ = taken + kRefineDelay;
    repeats_left_ = kRefineRepeats;
  } else if (repeats_left_ > 0) {
    --repeats_left_;
  }
}

void FramePacing::after_repeat(std::size_t encoded_bytes, bool asked_keyframe) {
  if (encoded_bytes < kSmallRepeatBytes && !asked_keyframe) repeats_left_ = 0;
}

}  // namespace corvane::host
