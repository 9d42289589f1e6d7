// HostMsg as a controller reads it from a lane, and the lane it belongs on.
#include <span>

#include "fuzz/fuzz_check.h"
#include "proto/host_lanes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::proto;
  const std::span<const std::uint8_t> body(data, size);
  auto r = decode_host_msg(body);
  if (r) {
    corvane::fuzz::check_round_trip(*r, [](std::span<const std::uint8_t> b) { return decode_host_msg(b); });
    const auto queued = encode_host_msg_frame(*r);
    // The slot matters only when the mode isn't Queued, and then it must lie in 0 to kSlotCount -
    // 1.
    if (queued.mode != QueueMode::Queued && queued.slot >= kSlotCount) std::abort();
    // The lane stored in the encoded frame and the one looked up from the message must agree.
    if (queued.lane != host_msg_lane(*r)) std::abort();
    if (const auto* image = std::get_if<host_msg::CursorImage>(&*r)) (void)is_usable_cursor_image(image->reference, image->image);
  } else {
    (void)is_newer_message(r.error(), body);
  }
  return 0;
}
