// How each HostMsg leaves the host: the frame, the lane that carries it, and
// how the session send queue holds it. Most messages queue in order; the
// media path, the display list, the pointer and the rumble of pads 0..3 go
// into latest-value slots of the control lane, where a newer value replaces
// one still waiting. A hello, which carries the display list itself, clears
// the display-list slot.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "proto/host_msg.h"

namespace corvane::proto {

// A whole frame (u32 little-endian body length, then the CBOR body), shared
// and immutable so queueing and dropping never copy it.
using SharedFrame = std::shared_ptr<const std::vector<std::uint8_t>>;

enum class QueueMode : std::uint8_t {
  Queued,              // behind the frames already waiting on its lane
  QueuedClearingSlot,  // queued; once accepted, discards the value waiting in `slot`
  LatestValue,         // into control-lane slot `slot`, replacing the value there
};

// The latest-value slots of the control lane.
inline constexpr unsigned kMediaPathSlot = 0;
inline constexpr unsigned kDisplaysSlot = 1;
inline constexpr unsigned kCursorSlot = 2;
inline constexpr unsigned kFirstRumbleSlot = 3;  // pads 0..3 use slots 3..6
inline constexpr unsigned kSlotCount = 7;
// Rumble of a pad from this number on is queued in order.
inline constexpr std::uint8_t kSlottedRumblePads = 4;

struct QueuedFrame {
  QueueMode mode = QueueMode::Queued;
  unsigned slot = 0;          // QueuedClearingSlot and LatestValue only
  Lane lane = Lane::Control;  // a LatestValue frame always travels on the control lane
  SharedFrame frame;
};

// The lane of a HostMsg: clipboard text, pointer images, file-manager answers
// and the clipboard-file `Offer` and `Listing` take the bulk lane; everything
// else the control lane. The controller checks received messages with it.
Lane host_msg_lane(const HostMsg& msg);

// Frames `msg` (written straight into a buffer that starts with room for 88
// bytes and becomes the shared frame without a copy) and places it. Cannot
// fail; the message stays with the caller.
QueuedFrame encode_host_msg_frame(const HostMsg& msg);

}  // namespace corvane::proto
