// Cursor forwarding: the controller draws the host's pointer itself, from a
// picture sent once under a reference (`HostMsg::CursorImage`) and small
// messages naming the visibility and the picture to use (`HostMsg::Cursor`).
//
// A session has one CursorOwner, shared by all its encoding pipelines: its 32
// picture slots remember which pictures the controller holds, so a picture
// that comes back (an arrow after a text beam) is only named again; with
// several streams shown, only the stream whose display holds the pointer
// speaks for it. Every access is under the record's mutex; a pipeline takes
// it only after releasing its capture's lock.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/siphash.h"
#include "link/queue.h"
#include "proto/host_msg.h"
#include "src/host/capture/frame.h"

namespace corvane::host {

// A pointer picture's identity: SipHash-1-3 with zero keys over width,
// height, hot_x, hot_y (u16 LE each), the byte length of rgba (u64 LE) and
// the rgba bytes.
std::uint64_t cursor_picture_hash(const capture::CursorShape& shape);

// The session's cursor record.
class CursorOwner {
 public:
  struct Slot {
    bool occupied = false;
    std::uint64_t hash = 0;
    std::uint64_t last_used = 0;
    std::uint64_t generation = 0;
  };

  // The session, whenever it assigns displays to streams: `count` streams
  // are shown now; an owner whose stream is gone is forgotten.
  void set_stream_count(std::uint8_t count);
  // Names the stream that speaks for the pointer, as a pipeline does when
  // its display holds it (the reassignment tests start from a given owner).
  void set_owner(std::optional<std::uint8_t> owner);

  // What tests and the session look at, under the lock.
  struct Snapshot {
    std::optional<proto::CursorRef> current;
    std::array<Slot, proto::kCursorSlots> slots;
    std::uint64_t stamp = 0;
    std::uint8_t streams = 0;
    std::optional<std::uint8_t> owner;
  };
  Snapshot snapshot() const;

 private:
  friend class CursorStep;
  mutable std::mutex mutex_;
  Snapshot state_;
};

// How a pipeline hands a message to the session's send queue: one push, no
// retries.
using HostMsgSink = std::function<std::expected<void, link::SendQueueError>(const proto::HostMsg&)>;
HostMsgSink queue_sink(link::SessionSendQueue queue);

// What the step reads of the capture, under the capture's lock.
struct CursorNews {
  std::uint64_t state_counter = 0;  // raised by every visibility, pointer-here or picture change
  std::uint64_t shape_counter = 0;  // raised by every picture change
  std::int32_t visibility = 0;      // the capture's code, sent unchanged
  bool pointer_here = true;         // the pointer belongs to this capture's display
  std::shared_ptr<const capture::CursorShape> shape;
};

// One pipeline's side of cursor forwarding, kept on its thread.
class CursorStep {
 public:
  enum class Outcome { Continue, GiveUp };

  // Whether the step has to run: the capture's cursor state moved on, or an
  // earlier message could not be queued.
  bool due(std::uint64_t state_counter) const { return state_counter > seen_state_ || resend_; }
  // Sends what the controller needs to know of `news` for stream `stream`.
  // Gives up when the queue is closed or a message is too large for its lane.
  Outcome run(const CursorNews& news, CursorOwner& owner, const HostMsgSink& sink, std::uint8_t stream);
  // A capture switch: the new capture's counters start again.
  void reset() {
    seen_state_ = 0;
    seen_shape_ = 0;
  }

  std::uint64_t seen_state() const { return seen_state_; }
  std::uint64_t seen_shape() const { return seen_shape_; }
  bool resend() const { return resend_; }

 private:
  std::uint64_t seen_state_ = 0;
  std::uint64_t seen_shape_ = 0;
  bool resend_ = false;
};

}  // namespace corvane::host
