// How the session's display and application logic sends a HostMsg: framed
// and pushed on the session's send queue, in its lane or slot. A failed push
// (queue closed, full, frame too large) comes back as the error, and the
// caller does not count the message as sent.
#pragma once

#include <functional>

#include "base/error.h"
#include "link/host/streams.h"
#include "link/queue.h"
#include "proto/host_msg.h"

namespace corvane::host {

using HostMsgSender = std::function<Result<void>(const proto::HostMsg&)>;

// The sender over the session's send queue.
inline HostMsgSender queue_sender(link::SessionSendQueue queue) {
  return [queue = std::move(queue)](const proto::HostMsg& msg) -> Result<void> {
    if (auto r = link::host::queue_host_msg(queue, msg); !r) return std::unexpected(link::to_error(r.error()));
    return {};
  };
}

}  // namespace corvane::host
