// The end-to-end handshake records a host or controller reads before any key
// is agreed: the controller's introduction and the host's verdict.
#include <span>

#include "fuzz/fuzz_check.h"
#include "proto/handshake.h"

// Each of the five decoders gets the whole input, and none depends on another's outcome, so a
// refusal by one leaves the rest to run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::proto;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto intro = decode_controller_intro(bytes)) {
    const auto encoded = encode_controller_intro(*intro);
    auto again = decode_controller_intro(encoded);
    // The second encoding is compared with the first, not with the input: an input that decodes
    // but is laid out differently from what the encoder writes is no failure.
    if (!again || encode_controller_intro(*again) != encoded) std::abort();
  }
  if (auto verdict = decode_host_verdict(bytes)) {
    const auto encoded = encode_host_verdict(*verdict);
    auto again = decode_host_verdict(encoded);
    if (!again || encode_host_verdict(*again) != encoded) std::abort();
  }
  // From here the records go through the generic CBOR decoder, with the type named in each lambda
  // so that the second read expects the same record.
  if (auto init = cbor::decode<HandshakeInit>(bytes)) {
    corvane::fuzz::check_round_trip(*init, [](std::span<const std::uint8_t> b) { return cbor::decode<HandshakeInit>(b); });
    (void)noise_prologue(*init);
  }
  if (auto host = cbor::decode<HostHandshake>(bytes)) {
    corvane::fuzz::check_round_trip(*host, [](std::span<const std::uint8_t> b) { return cbor::decode<HostHandshake>(b); });
  }
  if (auto finish = cbor::decode<HandshakeFinish>(bytes)) {
    corvane::fuzz::check_round_trip(*finish,
                                    [](std::span<const std::uint8_t> b) { return cbor::decode<HandshakeFinish>(b); });
  }
  return 0;
}
