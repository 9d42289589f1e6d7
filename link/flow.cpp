/*
 * Paces outgoing video frames against the receiver's acknowledgements, estimates a bitrate from
 * their delay, and chooses how to recover after loss. The sending side passes through
 * wait_for_room, plan_frame and record_sent_frame, while on_ack, on_lost and on_report feed the
 * receiver's answers into the same state. One mutex guards that state; room, window_bytes,
 * floor_kbps, commit, empty_in_flight and drop_in_flight_after take no lock and need the caller to
 * hold it. Changes that can open the window notify changed_, so a blocked sender looks again.
 */
#include "link/flow.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"

namespace corvane::link {

namespace {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr auto kMinWindowSpan = std::chrono::seconds(10);
constexpr auto kRoomSlice = milliseconds(50);
constexpr auto kMarkInterval = milliseconds(250);
constexpr auto kAckOverdue = std::chrono::seconds(20);
constexpr auto kDebounceMin = milliseconds(50);
constexpr auto kDebounceMax = std::chrono::seconds(5);
// Two reports less than this far apart are counted together, so short ones can still reach the 20
// frames on_report needs.
constexpr auto kReportPairing = std::chrono::seconds(1);
constexpr auto kLossBackoffGap = std::chrono::seconds(1);
constexpr auto kRecentLoss = std::chrono::seconds(3);
constexpr std::uint64_t kDelaySpanUs = 1'000'000;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return duration<double, std::milli>(to - from).count();
}
double seconds_since(Clock::time_point from, Clock::time_point now) {
  return duration<double>(now - from).count();
}
// Arrival times come from the receiver and may step back; the difference is then 0 instead of a
// huge wrapped number.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// Keeps values strictly rising from front to back, so the front is the minimum. Pushing 5, 7, 6
// leaves 5, 6: the 7 can't be the minimum again once a newer, smaller value exists. Samples expire
// only on a push, and the newest one stays.
void MinWindow::push(double value, Clock::time_point at) {
  while (!samples_.empty() && !(samples_.back().value < value)) samples_.pop_back();
  samples_.push_back({value, at});
  while (samples_.size() > 1 && at - samples_.front().at > kMinWindowSpan) samples_.pop_front();
}

std::optional<double> MinWindow::min() const {
  if (samples_.empty()) return std::nullopt;
  return samples_.front().value;
}

VideoFlow::VideoFlow(Clock& clock) : clock_(clock), start_(clock.now()) {}

// Continues an existing numbering: the next frame is last_seq + 1, and nothing up to last_seq
// counts as unacknowledged.
VideoFlow::VideoFlow(Clock& clock, std::uint32_t last_seq) : VideoFlow(clock) {
  last_seq_ = last_seq;
  acked_seq_ = last_seq;
}

// The lowest rate a backoff may reach: 6000 gives 1000, 1200 gives 300, and 200 stays 200 because
// the floor can't exceed the configured rate.
std::uint32_t VideoFlow::floor_kbps() const {
  return std::min(std::max(configured_kbps_ / 6, 300u), configured_kbps_);
}

// Milliseconds times kbit/s gives bits. A minimum round trip of 40 ms plus 50 ms slack at 8000
// kbit/s allows 90,000 bytes. Until a round trip is measured, 150 ms is assumed.
std::uint64_t VideoFlow::window_bytes() const {
  const double rtt = rtt_min_.empty() ? 150.0 : *rtt_min_.min() + 50.0;
  const double w = rtt * estimate_kbps_ / 8.0;
  std::uint64_t bytes;
  // Converting a double that doesn't fit the integer is undefined behaviour, so NaN, non-positive
  // and oversized values are caught before the cast.
  if (!(w > 0)) {
    bytes = 0;
  } else if (w >= 18446744073709551615.0) {
    bytes = std::numeric_limits<std::uint64_t>::max();
  } else {
    bytes = static_cast<std::uint64_t>(w);
  }
  return std::clamp<std::uint64_t>(bytes, 16'384, 4'194'304);
}

// An empty pipe admits a frame of any size; otherwise one larger than the window would wait
// forever.
bool VideoFlow::room(std::uint64_t frame_bytes) const {
  return in_flight_.empty() || (in_flight_.size() <= kMaxFramesInFlight - 1 &&
                                in_flight_bytes_ + frame_bytes <= window_bytes());
}

void VideoFlow::set_quality(std::uint32_t bitrate_kbps, bool adaptive) {
  {
    std::lock_guard lock(mutex_);
    // A new bitrate drops the backoff and capacity knowledge gained at the old one and restarts
    // the estimate there. Repeating the same bitrate keeps the estimate.
    if (bitrate_kbps != configured_kbps_) {
      backing_off_ = false;
      capacity_known_ = false;
      last_increase_.reset();
      hold_until_.reset();
      last_loss_backoff_.reset();
      loss_at_.reset();
      estimate_kbps_ = bitrate_kbps;
      configured_kbps_ = current_kbps_ = bitrate_kbps;
    }
    adaptive_ = adaptive;
  }
  changed_.notify_all();
}

std::uint32_t VideoFlow::bitrate_kbps() const {
  std::lock_guard lock(mutex_);
  // With adaptation off the estimate still moves and still sizes the window; only the rate
  // reported here stays fixed.
  return adaptive_ ? current_kbps_ : configured_kbps_;
}

// Only proposes: a pending recovery is planned again on each call until record_sent_frame sees it
// carried out. A changed slot count forgets all the slots.
FramePlan VideoFlow::plan_frame(std::uint8_t n) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  if (ltr_slots_.size() != n) {
    ltr_slots_.assign(n, LtrSlot{});
    last_mark_.reset();
  }
  FramePlan plan;
  if (recovery_request_) {
    const auto slot =
        ltr_disabled_ ? std::nullopt : newest_held_at_or_before(ltr_slots_, *recovery_request_);
    if (slot) {
      plan.use_ltr = true;
      plan.use_slot = *slot;
    } else {
      plan.keyframe = true;
    }
    return plan;
  }
  if (n == 0 || ltr_disabled_) return plan;
  // Slots without a usable frame are filled first, without waiting for the mark interval.
  for (std::size_t i = 0; i < ltr_slots_.size(); ++i) {
    if (ltr_slots_[i].state != LtrState::Held) {
      plan.mark = true;
      plan.mark_slot = static_cast<std::uint8_t>(i);
      return plan;
    }
  }
  if (last_mark_ && now - *last_mark_ < kMarkInterval) return plan;
  // Here there is at least one slot and all are held, which the unchecked dereferences rely on.
  // Waiting for the newest slot's acknowledgement means that, with several slots, overwriting the
  // oldest still leaves one the receiver has confirmed.
  if (newest_acked_ && seq_at_or_before(*newest_slot_seq(ltr_slots_), *newest_acked_)) {
    plan.mark = true;
    plan.mark_slot = *oldest_slot(ltr_slots_);
  }
  return plan;
}

bool VideoFlow::recovery_pending() const {
  std::lock_guard lock(mutex_);
  return recovery_request_.has_value();
}

// Blocks until the frame fits, or returns false on a stop request, even if there is room. Room is
// not reserved: it is taken only when record_sent_frame adds the frame.
bool VideoFlow::wait_for_room(std::uint64_t frame_bytes, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Set again for each slice because on_ack clears it; it makes on_ack back off at 10 ms of
    // queuing instead of 30.
    if (!room(frame_bytes)) sender_blocked_ = true;
    const auto began = clock_.now();
    while (!in_flight_.empty() && !room(frame_bytes) && !stop.stop_requested()) {
      const auto passed = clock_.now() - began;
      if (passed >= kRoomSlice) break;
      // The rest of the slice, rounded up to whole milliseconds.
      const auto rest = std::chrono::ceil<milliseconds>(kRoomSlice - passed);
      changed_.wait_for(lock, stop, rest,
                        [&] { return in_flight_.empty() || room(frame_bytes); });
      // A manual clock does not move while we wait; one slice of real time
      // is then as good as the whole slice.
      if (clock_.now() == began) break;
    }
    if (stop.stop_requested()) return false;
    if (room(frame_bytes)) return true;
  }
}

SentFrameInfo VideoFlow::record_sent_frame(std::uint64_t frame_bytes, bool keyframe,
                                           const FramePlan& plan,
                                           const std::optional<LtrReport>& report) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  // Counts 1200-byte packets, rounded up: 3000 bytes make 3. on_report uses the running average to
  // turn frame loss into packet loss.
  const std::uint64_t packets = std::max<std::uint64_t>(1, (frame_bytes + 1199) / 1200);
  packets_per_frame_ = 0.9 * packets_per_frame_ + 0.1 * static_cast<double>(packets);
  // Frames may have left the window without an acknowledgement; moving the mark makes on_ack
  // ignore late ones for them.
  if (in_flight_.empty()) acked_seq_ = last_seq_;
  const std::uint32_t seq = last_seq_ + 1;
  last_seq_ = seq;
  // Stores the byte total before this frame is added, so the difference between two frames is the
  // data sent from the older up to, but not including, the newer.
  in_flight_.push_back({now, frame_bytes, total_bytes_, seq});
  in_flight_bytes_ += frame_bytes;
  total_bytes_ += frame_bytes;

  SentFrameInfo info{seq, previous_frame_.has_value(), previous_frame_.value_or(0)};
  if (keyframe) {
    for (auto& s : ltr_slots_) s.state = LtrState::Empty;
    recovery_request_.reset();
    keyframe_debounce_.at.reset();
    last_recovery_.kind = RecoveryKind::Keyframe;
    last_recovery_.sent_at = now;
    last_recovery_.seq = seq;
    info.has_reference = false;
    info.reference = 0;
  } else if (plan.use_ltr) {
    const unsigned s = plan.use_slot;
    // The encoder must report exactly the planned slot and no other: slot 2 needs a mask of 4.
    const bool honoured = s < ltr_slots_.size() && ltr_slots_[s].state != LtrState::Empty &&
                          report.has_value() &&
                          report->used == static_cast<std::uint16_t>(1u << (s % 16));
    if (honoured) {
      const std::uint32_t reference = ltr_slots_[s].seq;
      for (std::size_t i = 0; i < ltr_slots_.size(); ++i) {
        // Stale slots are no longer held, so plan_frame marks them afresh before replacing held
        // ones.
        if (i != s && ltr_slots_[i].state != LtrState::Empty) ltr_slots_[i].state = LtrState::Stale;
      }
      recovery_request_.reset();
      last_recovery_.kind = RecoveryKind::LongTermReference;
      last_recovery_.ltr_seq = reference;
      last_recovery_.sent_at = now;
      last_recovery_.seq = seq;
      info.has_reference = true;
      info.reference = reference;
    } else {
      log::get("corvane_link::refs")
          ->warn(
              "the encoder didn't recover from the long-term reference frame, using keyframes "
              "slot={} report={}",
              s, describe(report));
      // The recovery request stays set here, so the next plan_frame asks for a keyframe.
      ltr_disabled_ = true;
    }
  }
  // Must follow the keyframe branch, which empties every slot; a keyframe that was itself marked
  // is then kept.
  if (report && report->marked && *report->marked < ltr_slots_.size()) {
    ltr_slots_[*report->marked] = LtrSlot{seq, LtrState::Held};
  }
  if (plan.mark) last_mark_ = now;
  previous_frame_ = seq;
  return info;
}

// Gives the frame's bytes back to the window, but its sequence number stays used. An unknown
// number changes nothing.
void VideoFlow::forget_frame(std::uint32_t seq) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(in_flight_.begin(), in_flight_.end(),
                           [&](const SentFrame& f) { return f.seq == seq; });
    if (it != in_flight_.end()) {
      in_flight_bytes_ -= it->bytes;
      total_bytes_ -= it->bytes;
      in_flight_.erase(it);
    }
  }
  changed_.notify_all();
}

std::uint32_t VideoFlow::next_sequence() const {
  std::lock_guard lock(mutex_);
  return last_seq_ + 1;
}

// The front is the oldest frame, since frames are appended in sending order.
bool VideoFlow::ack_overdue() const {
  std::lock_guard lock(mutex_);
  return !in_flight_.empty() && clock_.now() - in_flight_.front().sent_at > kAckOverdue;
}

void VideoFlow::empty_in_flight() {
  in_flight_.clear();
  in_flight_bytes_ = 0;
  acked_seq_ = last_seq_;
}

void VideoFlow::clear_in_flight() {
  {
    std::lock_guard lock(mutex_);
    empty_in_flight();
  }
  changed_.notify_all();
}

void VideoFlow::on_path_change(bool clear) {
  {
    std::lock_guard lock(mutex_);
    rtt_min_.clear();
    owd_min_.clear();
    delay_samples_.clear();
    // Acknowledgements of frames sent before the change still free the window, but on_ack takes no
    // timing from them, as they would mix the old path into the new baselines.
    ignore_acks_through_ = last_seq_;
    last_report_at_.reset();
    packets_per_frame_ = 1.0;
    if (clear) empty_in_flight();
  }
  changed_.notify_all();
}

// Publishes decreases at once but increases only from 5% up or on reaching the configured rate,
// sparing the encoder small changes. At 4000, 3990 and 4200 are published and 4150 is held back.
void VideoFlow::commit() {
  const double rounded = std::round(estimate_kbps_);
  const std::uint32_t r =
      !(rounded > 0) ? 0
      : rounded >= 4294967295.0 ? 0xffffffffu
                                : static_cast<std::uint32_t>(rounded);
  if (r < current_kbps_ || static_cast<std::uint64_t>(r) >=
                               static_cast<std::uint64_t>(current_kbps_) + current_kbps_ / 20 ||
      r == configured_kbps_) {
    current_kbps_ = r;
  }
}

void VideoFlow::on_ack(std::uint32_t seq, std::uint64_t arrived_us) {
  // Declared before the lock, so it is destroyed after it: waiters are notified on each return
  // path, with the mutex already released.
  struct Notify {
    std::condition_variable_any& cv;
    ~Notify() { cv.notify_all(); }
  } notify{changed_};
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  if (!seq_after(seq, acked_seq_) || seq_after(seq, last_seq_)) return;
  acked_seq_ = seq;
  // Kept apart from acked_seq_, which also moves forward without a real acknowledgement;
  // plan_frame needs proof of receipt.
  if (!newest_acked_ || !seq_after(*newest_acked_, seq)) newest_acked_ = seq;

  std::optional<SentFrame> acked;
  // An acknowledgement also clears the older frames, but only the exact frame named gives a timing
  // sample.
  while (!in_flight_.empty() && seq_at_or_before(in_flight_.front().seq, seq)) {
    if (in_flight_.front().seq == seq) acked = in_flight_.front();
    in_flight_bytes_ -= in_flight_.front().bytes;
    in_flight_.pop_front();
  }
  if (!acked) return;
  if (ignore_acks_through_) {
    if (seq_at_or_before(seq, *ignore_acks_through_)) return;
    ignore_acks_through_.reset();
  }

  const double rtt_ms = ms_between(acked->sent_at, now);
  srtt_ms_ = srtt_ms_ == 0 ? rtt_ms : 0.875 * srtt_ms_ + 0.125 * rtt_ms;
  rtt_min_.push(rtt_ms, now);

  // The two clocks share no origin, so this value holds an unknown constant offset. Subtracting
  // the recent minimum cancels it: 5040 against a minimum of 5000 means 40 ms of queuing.
  const double owd_ms = static_cast<double>(arrived_us) / 1000.0 - ms_between(start_, acked->sent_at);
  owd_min_.push(owd_ms, now);
  const double queuing_ms = owd_ms - *owd_min_.min();

  if (!delay_samples_.empty() &&
      sat_sub(arrived_us, delay_samples_.back().arrived_us) > kDelaySpanUs) {
    delay_samples_.clear();
  }
  delay_samples_.push_back({arrived_us, acked->bytes_before, queuing_ms});
  while (sat_sub(arrived_us, delay_samples_.front().arrived_us) > kDelaySpanUs) {
    delay_samples_.pop_front();
  }
  const std::size_t count = delay_samples_.size();
  if (count < 3) return;

  // Takes the lowest of the last three delays, so one spike can't trigger a backoff: 40, 5, 50
  // gives 5.
  double level = std::numeric_limits<double>::infinity();
  for (std::size_t i = count - 3; i < count; ++i) {
    level = std::min(level, delay_samples_[i].queuing_delay_ms);
  }

  std::uint64_t probe_bytes = 0;
  std::uint64_t probe_us = 0;
  const std::size_t first = count >= 4 ? count - 4 : count - 3;
  for (std::size_t i = first; i + 1 < count; ++i) {
    const DelaySample& e = delay_samples_[i];
    const DelaySample& l = delay_samples_[i + 1];
    const std::uint64_t gap = sat_sub(l.arrived_us, e.arrived_us);
    // A frame that queued at least as long as the gap before it suggests the link was busy
    // throughout, so those bytes over that time measure capacity. A 25 ms delay over a 20 ms gap
    // counts.
    if (l.queuing_delay_ms * 1000.0 >= static_cast<double>(gap)) {
      probe_bytes += l.bytes_before - e.bytes_before;
      probe_us += gap;
    }
  }

  const DelaySample& newest = delay_samples_.back();
  const DelaySample& oldest = delay_samples_.front();
  const std::uint64_t span_us = sat_sub(newest.arrived_us, oldest.arrived_us);
  // The 1000 is only a filler: the growth test below rejects short spans before it looks at the
  // rate.
  const double delivery_kbps =
      span_us >= 100'000
          ? static_cast<double>(newest.bytes_before - oldest.bytes_before) * 8000.0 /
                static_cast<double>(span_us)
          : 1000.0;

  const bool blocked = std::exchange(sender_blocked_, false);
  const bool held = hold_until_ && now < *hold_until_;
  // How long to wait after a cut, so that its effect can show in acknowledgements before the next
  // decision.
  const double w_s = std::clamp((srtt_ms_ + level) / 1000.0, 0.1, 1.0);
  const auto w = std::chrono::duration_cast<Clock::duration>(duration<double>(w_s));

  if (level > 30 || (level > 10 && blocked)) {
    last_increase_.reset();
    if (held) return;
    // The queue is draining, for example from 50 to 35 ms, so wait against the new level instead
    // of cutting again.
    if (backing_off_ && level < 0.8 * delay_at_backoff_ms_) {
      delay_at_backoff_ms_ = level;
      hold_until_ = now + w;
      return;
    }
    if (backing_off_ && level <= 1.1 * delay_at_backoff_ms_ && backoff_count_ >= 2) {
      // The delay baseline is stale: the path's base delay rose.
      backing_off_ = false;
      hold_until_.reset();
      // The current delay becomes the new zero point; the old samples were measured against the
      // former one and must go too.
      owd_min_.clear();
      owd_min_.push(owd_ms, now);
      delay_samples_.clear();
      return;
    }
    const double floor = floor_kbps();
    if (probe_bytes > 0 && probe_us > 0) {
      capacity_kbps_ = static_cast<double>(probe_bytes) * 8000.0 / static_cast<double>(probe_us);
      capacity_known_ = true;
      // Aims below the measured capacity so the queue can drain, and cuts by at least 10%:
      // capacity 4000 and estimate 6000 give 3400. Without a measurement the cut is 20%, to 4800.
      estimate_kbps_ = std::max(std::min(0.85 * capacity_kbps_, 0.9 * estimate_kbps_), floor);
    } else {
      estimate_kbps_ = std::max(0.8 * estimate_kbps_, floor);
    }
    backoff_count_ = backing_off_ ? backoff_count_ + 1 : 1;
    backing_off_ = true;
    delay_at_backoff_ms_ = level;
    hold_until_ = now + w;
    commit();
  } else if (level < 10) {
    backing_off_ = false;
    if (held) {
      last_increase_.reset();
      return;
    }
    // The first step after a pause has length 0 and only starts the timer; the 0.2 s cap stops a
    // long silence from causing a jump.
    const double dt = last_increase_ ? std::min(seconds_since(*last_increase_, now), 0.2) : 0.0;
    last_increase_ = now;
    const bool recent_loss = loss_ > 0.02 && loss_at_ && now - *loss_at_ < kRecentLoss;
    // Low delay proves little when less than half the estimate is being delivered, so the estimate
    // doesn't grow then.
    if (span_us < 100'000 || delivery_kbps < 0.5 * estimate_kbps_ || recent_loss) {
      commit();
      return;
    }
    double gain = 0.15;
    if (capacity_known_) gain = estimate_kbps_ < 0.9 * capacity_kbps_ ? 0.15 : 0.04;
    // Growth is 15% plus 100 kbit/s per second, or 4% near a known capacity. From 2000, a 0.1 s
    // step at 15% gives 2040.
    estimate_kbps_ = std::min(estimate_kbps_ * (1 + gain * dt) + 100 * dt,
                              static_cast<double>(configured_kbps_));
    // Running this far past the measured capacity without queuing shows the measurement is
    // outdated, so faster growth resumes.
    if (capacity_known_ && estimate_kbps_ > 1.2 * capacity_kbps_) capacity_known_ = false;
    commit();
  } else {
    // Between 10 and 30 ms the estimate holds, and time spent here doesn't count towards later
    // growth.
    last_increase_.reset();
    commit();
  }
}

void VideoFlow::drop_in_flight_after(std::uint32_t decoded) {
  std::erase_if(in_flight_, [&](const SentFrame& f) { return seq_after(f.seq, decoded); });
  in_flight_bytes_ = 0;
  for (const auto& f : in_flight_) in_flight_bytes_ += f.bytes;
}

// Returns true only when this call sets a recovery request; it then also frees the window of
// frames after the last decoded one.
bool VideoFlow::on_lost(std::uint32_t decoded) {
  bool started = false;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    bool recover = false;
    bool decided = false;
    // A recovery frame newer than the last decoded one may still be on its way, so allow it time:
    // a smoothed round trip of 150 ms gives 0.4 s. This doesn't apply if it refers to a frame the
    // receiver hasn't decoded.
    if (last_recovery_.kind != RecoveryKind::None && seq_after(last_recovery_.seq, decoded) &&
        !(last_recovery_.kind == RecoveryKind::LongTermReference &&
          seq_after(last_recovery_.ltr_seq, decoded))) {
      const double limit_s = srtt_ms_ > 0 ? std::max((2 * srtt_ms_ + 100) / 1000.0, 0.3) : 0.3;
      if (seconds_since(last_recovery_.sent_at, now) < limit_s) decided = true;
    }
    if (!decided) {
      if (!ltr_disabled_ && newest_held_at_or_before(ltr_slots_, decoded)) {
        recover = true;
      } else if (keyframe_debounce_.at && keyframe_debounce_.decoded == decoded &&
                 now - *keyframe_debounce_.at < kDebounceMax) {
        // A keyframe needs a second notice for the same decoded frame, at least 50 ms and under 5
        // s after the first. Earlier repeats are ignored without restarting the wait.
        if (now - *keyframe_debounce_.at >= kDebounceMin) {
          keyframe_debounce_.at.reset();
          recover = true;
        }
      } else {
        keyframe_debounce_.decoded = decoded;
        keyframe_debounce_.at = now;
      }
    }
    if (recover) {
      recovery_request_ = decoded;
      drop_in_flight_after(decoded);
      started = true;
    }
  }
  changed_.notify_all();
  return started;
}

void VideoFlow::on_report(std::uint32_t frames, std::uint32_t stalled) {
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    if (frames != 0 && stalled <= frames) {
      std::uint32_t previous_frames = 0;
      std::uint32_t previous_stalled = 0;
      if (last_report_at_ && now - *last_report_at_ < kReportPairing) {
        previous_frames = last_report_frames_;
        previous_stalled = last_report_stalled_;
      }
      last_report_at_ = now;
      last_report_frames_ = frames;
      last_report_stalled_ = stalled;
      const std::uint64_t total = std::uint64_t{frames} + previous_frames;
      if (total >= 20) {
        const double p =
            static_cast<double>(std::uint64_t{stalled} + previous_stalled) / static_cast<double>(total);
        // Assumes a frame stalls if any of its packets is lost: 19% stalled frames at 2 packets
        // each means 10% packet loss.
        loss_ = 1.0 - std::pow(1.0 - p, 1.0 / packets_per_frame_);
        loss_at_ = now;
        if (loss_ > 0.1 && !(last_loss_backoff_ && now - *last_loss_backoff_ < kLossBackoffGap)) {
          last_loss_backoff_ = now;
          last_increase_.reset();
          // Cuts by half the loss, at most once a second: 20% loss takes 4000 to 3600.
          estimate_kbps_ = std::max(estimate_kbps_ * (1 - 0.5 * std::min(loss_, 1.0)),
                                    static_cast<double>(floor_kbps()));
          commit();
        }
      }
    }
  }
  changed_.notify_all();
}

// Copies everything under one lock, so the values belong to the same moment.
VideoFlow::Snapshot VideoFlow::snapshot() const {
  std::lock_guard lock(mutex_);
  Snapshot s;
  s.last_seq = last_seq_;
  s.acked_seq = acked_seq_;
  for (const auto& f : in_flight_) s.in_flight.push_back(f.seq);
  s.in_flight_bytes = in_flight_bytes_;
  s.total_bytes = total_bytes_;
  s.packets_per_frame = packets_per_frame_;
  s.srtt_ms = srtt_ms_;
  s.configured_kbps = configured_kbps_;
  s.current_kbps = current_kbps_;
  s.estimate_kbps = estimate_kbps_;
  s.backing_off = backing_off_;
  s.ltr_slots = ltr_slots_;
  s.ltr_disabled = ltr_disabled_;
  s.recovery_request = recovery_request_;
  s.loss = loss_;
  s.window_bytes = window_bytes();
  return s;
}

void VideoFlows::on_ack(std::uint8_t stream, std::uint32_t seq, std::uint64_t arrived_us) {
  if (auto f = flow(stream)) f->on_ack(seq, arrived_us);
}
// A path change reaches every flow, whereas the other events go to one stream and are dropped if
// it has no flow.
void VideoFlows::on_path_change(bool clear_in_flight) {
  for (const auto& f : flows_) f->on_path_change(clear_in_flight);
}
bool VideoFlows::on_lost(std::uint8_t stream, std::uint32_t decoded) {
  auto f = flow(stream);
  return f ? f->on_lost(decoded) : false;
}
void VideoFlows::on_report(std::uint8_t stream, std::uint32_t frames, std::uint32_t stalled) {
  if (auto f = flow(stream)) f->on_report(frames, stalled);
}

// Each of the four streams gets its own flow, so loss or delay on one doesn't alter another's
// estimate.
std::shared_ptr<VideoFlows> create_video_flows(Clock& clock) {
  std::vector<std::shared_ptr<VideoFlow>> flows;
  for (int i = 0; i < 4; ++i) flows.push_back(std::make_shared<VideoFlow>(clock));
  return std::make_shared<VideoFlows>(std::move(flows));
}

}  // namespace corvane::link
