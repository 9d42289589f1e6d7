// Session datagrams in both directions.
#include <span>

#include "fuzz/fuzz_check.h"
#include "proto/datagram.h"

namespace {

// Runs `decode` twice, on the input and then on the bytes the round trip hands back. T is given by
// the caller because the lambda has to return a plain DecodeResult<T>, without the newer case that
// `decode` can report.
template <class T, class Decode>
void one(std::span<const std::uint8_t> bytes, Decode decode) {
  auto r = decode(bytes);
  if (!r || r->is_newer()) return;
  corvane::fuzz::check_round_trip(*r->message, [&](std::span<const std::uint8_t> b) {
    auto again = decode(b);
    using Out = corvane::proto::cbor::DecodeResult<T>;
    if (!again) return Out(std::unexpected(again.error()));
    if (again->is_newer()) return Out(std::unexpected(corvane::proto::cbor::DecodeError::message("newer")));
    return Out(*again->message);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::proto;
  const std::span<const std::uint8_t> bytes(data, size);
  // Both directions get the same bytes. A refusal returns from `one` alone, so the second decoder
  // still runs.
  one<ControllerDatagram>(bytes, decode_controller_datagram);
  one<HostDatagram>(bytes, decode_host_datagram);
  return 0;
}
