// ControllerMsg as a host reads it from a lane.
#include <span>

#include "fuzz/fuzz_check.h"
#include "proto/controller_msg.h"

// A body the decoder refuses ends the run quietly; only a message it knows goes on to the round
// trip and the lane lookup.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::proto;
  auto r = decode_controller_msg(std::span(data, size));
  if (r && !r->is_newer()) {
    corvane::fuzz::check_round_trip(*r->message, [](std::span<const std::uint8_t> b) {
      auto again = decode_controller_msg(b);
      using Out = cbor::DecodeResult<ControllerMsg>;
      if (!again) return Out(std::unexpected(again.error()));
      // Bytes written from a known message must not come back as newer; turning that into an error
      // keeps the dereference below to results that hold a message.
      if (again->is_newer()) return Out(std::unexpected(cbor::DecodeError::message("read back as newer")));
      return Out(*again->message);
    });
    (void)controller_msg_lane(*r->message);
  }
  return 0;
}
