/*
 * Passes framed messages from any number of producers to one writer per lane. A push checks size,
 * closure and limits in that order, stores the frame under the lane's mutex and then notifies the
 * writer, which takes one frame at a time and sleeps when it finds none. The two lanes share no
 * state, so closing or filling one leaves the other working. Producers and writers hold separate
 * objects, which is how the end of the last producer can be noticed.
 */
#include "link/queue.h"

#include <cassert>
#include <cstdlib>

#include "base/notifier.h"

namespace corvane::link {

std::string_view message(SendQueueError error) {
  switch (error) {
    case SendQueueError::Full: return "the session's send queue is full";
    case SendQueueError::Closed: return "the session's send queue is closed";
    case SendQueueError::TooLarge: return "message exceeds its lane's frame budget";
  }
  return "the session's send queue is closed";
}

namespace detail {

// The mutex guards everything below it. slots and supersede have the same length, supersede[i]
// counts the Supersede frames for slot i still in the queue, and queued_bytes is the sum of the
// queued frames' sizes, without slot values.
struct SendLane {
  explicit SendLane(boost::asio::any_io_executor ex, unsigned slots)
      : wake(ex), slots(slots), supersede(slots, 0) {}

  Notifier wake;
  std::mutex mutex;
  std::vector<SharedFrame> slots;  // empty pointer: no value
  std::vector<std::uint64_t> supersede;
  std::deque<QueuedFrame> queue;
  std::uint64_t queued_bytes = 0;
  bool closed = false;
  // Unlike closed, this lets the writer finish what is left before it stops.
  bool senders_gone = false;
};

struct SendQueueShared {
  // A mutex can't be moved, so the lanes are built in place from temporaries. Lane 1 has no slots.
  explicit SendQueueShared(boost::asio::any_io_executor ex)
      : lanes{SendLane(ex, kLane0Slots), SendLane(ex, 0)} {}
  std::array<SendLane, kSendLanes> lanes;
};

// The record behind every SessionSendQueue copy; its end is the end of the
// last handle.
struct SendQueueHandleRecord {
  // The drain shares this state but not the record, so a living writer doesn't keep the senders
  // counted as present.
  std::shared_ptr<SendQueueShared> shared;
  ~SendQueueHandleRecord() {
    for (auto& lane : shared->lanes) {
      {
        std::lock_guard lock(lane.mutex);
        // Set before the notify, so that a woken writer finds it.
        lane.senders_gone = true;
      }
      lane.wake.notify();
    }
  }
};

}  // namespace detail

namespace {
detail::SendLane& lane_of(detail::SendQueueShared& shared, unsigned lane) {
  // A lane above 1 is a programming error.
  if (lane >= kSendLanes) std::abort();
  return shared.lanes[lane];
}
}  // namespace

std::pair<SessionSendQueue, SendQueueDrain> SessionSendQueue::create(
    boost::asio::any_io_executor executor) {
  auto shared = std::make_shared<detail::SendQueueShared>(executor);
  auto record = std::make_shared<detail::SendQueueHandleRecord>();
  record->shared = shared;
  return {SessionSendQueue(std::move(record)), SendQueueDrain(std::move(shared))};
}

bool SessionSendQueue::lane_closed(unsigned lane_index) const {
  // The answer can be out of date once the lock is released; push checks again for itself.
  detail::SendLane& lane = lane_of(*record_->shared, lane_index);
  std::lock_guard lock(lane.mutex);
  return lane.closed;
}

std::expected<void, SendQueueError> SessionSendQueue::push(FramePush push) const {
  if (!push.frame) std::abort();
  const std::uint64_t length = push.frame->size();
  const std::uint64_t budget =
      (push.lane == 1 && push.kind != PushKind::Latest) ? kLaneLimits[1].frame_budget
                                                        : kLaneLimits[0].frame_budget;
  // On lane 0 a buffer of 65,516 bytes just fits (65,516 + 20 = 65,536), and one of 65,517 does
  // not.
  if (length + kSealGrowth > budget) return std::unexpected(SendQueueError::TooLarge);
  const unsigned index = push.kind == PushKind::Latest ? 0 : push.lane;
  detail::SendLane& lane = lane_of(*record_->shared, index);
  SharedFrame released;  // let go after the lock
  {
    std::lock_guard lock(lane.mutex);
    // Comes before the slot checks, so a closed lane answers Closed whatever the slot number.
    if (lane.closed) return std::unexpected(SendQueueError::Closed);
    if (push.kind == PushKind::Latest) {
      if (push.slot >= lane.slots.size()) std::abort();
      released = std::exchange(lane.slots[push.slot], std::move(push.frame));
    } else {
      const LaneLimits& limits = kLaneLimits[index];
      if (lane.queue.size() >= limits.max_frames) return std::unexpected(SendQueueError::Full);
      // Lane 1 holds two frames of the largest size, 2 × 2,097,132 = 4,194,264 bytes, within its
      // 4,194,304. Lane 0 is bounded by its frame count alone.
      if (!lane.queue.empty() && limits.max_bytes != UINT64_MAX &&
          lane.queued_bytes + length > limits.max_bytes) {
        return std::unexpected(SendQueueError::Full);
      }
      // Reached only after the limits have passed, so a Supersede refused as Full leaves the
      // slot's value in place.
      if (push.kind == PushKind::Supersede) {
        if (push.slot >= lane.slots.size()) std::abort();
        released = std::move(lane.slots[push.slot]);
        lane.slots[push.slot].reset();
        ++lane.supersede[push.slot];
      }
      lane.queue.push_back(QueuedFrame{push.kind, push.slot, std::move(push.frame)});
      lane.queued_bytes += length;
    }
  }
  lane.wake.notify();
  return {};
}

boost::asio::awaitable<std::optional<SharedFrame>> SendQueueDrain::next_frame(unsigned lane_index) const {
  detail::SendLane& lane = lane_of(*shared_, lane_index);
  for (;;) {
    // The notifier keeps a permit for every push since the last wait, so a
    // push between this check and the wait below is not missed.
    {
      std::lock_guard lock(lane.mutex);
      if (lane.closed) co_return std::nullopt;
      for (std::size_t i = 0; i < lane.slots.size(); ++i) {
        // A value behind a queued Supersede frame is skipped, not lost: it becomes eligible when
        // the count is back at zero.
        if (lane.supersede[i] == 0 && lane.slots[i]) {
          SharedFrame f = std::move(lane.slots[i]);
          lane.slots[i].reset();
          co_return f;
        }
      }
      if (!lane.queue.empty()) {
        QueuedFrame q = std::move(lane.queue.front());
        lane.queue.pop_front();
        // The size must be read before the frame is moved out below.
        lane.queued_bytes -= q.frame->size();
        if (q.kind == PushKind::Supersede) --lane.supersede[q.slot];
        co_return std::move(q.frame);
      }
      // An empty queue means every supersede count is zero, so no held-back value can be left
      // behind here.
      if (lane.senders_gone) co_return std::nullopt;
    }
    // The mutex is released before suspending, so producers can push while the writer sleeps.
    co_await lane.wake.wait();
  }
}

void SendQueueDrain::close_lane(unsigned lane_index) const {
  detail::SendLane& lane = lane_of(*shared_, lane_index);
  // Declared outside the locked block, so the frames are released after the mutex is.
  std::deque<QueuedFrame> queue;
  std::vector<SharedFrame> slots;
  {
    std::lock_guard lock(lane.mutex);
    lane.closed = true;
    queue.swap(lane.queue);
    lane.queued_bytes = 0;
    // Swapping in an equal number of empty pointers keeps the slot count unchanged.
    slots.resize(lane.slots.size());
    slots.swap(lane.slots);
    for (auto& c : lane.supersede) c = 0;
  }
  // Wakes a writer asleep in next_frame, which then sees closed and returns nothing.
  lane.wake.notify();
}

std::size_t SendQueueDrain::queued_frames(unsigned lane_index) const {
  detail::SendLane& lane = lane_of(*shared_, lane_index);
  std::lock_guard lock(lane.mutex);
  return lane.queue.size();
}

std::uint64_t SendQueueDrain::queued_bytes(unsigned lane_index) const {
  detail::SendLane& lane = lane_of(*shared_, lane_index);
  std::lock_guard lock(lane.mutex);
  return lane.queued_bytes;
}

}  // namespace corvane::link
