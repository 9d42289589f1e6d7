// The host's session send queue: two lanes (0 written on the Control lane
// stream, 1 on the Bulk lane stream), each a bounded first-in-first-out queue
// of framed session messages; lane 0 also has seven latest-value slots that
// keep only the newest value of a piece of state (media path, displays,
// cursor, rumble of pads 0..3).
//
// Producers push through cloneable `SessionSendQueue` handles from any thread
// and never wait. One writer per lane drains it through the `SendQueueDrain`
// and stops when `next_frame` answers nothing: after the last handle is gone
// and the lane is empty, or after the lane was closed.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/error.h"

namespace corvane::link {

// A framed message: u32 little-endian body length, then the CBOR body.
// Shared and immutable, so queueing, dropping and copying to the direct path
// never copy the payload.
using SharedFrame = std::shared_ptr<const std::vector<std::uint8_t>>;

enum class PushKind : std::uint8_t {
  Queued = 0,     // appended to the lane's queue
  Supersede = 1,  // appended; drops the slot's value and holds later values
                  // of that slot back until this frame has been taken
  Latest = 2,     // stored in lane 0's slot, replacing any value there
};

struct FramePush {
  PushKind kind = PushKind::Queued;
  unsigned slot = 0;  // Supersede and Latest only
  unsigned lane = 0;  // 0 or 1; a Latest push always uses lane 0
  SharedFrame frame;
};

struct QueuedFrame {
  PushKind kind = PushKind::Queued;  // Queued or Supersede
  unsigned slot = 0;
  SharedFrame frame;
};

enum class SendQueueError : std::uint8_t { Full = 0, Closed = 1, TooLarge = 2 };

// "the session's send queue is full" and so on.
std::string_view message(SendQueueError error);
inline Error to_error(SendQueueError error) { return Error(std::string(message(error))); }

inline constexpr unsigned kSendLanes = 2;
inline constexpr unsigned kLane0Slots = 7;
// Slots of lane 0.
inline constexpr unsigned kSlotMediaPath = 0;
inline constexpr unsigned kSlotDisplays = 1;
inline constexpr unsigned kSlotCursor = 2;
inline constexpr unsigned kSlotRumbleFirst = 3;  // pads 0..3 use 3..6

struct LaneLimits {
  std::size_t max_frames;
  std::uint64_t max_bytes;      // queued frame buffers, length prefixes included
  std::uint64_t frame_budget;   // sealed body: buffer length + 20
};
inline constexpr std::array<LaneLimits, kSendLanes> kLaneLimits{{
    {32, UINT64_MAX, 65'536},
    {32, 4'194'304, 2'097'152},
}};
// What sealing adds to a frame buffer: 24 bytes of tag and counter in place
// of nothing, the 4-byte prefix being rewritten.
inline constexpr std::uint64_t kSealGrowth = 20;

namespace detail {
struct SendQueueShared;
struct SendQueueHandleRecord;
}  // namespace detail

class SendQueueDrain;

class SessionSendQueue {
 public:
  // A new queue, both lanes open and empty; the drain belongs to the lane
  // writers. The executor serves the writers' wake-ups.
  static std::pair<SessionSendQueue, SendQueueDrain> create(boost::asio::any_io_executor executor);

  // Never waits. On any error the frame is released.
  std::expected<void, SendQueueError> push(FramePush push) const;
  // Whether `lane`'s writer has stopped: every push on it now fails with
  // Closed, so a producer can leave unmade what could only be dropped.
  bool lane_closed(unsigned lane) const;

 private:
  explicit SessionSendQueue(std::shared_ptr<detail::SendQueueHandleRecord> record)
      : record_(std::move(record)) {}
  std::shared_ptr<detail::SendQueueHandleRecord> record_;
};

// The writers' side. `next_frame(lane)` has one consumer per lane.
class SendQueueDrain {
 public:
  // The next frame of `lane` to write: slot values first (index order, a
  // slot held back by a queued Supersede frame skipped), then the oldest
  // queued frame. Nothing once the lane is closed, or once it is empty and
  // every handle is gone.
  boost::asio::awaitable<std::optional<SharedFrame>> next_frame(unsigned lane) const;

  // The writer of `lane` stopped: releases what is still queued or slotted;
  // every later push on that lane fails with Closed.
  void close_lane(unsigned lane) const;

  // For tests and diagnostics.
  std::size_t queued_frames(unsigned lane) const;
  std::uint64_t queued_bytes(unsigned lane) const;

 private:
  friend class SessionSendQueue;
  explicit SendQueueDrain(std::shared_ptr<detail::SendQueueShared> shared)
      : shared_(std::move(shared)) {}
  std::shared_ptr<detail::SendQueueShared> shared_;
};

inline void close_send_queue_lane(const SendQueueDrain& drain, unsigned lane) {
  drain.close_lane(lane);
}

}  // namespace corvane::link

template <>
struct fmt::formatter<corvane::link::SendQueueError> : fmt::formatter<std::string_view> {
  auto format(corvane::link::SendQueueError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(corvane::link::message(e), ctx);
  }
};
