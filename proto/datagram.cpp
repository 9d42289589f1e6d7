/*
 * Decodes both datagram directions through the shared top-level CBOR decoder, and supplies the
 * wire definitions matching the header's extern declarations; a new datagram type needs both.
 */
#include "proto/datagram.h"

namespace corvane::proto {

cbor::DecodeResult<cbor::TopLevel<ControllerDatagram>> decode_controller_datagram(
    std::span<const std::uint8_t> body) {
  return cbor::decode_top_level<ControllerDatagram>(body);
}

cbor::DecodeResult<cbor::TopLevel<HostDatagram>> decode_host_datagram(std::span<const std::uint8_t> body) {
  return cbor::decode_top_level<HostDatagram>(body);
}

CORVANE_CBOR_WIRE_DEFINE(ControllerDatagram)
CORVANE_CBOR_WIRE_DEFINE(HostDatagram)

}  // namespace corvane::proto
