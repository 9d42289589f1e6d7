// A byte stream read frame by frame in arbitrary pieces, each body decoded as
// a ControllerMsg as a host's lane reader does. The first input byte picks
// how the stream arrives (piece sizes) and the reader's limit.
#include <algorithm>
#include <span>
#include <vector>

#include "proto/controller_msg.h"
#include "proto/frame_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::proto;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  const std::uint32_t limit = (mode & 0x80) ? 64 : 65'536;
  const std::size_t piece = (mode & 0x7f) + 1;

  FrameReader reader(limit);
  std::vector<std::uint8_t> body;
  std::size_t at = 0;
  std::size_t frames = 0;
  while (true) {
    auto room = reader.space(body);
    if (!room) break;
    if (room->empty()) std::abort();  // an open frame always has room
    if (at == stream.size()) {
      (void)reader.end_of_stream();
      break;
    }
    const std::size_t n = std::min({room->size(), piece, stream.size() - at});
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, room->begin());
    at += n;
    auto done = reader.advance(n, body);
    if (!done) break;
    if (!*done) continue;
    ++frames;
    if (body.size() > limit) std::abort();
    auto msg = decode_controller_msg(body);
    if (!msg) (void)FrameReadError::frame(FrameError::decode(msg.error())).text();
  }
  (void)frames;
  return 0;
}
