// Test helper for lane streams: reads one to its end. Used by tests alone.
#pragma once

#include <cstdint>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "link/lane_conn.h"

namespace corvane::link::testing {

// Everything the stream delivers up to its end, or the error that ended it.
inline boost::asio::awaitable<std::expected<Bytes, StreamError>> read_to_end(LaneRecvStream& s) {
  Bytes out;
  std::uint8_t buf[9000];
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

}  // namespace corvane::link::testing
