// Session message transport: the thin layer between session messages and
// lane streams. Receiving reads the next frame of an ordered lane through its
// merge and decodes one message, skipping messages of a newer peer and
// refusing messages that belong on the other lane; writing puts one sealed
// frame on a lane stream with a 10 s stall limit.
//
// A receiver belongs to the one task that reads its lane; a write belongs to
// the one task that owns the send stream.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "link/lane_conn.h"
#include "link/merge.h"
#include "proto/controller_msg.h"
#include "proto/frame_read.h"
#include "proto/host_msg.h"
#include "proto/rules.h"

namespace corvane::link {

inline constexpr auto kSessionWriteStallLimit = std::chrono::seconds(10);

// The message lane an ordered merge reads.
inline proto::Lane message_lane_of(LaneKind kind) {
  return kind.tag == LaneKind::Tag::Bulk ? proto::Lane::Bulk : proto::Lane::Control;
}

// The next message of the lane `merge` reads: a message, nothing once the
// lane's merge has ended, or an error. `decode(bytes)` gives a
// `cbor::DecodeResult<cbor::TopLevel<Msg>>` (a message, or the variant number
// of a message from a newer peer); `lane_of(message)` the lane the message
// belongs to. Merge errors are returned as they are; a decoding error other
// than a newer top-level variant as the frame error "encoding error: ..."
// (its `FrameReadError` attached); a message on the other lane fails with
// "a message on the wrong lane".
template <class Msg, class Decode, class LaneOf>
boost::asio::awaitable<Result<std::optional<Msg>>> recv_session_message(Merge& merge, Decode decode,
                                                                       LaneOf lane_of) {
  const proto::Lane lane = message_lane_of(merge.kind());
  for (;;) {
    MergeOutput out = co_await merge.next_frame();
    if (std::holds_alternative<MergeEnd>(out)) co_return std::optional<Msg>{};
    if (auto* error = std::get_if<Error>(&out)) co_return std::unexpected(std::move(*error));
    auto* frame = std::get_if<MergedFrame>(&out);
    if (frame == nullptr) continue;  // video reports; ordered lanes have none
    auto decoded = decode(std::span<const std::uint8_t>(frame->plaintext));
    if (!decoded) {
      co_return std::unexpected(
          proto::FrameReadError::frame(proto::FrameError::decode(std::move(decoded).error())).to_error());
    }
    if (decoded->is_newer()) {
      log::get("corvane_link::transport")
          ->debug("skipping a message from a newer peer variant={}", decoded->newer_variant.to_string());
      continue;
    }
    Msg message = std::move(*decoded->message);
    if (lane_of(message) != lane) co_return std::unexpected(Error(std::string(proto::kWrongLane)));
    co_return std::optional<Msg>(std::move(message));
  }
}

// The host reads the controller's messages, the controller the host's, each
// lane through its merge (Control or Bulk).
boost::asio::awaitable<Result<std::optional<proto::ControllerMsg>>> recv_controller_message(
    Merge& receiver);
boost::asio::awaitable<Result<std::optional<proto::HostMsg>>> recv_host_message(Merge& receiver);

// Writes one whole sealed frame; "session writer stalled" when the write
// hasn't completed 10 s after it began (the write is abandoned), or the
// stream's write error.
boost::asio::awaitable<Result<void>> write_session_frame(LaneSendStream& stream, Clock& clock,
                                                         Bytes frame);
boost::asio::awaitable<Result<void>> write_session_frame(
    LaneSendStream& stream, Clock& clock, std::span<const std::uint8_t> frame);

}  // namespace corvane::link
