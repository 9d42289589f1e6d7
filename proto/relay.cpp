/*
 * Settles which relay protocol version two sides can share, and turns relay control messages into
 * frames and back. Both negotiate functions only fill in the bounds a hello leaves out and then
 * rely on negotiate_relay_version. The encoders append to the caller's buffer, while the decoders
 * take a frame's body alone.
 */
#include "proto/relay.h"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::proto {

std::string relay_role_name(RelayRole role) {
  // Indexed by the enum's number, so the order must follow RelayRole.
  static constexpr std::array<std::string_view, 2> kNames{"Host", "Controller"};
  return cbor::open_kind_name(role, kNames);
}

std::string connect_refusal_name(ConnectRefusal refusal) {
  static constexpr std::array<std::string_view, 5> kNames{"NotFound", "RateLimited", "Busy", "Offline",
                                                          "Revoked"};
  return cbor::open_kind_name(refusal, kNames);
}

std::optional<std::uint16_t> negotiate_relay_version(std::uint16_t our_min, std::uint16_t our_max,
                                                     std::uint16_t their_min, std::uint16_t their_max) {
  // A lowest version above the highest is pulled down to it: 12 to 10 counts as 10 alone instead
  // of failing every comparison.
  our_min = std::min(our_min, our_max);
  their_min = std::min(their_min, their_max);
  const std::uint16_t negotiated = std::min(our_max, their_max);
  // Ranges 8 to 10 and 9 to 12 give 10, as 9 is not above it; 10 to 10 and 11 to 12 give nothing,
  // as 11 is.
  if (std::max(our_min, their_min) > negotiated) return std::nullopt;
  return negotiated;
}

std::optional<std::uint16_t> negotiate_with_server(const ServerHello& hello) {
  // The relay's `version` is its highest: 12 with a minimum of 9 settles on 10, but 12 without a
  // minimum means 12 alone and fails.
  return negotiate_relay_version(kRelayProtocolVersion, kRelayProtocolVersion,
                                 hello.min_version.value_or(hello.version), hello.version);
}

std::optional<std::uint16_t> negotiate_with_client(const ClientHello& hello, std::uint16_t relay_min,
                                                   std::uint16_t relay_max) {
  // An older client without a range speaks its `version` alone.
  const std::uint16_t max = hello.max_version.value_or(hello.version);
  // Falls back to `max`, not to `version`, so a hello with only a maximum counts as that one
  // version.
  const std::uint16_t min = hello.min_version.value_or(max);
  return negotiate_relay_version(relay_min, relay_max, min, max);
}

void encode_client_hello_frame(std::vector<std::uint8_t>& buffer, const ClientHello& hello) {
  encode_frame(buffer, hello);
}
void encode_client_msg_frame(std::vector<std::uint8_t>& buffer, const ClientMsg& message) {
  encode_frame(buffer, message);
}
void encode_server_hello_frame(std::vector<std::uint8_t>& buffer, const ServerHello& hello) {
  encode_frame(buffer, hello);
}
void encode_server_msg_frame(std::vector<std::uint8_t>& buffer, const ServerMsg& message) {
  encode_frame(buffer, message);
}

cbor::DecodeResult<ClientHello> decode_client_hello(std::span<const std::uint8_t> body) {
  return cbor::decode<ClientHello>(body);
}
cbor::DecodeResult<ServerHello> decode_server_hello(std::span<const std::uint8_t> body) {
  return cbor::decode<ServerHello>(body);
}
cbor::DecodeResult<cbor::TopLevel<ClientMsg>> decode_client_msg(std::span<const std::uint8_t> body) {
  return cbor::decode_top_level<ClientMsg>(body);
}
cbor::DecodeResult<cbor::TopLevel<ServerMsg>> decode_server_msg(std::span<const std::uint8_t> body) {
  return cbor::decode_top_level<ServerMsg>(body);
}

std::string format_control_code(std::uint32_t code) {
  // Padding guarantees at least six digits, so position 3 always exists: 42 becomes 000042, then
  // "000 042", and 1234567 becomes "123 4567".
  std::string digits = fmt::format("{:06}", code);
  digits.insert(3, 1, ' ');
  return digits;
}

CORVANE_CBOR_WIRE_DEFINE(ClientMsg)
CORVANE_CBOR_WIRE_DEFINE(ServerMsg)

}  // namespace corvane::proto
