#include "proto/host_msg.h"

#include "base/encoding.h"

namespace corvane::proto {

bool is_usable_cursor_image(const CursorRef& reference, const CursorShape& image) {
  return reference.slot < kCursorSlots && image.width != 0 && image.height != 0 &&
         image.rgba.size() == cursor_image_len(image.width, image.height);
}

std::string encode_base64_standard(std::span<const std::uint8_t> bytes) { return encode_base64(bytes); }

std::string_view host_msg_name(const HostMsg& msg) {
  return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::kName; }, cbor::variant_base(msg));
}

void encode_host_msg(std::vector<std::uint8_t>& buffer, const HostMsg& msg) { cbor::encode(buffer, msg); }

bool is_newer_message(const cbor::DecodeError& error, std::span<const std::uint8_t> body) {
  return error.kind() == cbor::ErrorKind::UnknownVariant && error.position().has_value() &&
         error.position() == cbor::cbor_enum_header_end(body);
}

cbor::DecodeResult<HostMsg> decode_host_msg(std::span<const std::uint8_t> bytes) {
  auto msg = cbor::decode<HostMsg>(bytes);
  if (msg || is_newer_message(msg.error(), bytes)) return msg;
  return std::unexpected(cbor::forbid_unknown_variant(std::move(msg).error()));
}

CORVANE_CBOR_WIRE_DEFINE(HostMsg)
CORVANE_CBOR_WIRE_DEFINE(DisplayInfo)

}  // namespace corvane::proto
