// A virtual USB device's descriptor set: the device descriptor, its one
// configuration (kept verbatim), string descriptors, the bus speed, and the
// interface and endpoint tables derived from the configuration. Built and
// validated once when the device is created, read-only afterwards; the
// USB/IP server describes the device from it and the device link answers
// standard requests and routes transfers by it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::dock {

// The numbering of the USB/IP device record.
enum class UsbSpeed : std::uint32_t { Low = 1, Full = 2, High = 3 };

inline constexpr std::uint8_t kEmptyEndpoint = 255;

struct EndpointInfo {
  std::uint16_t max_packet_size = 0;  // wMaxPacketSize & 0x07FF
  std::uint8_t address = 0;
  std::uint8_t interval = 0;
  std::uint8_t interface = 0;
  std::uint8_t transfer_type = kEmptyEndpoint;  // 0 control, 1 iso, 2 bulk, 3 interrupt
  bool empty() const { return transfer_type == kEmptyEndpoint; }
};

// 04 03 09 04: one language, English (United States).
inline constexpr std::array<std::uint8_t, 4> kLanguageIdDescriptor{4, 3, 0x09, 0x04};

// The endpoint table's slot of an address: the number for OUT, number + 16 for IN.
inline constexpr std::size_t endpoint_slot(std::uint8_t address) {
  return (address & 0x0F) + ((address & 0x80) ? 16 : 0);
}

class UsbDescriptors {
 public:
  // Validates the set; the error is the reason ("wTotalLength does not match
  // the configuration length").
  static std::expected<UsbDescriptors, std::string> create(std::span<const std::uint8_t> device,
                                                           std::span<const std::uint8_t> configuration,
                                                           UsbSpeed speed);

  // Sets string `index` (UTF-8 text, encoded as at most 126 UTF-16 units).
  UsbDescriptors with_string(std::uint8_t index, std::string_view text) &&;

  // One class descriptor of interface `interface` (alternate setting 0):
  // its bLength bytes, or none.
  std::optional<std::span<const std::uint8_t>> find_class_descriptor(std::uint8_t interface,
                                                                      std::uint8_t descriptor_type) const;
  // 10 bytes at high speed, else none.
  std::optional<std::array<std::uint8_t, 10>> device_qualifier() const;

  // The slot of `address`, or none when that endpoint is not declared.
  const EndpointInfo* endpoint(std::uint8_t address) const;
  bool has_interface(std::uint8_t number, std::uint8_t alternate) const;
  // None past the table's end or for an empty entry.
  std::optional<std::span<const std::uint8_t>> string(std::uint8_t index) const;

  const std::array<std::uint8_t, 18>& device() const { return device_; }
  std::span<const std::uint8_t> configuration() const { return configuration_; }
  UsbSpeed speed() const { return speed_; }
  const std::vector<std::pair<std::uint8_t, std::uint8_t>>& interfaces() const { return interfaces_; }
  const std::array<EndpointInfo, 32>& endpoints() const { return endpoints_; }

  std::uint16_t vendor_id() const { return le16(8); }
  std::uint16_t product_id() const { return le16(10); }
  std::uint16_t bcd_device() const { return le16(12); }
  std::uint8_t configuration_value() const { return configuration_[5]; }
  std::uint8_t num_interfaces() const { return configuration_[4]; }
  bool self_powered() const { return (configuration_[7] & 0x40) != 0; }

 private:
  UsbDescriptors() = default;
  std::uint16_t le16(std::size_t at) const {
    return static_cast<std::uint16_t>(device_[at] | (device_[at + 1] << 8));
  }

  std::vector<std::vector<std::uint8_t>> strings_;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> interfaces_;
  std::array<EndpointInfo, 32> endpoints_{};
  std::vector<std::uint8_t> configuration_;
  UsbSpeed speed_ = UsbSpeed::Full;
  std::array<std::uint8_t, 18> device_{};
};

}  // namespace corvane::dock
