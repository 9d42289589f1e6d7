// Per video stream flow state on the host: frames in flight against a window,
// a delay- and loss-based bit-rate estimate, and loss recovery with long-term
// reference frames or keyframes.
//
// One VideoFlow per stream 0..3 of a session, shared by the stream's encoding
// pipeline thread (which may block in `wait_for_room`), the host streams task,
// the session loop and the direct-path logic. Every operation holds the
// flow's mutex for its whole, short duration; `wait_for_room` waits on the
// condition variable with the mutex released, in slices of at most 50 ms.
// All durations come from the Clock given at creation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/clock.h"
#include "link/refs.h"

namespace corvane::link {

// A windowed minimum over 10 s: values increase from front to back, the
// front is the minimum.
class MinWindow {
 public:
  void push(double value, Clock::time_point at);
  std::optional<double> min() const;
  void clear() { samples_.clear(); }
  bool empty() const { return samples_.empty(); }

 private:
  struct Sample {
    double value;
    Clock::time_point at;
  };
  std::deque<Sample> samples_;
};

struct SentFrameInfo {
  std::uint32_t seq = 0;
  bool has_reference = false;
  std::uint32_t reference = 0;
  friend bool operator==(const SentFrameInfo&, const SentFrameInfo&) = default;
};

inline constexpr std::uint32_t kInitialKbps = 4000;
inline constexpr std::size_t kMaxFramesInFlight = 32;

class VideoFlow {
 public:
  explicit VideoFlow(Clock& clock);
  // A flow whose first frame gets `last_seq` + 1 (tests of the wrap-around).
  VideoFlow(Clock& clock, std::uint32_t last_seq);

  // The pipeline, at start and when the quality settings change. A new rate
  // restarts the rate controller from it.
  void set_quality(std::uint32_t bitrate_kbps, bool adaptive);
  // The rate the encoder runs at: the adapted one when adaptive, else the
  // configured one.
  std::uint32_t bitrate_kbps() const;
  // Before every frame, with the current encoder's long-term slot count.
  FramePlan plan_frame(std::uint8_t ltr_slots);
  // True while a recovery frame is wanted.
  bool recovery_pending() const;
  // Blocks until a frame of `frame_bytes` fits the window (true) or `stop` is
  // requested (false).
  bool wait_for_room(std::uint64_t frame_bytes, std::stop_token stop);
  // Records a frame handed over; answers its seq and the frame it references.
  SentFrameInfo record_sent_frame(std::uint64_t frame_bytes, bool keyframe, const FramePlan& plan,
                                  const std::optional<LtrReport>& report);
  // A recorded frame that never reached the media writer.
  void forget_frame(std::uint32_t seq);
  std::uint32_t next_sequence() const;
  // In flight and the oldest frame sent more than 20 s ago.
  bool ack_overdue() const;
  void clear_in_flight();

  // Feedback from the controller, per stream.
  void on_ack(std::uint32_t seq, std::uint64_t arrived_us);
  void on_path_change(bool clear_in_flight);
  // True when a recovery was started.
  bool on_lost(std::uint32_t decoded);
  void on_report(std::uint32_t frames, std::uint32_t stalled);

  // A copy of the state tests and diagnostics look at.
  struct Snapshot {
    std::uint32_t last_seq;
    std::uint32_t acked_seq;
    std::vector<std::uint32_t> in_flight;  // seqs, oldest first
    std::uint64_t in_flight_bytes;
    std::uint64_t total_bytes;
    double packets_per_frame;
    double srtt_ms;
    std::uint32_t configured_kbps;
    std::uint32_t current_kbps;
    double estimate_kbps;
    bool backing_off;
    std::vector<LtrSlot> ltr_slots;
    bool ltr_disabled;
    std::optional<std::uint32_t> recovery_request;
    double loss;
    std::uint64_t window_bytes;
  };
  Snapshot snapshot() const;

 private:
  struct SentFrame {
    Clock::time_point sent_at;
    std::uint64_t bytes;
    std::uint64_t bytes_before;
    std::uint32_t seq;
  };
  struct DelaySample {
    std::uint64_t arrived_us;
    std::uint64_t bytes_before;
    double queuing_delay_ms;
  };

  std::uint32_t floor_kbps() const;
  std::uint64_t window_bytes() const;
  bool room(std::uint64_t frame_bytes) const;
  void commit();
  void drop_in_flight_after(std::uint32_t seq);
  void empty_in_flight();

  Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;

  // Frames and acknowledgements.
  std::uint32_t last_seq_ = 0;
  std::uint32_t acked_seq_ = 0;
  std::deque<SentFrame> in_flight_;
  std::uint64_t in_flight_bytes_ = 0;
  std::uint64_t total_bytes_ = 0;
  double packets_per_frame_ = 1.0;
  std::optional<std::uint32_t> previous_frame_;
  std::optional<std::uint32_t> newest_acked_;
  std::optional<std::uint32_t> ignore_acks_through_;

  // Delay measurement.
  Clock::time_point start_;
  double srtt_ms_ = 0;
  MinWindow rtt_min_;
  MinWindow owd_min_;
  std::deque<DelaySample> delay_samples_;

  // Rate control.
  std::uint32_t configured_kbps_ = kInitialKbps;
  std::uint32_t current_kbps_ = kInitialKbps;
  double estimate_kbps_ = kInitialKbps;
  bool adaptive_ = true;
  bool backing_off_ = false;
  std::uint32_t backoff_count_ = 0;
  double delay_at_backoff_ms_ = 0;
  bool capacity_known_ = false;
  double capacity_kbps_ = 0;
  std::optional<Clock::time_point> last_increase_;
  std::optional<Clock::time_point> hold_until_;
  std::optional<Clock::time_point> last_loss_backoff_;
  double loss_ = 0;
  std::optional<Clock::time_point> loss_at_;
  std::optional<Clock::time_point> last_report_at_;
  std::uint32_t last_report_frames_ = 0;
  std::uint32_t last_report_stalled_ = 0;
  bool sender_blocked_ = false;

  // Long-term references.
  std::vector<LtrSlot> ltr_slots_;
  bool ltr_disabled_ = false;
  std::optional<Clock::time_point> last_mark_;
  std::optional<std::uint32_t> recovery_request_;
  struct {
    RecoveryKind kind = RecoveryKind::None;
    std::uint32_t ltr_seq = 0;
    Clock::time_point sent_at{};
    std::uint32_t seq = 0;
  } last_recovery_;
  struct {
    std::uint32_t decoded = 0;
    std::optional<Clock::time_point> at;
  } keyframe_debounce_;
};

// How acknowledgements, losses, reports and path changes reach a session's
// flows. A stream at or above the number of flows is ignored.
class VideoFeedback {
 public:
  virtual ~VideoFeedback() = default;
  virtual void on_ack(std::uint8_t stream, std::uint32_t seq, std::uint64_t arrived_us) = 0;
  virtual void on_path_change(bool clear_in_flight) = 0;
  virtual bool on_lost(std::uint8_t stream, std::uint32_t decoded) = 0;
  virtual void on_report(std::uint8_t stream, std::uint32_t frames, std::uint32_t stalled) = 0;
};

// A session's flows, indexed by stream number.
class VideoFlows final : public VideoFeedback {
 public:
  explicit VideoFlows(std::vector<std::shared_ptr<VideoFlow>> flows) : flows_(std::move(flows)) {}
  const std::vector<std::shared_ptr<VideoFlow>>& flows() const { return flows_; }
  std::shared_ptr<VideoFlow> flow(std::size_t stream) const {
    return stream < flows_.size() ? flows_[stream] : nullptr;
  }

  void on_ack(std::uint8_t stream, std::uint32_t seq, std::uint64_t arrived_us) override;
  void on_path_change(bool clear_in_flight) override;
  bool on_lost(std::uint8_t stream, std::uint32_t decoded) override;
  void on_report(std::uint8_t stream, std::uint32_t frames, std::uint32_t stalled) override;

 private:
  std::vector<std::shared_ptr<VideoFlow>> flows_;
};

// The four flows of a new session (video streams 0..3), in their initial state.
std::shared_ptr<VideoFlows> create_video_flows(Clock& clock);

}  // namespace corvane::link
