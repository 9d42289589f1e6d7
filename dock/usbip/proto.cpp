#include "dock/usbip/proto.h"

#include <charconv>
#include <cstring>

#include "dock/usbip/socket.h"

namespace corvane::dock::usbip {

std::array<std::uint8_t, kOpHeaderSize> encode_op_header(const OpHeader& h) {
  std::array<std::uint8_t, kOpHeaderSize> b{};
  put_be16(&b[0], h.version);
  put_be16(&b[2], h.code);
  put_be32(&b[4], h.status);
  return b;
}

OpHeader decode_op_header(const std::uint8_t* b) { return OpHeader{be16(b), be16(b + 2), be32(b + 4)}; }

std::string format_busid(std::uint16_t bus, std::uint16_t device) { return fmt::format("{}-{}", bus, device); }

std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_busid(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view part) -> std::optional<std::uint16_t> {
    std::uint16_t v = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    return v;
  };
  const auto bus = number(text.substr(0, dash));
  const auto device = number(text.substr(dash + 1));
  if (!bus || !device || format_busid(*bus, *device) != text) return std::nullopt;
  return std::pair{*bus, *device};
}

std::string busid_field_text(const std::uint8_t* field) {
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(field, 0, kBusidSize));
  return std::string(reinterpret_cast<const char*>(field), end ? static_cast<std::size_t>(end - field) : kBusidSize);
}

std::array<std::uint8_t, kDeviceRecordSize> encode_device_record(std::uint16_t bus, std::uint16_t device,
                                                                 const UsbDescriptors& d) {
  std::array<std::uint8_t, kDeviceRecordSize> r{};
  const std::string busid = format_busid(bus, device);
  const std::string path = fmt::format("/sys/devices/platform/corvane-dock/{}", busid);
  std::memcpy(&r[0], path.data(), std::min<std::size_t>(path.size(), 255));
  std::memcpy(&r[256], busid.data(), std::min<std::size_t>(busid.size(), 31));
  put_be32(&r[288], bus);
  put_be32(&r[292], device);
  put_be32(&r[296], static_cast<std::uint32_t>(d.speed()));
  put_be16(&r[300], d.vendor_id());
  put_be16(&r[302], d.product_id());
  put_be16(&r[304], d.bcd_device());
  r[306] = d.device()[4];
  r[307] = d.device()[5];
  r[308] = d.device()[6];
  r[309] = d.configuration_value();
  r[310] = 1;
  r[311] = d.num_interfaces();
  return r;
}

std::vector<std::uint8_t> encode_interface_records(const UsbDescriptors& d) {
  std::vector<std::uint8_t> out;
  const auto blob = d.configuration();
  for (std::size_t at = 0; at + 2 <= blob.size() && blob[at] >= 2; at += blob[at]) {
    if (blob[at + 1] == 4 && blob[at] >= 9 && blob[at + 3] == 0) {
      out.insert(out.end(), {blob[at + 5], blob[at + 6], blob[at + 7], 0});
    }
  }
  return out;
}

}  // namespace corvane::dock::usbip
