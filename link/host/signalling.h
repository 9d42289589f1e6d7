// The relay's messages to the host on its control stream: the reader task
// that decodes them one frame after another and hands each to the host
// link's main loop, and their debug text for log lines.
//
// Log target of the skipped newer messages "corvane_link::wire".
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "link/lane_conn.h"
#include "proto/relay.h"

namespace corvane::link::host {

// Largest frame body of the control stream (exactly this much is accepted).
inline constexpr std::uint32_t kSignallingFrameLimit = 65536;

// Hands one message to the main loop, waiting for room; false when the main
// loop is gone.
using ServerMsgSink = std::function<boost::asio::awaitable<bool>(proto::ServerMsg)>;

// Reads until the stream ends or fails, a frame doesn't decode (other than a
// newer top-level variant, which is skipped), or the sink refuses. Reports
// nothing: the main loop learns of the end from its own side.
boost::asio::awaitable<void> read_server_messages(LaneRecvStream& control, ServerMsgSink sink);

// The message's variant and fields for logs, with a placeholder in place of
// every secret and resume token and the size of `Incoming.init` in place of
// its bytes: `Registered { code: 123456, secret: <secret> }`.
std::string debug_text(const proto::ServerMsg& message);

}  // namespace corvane::link::host
