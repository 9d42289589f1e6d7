// Frames: a 4-byte little-endian body length, then the body (one CBOR message,
// plain or sealed). Frames follow each other with no gap.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "proto/rules.h"

namespace corvane::proto {

// Appends one frame holding the CBOR encoding of `message` to `buffer`; bytes
// already in the buffer stay in front, so several frames can go out in one
// write. Cannot fail.
template <class T>
void encode_frame(std::vector<std::uint8_t>& buffer, const T& message) {
  const std::size_t at = buffer.size();
  buffer.insert(buffer.end(), 4, 0);
  cbor::encode(buffer, message);
  const std::size_t body = buffer.size() - at - 4;
  // A body above 4 GiB can't be framed; encoders only build frames far below
  // every reader's limit, so this is a broken invariant.
  if (body > 0xffffffffu) std::abort();
  for (int i = 0; i < 4; ++i) buffer[at + i] = static_cast<std::uint8_t>(body >> (8 * i));
}

}  // namespace corvane::proto
