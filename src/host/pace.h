// Frame pacing of one encoding pipeline: how long a round waits for the
// capture, when a picture may be taken, whether a still picture is encoded
// again to sharpen it (refinement repeats), and the byte budget with which a
// frame asks the stream's flow for admission (the admission wait itself is
// VideoFlow::wait_for_room).
//
// A FramePacing belongs to its pipeline's thread and is never shared. It
// only computes: the pipeline sleeps and waits on its own clock, so tests
// drive every rule here with plain instants.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.h"

namespace corvane::host {

// The longest wait on the capture in one round.
inline constexpr auto kCaptureWaitLimit = std::chrono::milliseconds(40);
// A still picture is first encoded again this long after it was taken ...
inline constexpr auto kRefineDelay = std::chrono::milliseconds(200);
// ... and then once a round, at most this many times ...
inline constexpr std::uint8_t kRefineRepeats = 8;
// ... until a repeat encodes to fewer bytes than this.
inline constexpr std::size_t kSmallRepeatBytes = 512;
// What the media header adds to an encoded frame in the flow's accounting.
inline constexpr std::uint64_t kVideoHeaderBytes = 24;

// The byte budget of a frame before it is encoded: a frame's share of the
// target rate, kbps × 125 / fps (fps 0 or 1 counted as 1).
std::uint64_t frame_budget_bytes(std::uint32_t kbps, std::uint8_t fps);
// The budget of an encoded frame of `encoded` bytes.
constexpr std::uint64_t encoded_frame_budget(std::size_t encoded) { return encoded + kVideoHeaderBytes; }

class FramePacing {
 public:
  // `started`: the instant the pipeline started, the first refinement deadline.
  FramePacing(std::uint8_t fps, Clock::time_point started);

  // At start and after every settings change; the deadline keeps running.
  void set_interval(std::uint8_t fps);
  std::chrono::nanoseconds interval() const { return interval_; }

  // The longest wait on the capture in this round, in whole milliseconds
  // (rounded up): while repeats are left, the time to the refinement
  // deadline within 1..40 ms; else 40 ms.
  std::chrono::milliseconds wait_limit(Clock::time_point now) const;

  // Whether a round without a new picture encodes the last one again.
  // `keyframe_wanted` is only looked at here, not taken. The caller checks
  // that there is a last picture.
  bool should_repeat(bool keyframe_wanted, bool recovery_pending, Clock::time_point now) const;

  // The earliest instant a picture may be taken: a quarter interval before
  // the deadline. None before the first picture, or when that instant would
  // lie before the clock's origin.
  std::optional<Clock::time_point> take_not_before() const;

  // After a picture was taken at frame time `t` (a new picture's capture
  // instant, a repeat's take instant): the schedule keeps its cadence,
  // gaining a 64th of an interval per frame, and restarts from `t` when the
  // picture came late.
  void advance_deadline(Clock::time_point t);

  // After a frame's keyframe decision: a new picture or a keyframe restarts
  // the refinement from `taken`; a plain repeat uses one up.
  void refine(bool restart, Clock::time_point taken);
  // After an encoded repeat: one that came out small (and wasn't asked to
  // be a keyframe) ends the refinement.
  void after_repeat(std::size_t encoded_bytes, bool asked_keyframe);
  // A capture switch: no more repeats of the old capture's picture.
  void stop_refinement() { repeats_left_ = 0; }

  std::optional<Clock::time_point> deadline() const { return deadline_; }
  Clock::time_point refine_deadline() const { return refine_deadline_; }
  std::uint8_t repeats_left() const { return repeats_left_; }

 private:
  std::chrono::nanoseconds interval_;
  std::optional<Clock::time_point> deadline_;
  Clock::time_point refine_deadline_;
  std::uint8_t repeats_left_ = 0;
};

}  // namespace corvane::host
