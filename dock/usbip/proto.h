// The USB/IP handshake of version 0x0111 as the Linux usbip tools speak it:
// operation headers, the device record and its interface records, and the
// busid ("bus-device", decimal without padding). Every field is big-endian.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dock/usb/descriptor.h"

namespace corvane::dock::usbip {

inline constexpr std::uint16_t kVersion = 0x0111;
inline constexpr std::uint16_t kReqDevlist = 0x8005;
inline constexpr std::uint16_t kRepDevlist = 0x0005;
inline constexpr std::uint16_t kReqImport = 0x8003;
inline constexpr std::uint16_t kRepImport = 0x0003;
inline constexpr std::size_t kOpHeaderSize = 8;
inline constexpr std::size_t kBusidSize = 32;
inline constexpr std::size_t kDeviceRecordSize = 312;

// OP_REP_IMPORT statuses of this server.
inline constexpr std::uint32_t kImported = 0;
inline constexpr std::uint32_t kRefused = 1;
inline constexpr std::uint32_t kBusy = 2;
inline constexpr std::uint32_t kNoSuchDevice = 4;

struct OpHeader {
  std::uint16_t version = kVersion;
  std::uint16_t code = 0;
  std::uint32_t status = 0;
};
std::array<std::uint8_t, kOpHeaderSize> encode_op_header(const OpHeader& h);
OpHeader decode_op_header(const std::uint8_t* bytes);

std::string format_busid(std::uint16_t bus, std::uint16_t device);
// "1-3" gives (1, 3); text that doesn't format back to itself is refused
// ("01-2", "+1-2", "1-2-3").
std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_busid(std::string_view text);
// The busid field's text: up to the first NUL, or all 32 bytes.
std::string busid_field_text(const std::uint8_t* field);

// The 312-byte record of a served device.
std::array<std::uint8_t, kDeviceRecordSize> encode_device_record(std::uint16_t bus, std::uint16_t device,
                                                                 const UsbDescriptors& descriptors);
// One 4-byte record per interface of alternate setting 0, in blob order.
std::vector<std::uint8_t> encode_interface_records(const UsbDescriptors& descriptors);

}  // namespace corvane::dock::usbip
