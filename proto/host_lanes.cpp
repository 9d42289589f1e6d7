/*
 * Decides how each host message is sent: its lane, its framed bytes and whether it waits in order
 * or replaces an older value. The message kinds given a latest-value slot here all get the control
 * lane from host_msg_lane, and that must stay so, because the slots exist only there.
 */
#include "proto/host_lanes.h"

#include "proto/frame.h"

namespace corvane::proto {

Lane host_msg_lane(const HostMsg& msg) {
  if (std::holds_alternative<host_msg::Clipboard>(msg) || std::holds_alternative<host_msg::CursorImage>(msg) ||
      std::holds_alternative<host_msg::Fs>(msg))
    return Lane::Bulk;
  // A File message with nothing in msg is not looked into and takes the control lane.
  if (const auto* file = std::get_if<host_msg::File>(&msg); file != nullptr && file->msg && file_msg_is_bulk(*file->msg))
    return Lane::Bulk;
  return Lane::Control;
}

QueuedFrame encode_host_msg_frame(const HostMsg& msg) {
  auto buffer = std::make_shared<std::vector<std::uint8_t>>();
  buffer->reserve(88);
  encode_frame(*buffer, msg);

  QueuedFrame out;
  out.lane = host_msg_lane(msg);
  out.frame = std::move(buffer);
  if (std::holds_alternative<host_msg::Hello>(msg)) {
    out.mode = QueueMode::QueuedClearingSlot;
    out.slot = kDisplaysSlot;
  } else if (std::holds_alternative<host_msg::Displays>(msg)) {
    out.mode = QueueMode::LatestValue;
    out.slot = kDisplaysSlot;
  } else if (std::holds_alternative<host_msg::Cursor>(msg)) {
    out.mode = QueueMode::LatestValue;
    out.slot = kCursorSlot;
  } else if (std::holds_alternative<host_msg::MediaPath>(msg)) {
    out.mode = QueueMode::LatestValue;
    out.slot = kMediaPathSlot;
  } else if (const auto* rumble = std::get_if<host_msg::Rumble>(&msg);
             rumble != nullptr && rumble->pad < kSlottedRumblePads) {
    // Pad 2 gets slot 3 + 2 = 5. Pads from 4 on keep the default mode and queue in order.
    out.mode = QueueMode::LatestValue;
    out.slot = kFirstRumbleSlot + rumble->pad;
  }
  return out;
}

}  // namespace corvane::proto
