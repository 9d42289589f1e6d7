// For the test relay's clients in tests and benchmarks: the next message the
// relay sent on a client's control stream.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "link/lane_conn.h"
#include "link/wire.h"
#include "proto/relay.h"

namespace corvane::tools::relay {

// Messages of a newer version are skipped; the stream's end is an error.
inline boost::asio::awaitable<Result<proto::ServerMsg>> next_server_msg(link::LaneRecvStream& recv) {
  for (;;) {
    auto body = co_await link::read_frame(recv, proto::kRelayControlFrameLimit);
    if (!body) co_return fail(body.error().to_error());
    if (!*body) co_return fail("the relay ended the control stream");
    auto msg = proto::decode_server_msg(**body);
    if (!msg) co_return fail(msg.error().to_error());
    if (msg->message) co_return std::move(*msg->message);
  }
}

}  // namespace corvane::tools::relay
