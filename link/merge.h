// The receiving side of one lane kind of a session: frames from every source
// of that kind (the relay lane, direct lanes, one-frame video streams) put
// back into the sender's order by their seal counters, opened, and handed out
// one at a time.
//
// Control and bulk merges are ordered: the relay lane carries every counter
// in order, direct lanes carry copies that may come first; the first copy is
// taken and the second dropped. A video merge reassembles one-frame streams
// into frame order, waits a bounded time for missing frames, reports frames it
// gives up on, and skips frames that can't be decoded.
//
// A Merge belongs to the one task that calls `next_frame`; its reader tasks
// run on the executor it was made with (one thread, or a strand). All of its
// state lives in the object, so a `next_frame` call abandoned while it waits
// loses nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"
#include "base/task_set.h"
#include "link/inbox.h"
#include "link/lane_conn.h"
#include "link/lanes.h"
#include "link/secure/seal.h"

namespace corvane::link {

// Microseconds since the process-wide time origin (the steady clock's
// epoch, the same for every clock of the process); earlier instants give 0.
std::uint64_t micros_since_origin(Clock::time_point t);

// Item channel capacity of a lane kind: 4 MiB over its largest frame,
// clamped to 2..16.
std::size_t merge_channel_capacity(LaneKind kind);

// Where a source's frames come from.
struct MergeSource {
  enum class Kind : std::uint8_t { Relay, Direct, Frame };
  Kind kind = Kind::Relay;
  bool direct = false;     // Frame: came over the direct connection
  std::uint64_t reader = 0;  // Frame: process-wide unique reader number

  static MergeSource relay() { return {Kind::Relay, false, 0}; }
  static MergeSource direct_lane() { return {Kind::Direct, true, 0}; }
  static MergeSource frame(bool direct, std::uint64_t reader) { return {Kind::Frame, direct, reader}; }
  bool came_direct() const { return kind == Kind::Direct || (kind == Kind::Frame && direct); }
  // "Relay", "Direct", "Frame { direct: true, reader: 7 }".
  std::string text() const;
  friend bool operator==(const MergeSource&, const MergeSource&) = default;
};

// Counts of one video stream, read and reset by the owner (reported to the
// host as a video report).
struct VideoStats {
  std::uint32_t frames = 0;
  std::uint32_t stalled = 0;
  friend bool operator==(const VideoStats&, const VideoStats&) = default;
};
class VideoStatsCell {
 public:
  void record(bool stalled) {
    std::lock_guard lock(mutex_);
    ++stats_.frames;
    if (stalled) ++stats_.stalled;
  }
  VideoStats take() {
    std::lock_guard lock(mutex_);
    return std::exchange(stats_, VideoStats{});
  }
  VideoStats peek() const {
    std::lock_guard lock(mutex_);
    return stats_;
  }

 private:
  mutable std::mutex mutex_;
  VideoStats stats_;
};

// What `Merge::next_frame` hands out.
struct MergedFrame {
  Bytes plaintext;
  std::uint64_t time_us = 0;  // arrival; for video the later of arrival and the previous delivery
  bool direct = false;
};
struct DroppedFrame {  // video: taken in order, not decodable
  std::uint64_t time_us = 0;
  std::uint32_t seq = 0;
};
struct LostFrame {  // video: the awaited frame was given up
  std::uint32_t decoded = 0;
};
struct StalledFrame {  // video: waiting has lasted over 1 s
  std::uint32_t decoded = 0;
};
struct MergeEnd {};
using MergeOutput = std::variant<MergedFrame, DroppedFrame, LostFrame, StalledFrame, MergeEnd, Error>;

// ---- The ordered reorder stage (control and bulk) ----

inline constexpr std::uint64_t kDirectReorderBudget = 8 * 1024 * 1024;

class OrderedReorder {
 public:
  struct Pending {
    Bytes sealed;
    std::uint64_t arrival_us = 0;
    bool direct = false;
  };
  explicit OrderedReorder(std::uint64_t next) : next_(next) {}

  // Files a sealed frame under its counter. Late copies, duplicates and
  // direct copies ahead beyond the budget are dropped silently; a relay frame
  // ahead of the next counter fails with "a session frame was dropped or
  // reordered".
  Result<void> insert(std::uint64_t counter, Pending frame, bool from_relay);
  // Removes the frame with the next counter, if it is here.
  std::optional<Pending> take_next();
  // After the taken frame opened.
  void advance() { ++next_; }

  std::uint64_t next() const { return next_; }
  std::uint64_t pending_bytes() const { return pending_bytes_; }
  std::size_t pending_count() const { return pending_.size(); }

 private:
  std::uint64_t next_;
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t pending_bytes_ = 0;
};

// ---- The video reassembly stage ----

enum class VideoClass : std::uint32_t { Keyframe = 0, LongTermReference = 1, Delta = 2 };

struct VideoFrameInfo {
  VideoClass cls = VideoClass::Delta;
  std::uint32_t reference = 0;  // LongTermReference only
  std::uint32_t seq = 0;
};
// Checks an opened video frame's media header and classifies it; "unexpected
// packet on the video stream" when it isn't one.
Result<VideoFrameInfo> classify_video_frame(std::span<const std::uint8_t> plaintext);

inline constexpr std::size_t kRecentSeqs = 1024;
inline constexpr std::size_t kMaxWaitPendingFrames = 63;
inline constexpr std::uint64_t kMaxWaitPendingBytes = 32 * 1024 * 1024;
inline constexpr auto kStallReportAfter = std::chrono::seconds(1);

class VideoReassembly {
 public:
  struct Entry {
    Bytes plaintext;
    VideoFrameInfo info;
    std::uint64_t arrival_us = 0;
    bool direct = false;
  };
  VideoReassembly(LaneKind kind, std::uint64_t first_frame) : kind_(kind), next_(first_frame) {}

  std::uint64_t next_frame() const { return next_; }
  bool is_pending(std::uint64_t frame) const { return pending_.contains(frame); }
  // Pending is not empty and holds a frame after `frame`.
  bool would_reorder(std::uint64_t frame) const {
    return !pending_.empty() && pending_.rbegin()->first > frame;
  }
  void insert(std::uint64_t frame, Entry entry);

  // The next output, or nothing while waiting (or with nothing pending).
  // `now_us` is `now` on the process-wide origin; `earliest_progress` the
  // oldest latest-progress instant of the readers still in flight.
  std::optional<MergeOutput> next_ready(Clock::time_point now, std::uint64_t now_us,
                                        std::optional<Clock::time_point> earliest_progress);
  // When `next_ready` may have something new to say without any new frame.
  std::optional<Clock::time_point> wake_deadline(
      std::optional<Clock::time_point> earliest_progress) const;

  void set_round_trip_ms(double ms) { rtt_ms_ = ms; }
  std::size_t pending_count() const { return pending_.size(); }
  std::uint64_t pending_bytes() const { return pending_bytes_; }

 private:
  bool is_decodable(std::uint64_t frame, const VideoFrameInfo& info) const;
  Clock::time_point deadline(std::optional<Clock::time_point> earliest_progress) const;

  LaneKind kind_;
  std::uint64_t next_;
  std::map<std::uint64_t, Entry> pending_;
  std::uint64_t pending_bytes_ = 0;
  std::deque<std::uint32_t> recent_seqs_;
  std::optional<std::pair<std::uint64_t, std::uint32_t>> last_handed_out_;  // frame, seq
  std::optional<Clock::time_point> waiting_since_;
  std::optional<Clock::time_point> last_report_;
  bool stall_reported_ = false;
  double rtt_ms_ = 100.0;
  std::uint64_t last_delivery_us_ = 0;
};

// ---- The merge ----

// What one merge lets its readers hold at once, beyond the relay lane's own
// reader: live one-frame video streams, concurrent direct lanes, and the
// bytes their frame buffers take before the merge has taken the frames. A
// lane beyond these is stopped; a frame beyond the byte budget is given up.
inline constexpr std::size_t kMaxLiveVideoSources = 64;
inline constexpr std::size_t kMaxDirectSources = 4;
std::uint64_t merge_reader_budget(LaneKind kind);

struct MergeShared;
struct MergedItem;

class Merge {
 public:
  Merge(boost::asio::any_io_executor executor, Clock& clock, LaneKind kind, secure::OpenKey key,
        InboxReceiver<IncomingLane> inbox);
  ~Merge();
  Merge(const Merge&) = delete;
  Merge& operator=(const Merge&) = delete;

  // Starts a reader for a lane of this merge's kind. The relay lane of an
  // ordered merge may be added once ("the relay opened Control twice").
  Result<void> add_source(RecvStreamPtr lane, bool came_direct);

  // The next frame or report; end once no more frames will come.
  boost::asio::awaitable<MergeOutput> next_frame();

  // Video: the session's round-trip estimate in milliseconds (100 at first).
  void set_round_trip_ms(double ms);
  const std::shared_ptr<VideoStatsCell>& video_stats() const { return stats_; }
  LaneKind kind() const { return kind_; }
  std::size_t running_readers() const { return readers_.size(); }

 private:
  enum class RelayState : std::uint8_t { NotOpened, Open, Ended };

  void spawn_reader(RecvStreamPtr lane, MergeSource source);
  Result<void> insert_item(MergedItem item);
  Result<void> insert_video(std::uint64_t counter, MergedItem& item);
  std::optional<MergeOutput> ordered_next_ready();
  std::optional<Clock::time_point> earliest_progress() const;
  bool ended();

  Clock& clock_;
  LaneKind kind_;
  secure::OpenKey key_;
  InboxReceiver<IncomingLane> inbox_;
  bool inbox_open_ = true;
  std::shared_ptr<MergeShared> shared_;
  std::shared_ptr<VideoStatsCell> stats_ = std::make_shared<VideoStatsCell>();
  std::optional<OrderedReorder> ordered_;
  std::optional<VideoReassembly> video_;
  RelayState relay_ = RelayState::NotOpened;
  std::size_t live_video_sources_ = 0;
  TaskSet readers_;
  TaskSet lane_watch_;  // ordered: tells the merge of new lanes through `wake`
};

inline boost::asio::awaitable<MergeOutput> merge_next_frame(Merge& merge) {
  return merge.next_frame();
}

}  // namespace corvane::link

template <>
struct fmt::formatter<corvane::link::MergeSource> : fmt::formatter<std::string> {
  auto format(const corvane::link::MergeSource& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(v.text(), ctx);
  }
};
