#include "dock/usb/descriptor.h"

#include <algorithm>

#include "base/utf16.h"

namespace corvane::dock {

namespace {

constexpr std::uint8_t kInterfaceType = 4;
constexpr std::uint8_t kEndpointType = 5;

}  // namespace

std::expected<UsbDescriptors, std::string> UsbDescriptors::create(std::span<const std::uint8_t> device,
                                                                  std::span<const std::uint8_t> configuration,
                                                                  UsbSpeed speed) {
  using R = std::expected<UsbDescriptors, std::string>;
  if (device.size() != 18 || device[0] != 18 || device[1] != 1) return R(std::unexpect, "device descriptor header");
  if (device[17] != 1) return R(std::unexpect, "exactly one configuration is supported");
  if (configuration.size() < 9 || configuration[0] != 9 || configuration[1] != 2) {
    return R(std::unexpect, "configuration descriptor header");
  }
  if (static_cast<std::size_t>(configuration[2] | (configuration[3] << 8)) != configuration.size()) {
    return R(std::unexpect, "wTotalLength does not match the configuration length");
  }
  UsbDescriptors d;
  bool inside_interface = false;
  std::uint8_t current_interface = 0;
  std::size_t at = 0;
  while (at < configuration.size()) {
    const std::size_t length = configuration[at];
    if (length < 2 || at + length > configuration.size()) {
      return R(std::unexpect, "descriptor length runs past the configuration");
    }
    const std::uint8_t type = configuration[at + 1];
    if (type == kInterfaceType && length >= 9) {
      d.interfaces_.emplace_back(configuration[at + 2], configuration[at + 3]);
      current_interface = configuration[at + 2];
      inside_interface = true;
    } else if (type == kEndpointType && length >= 7) {
      if (!inside_interface) return R(std::unexpect, "endpoint outside an interface");
      const std::uint8_t address = configuration[at + 2];
      if ((address & 0x0F) == 0) return R(std::unexpect, "endpoint 0 cannot be declared");
      EndpointInfo& e = d.endpoints_[endpoint_slot(address)];
      e.max_packet_size = static_cast<std::uint16_t>((configuration[at + 4] | (configuration[at + 5] << 8)) & 0x07FF);
      e.address = address;
      e.interval = configuration[at + 6];
      e.interface = current_interface;
      e.transfer_type = configuration[at + 3] & 3;
    }
    at += length;
  }
  const auto alternates_0 = std::ranges::count_if(d.interfaces_, [](const auto& i) { return i.second == 0; });
  if (alternates_0 != configuration[4]) return R(std::unexpect, "bNumInterfaces does not match the interface descriptors");
  std::ranges::copy(device, d.device_.begin());
  d.configuration_.assign(configuration.begin(), configuration.end());
  d.speed_ = speed;
  d.strings_.emplace_back(kLanguageIdDescriptor.begin(), kLanguageIdDescriptor.end());
  return d;
}

UsbDescriptors UsbDescriptors::with_string(std::uint8_t index, std::string_view text) && {
  std::u16string units = utf8_to_utf16(text);
  if (units.size() > 126) units.resize(126);
  std::vector<std::uint8_t> descriptor;
  descriptor.reserve(2 + 2 * units.size());
  descriptor.push_back(static_cast<std::uint8_t>(2 + 2 * units.size()));
  descriptor.push_back(3);
  for (char16_t u : units) {
    descriptor.push_back(static_cast<std::uint8_t>(u & 0xFF));
    descriptor.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  if (strings_.size() <= index) strings_.resize(std::size_t{index} + 1);
  strings_[index] = std::move(descriptor);
  return std::move(*this);
}

std::optional<std::span<const std::uint8_t>> UsbDescriptors::find_class_descriptor(std::uint8_t interface,
                                                                                    std::uint8_t descriptor_type) const {
  bool open = false;
  for (std::size_t at = 0; at + 2 <= configuration_.size();) {
    const std::size_t length = configuration_[at];
    const std::uint8_t type = configuration_[at + 1];
    if (type == kInterfaceType && length >= 9) {
      if (open) return std::nullopt;
      open = configuration_[at + 2] == interface && configuration_[at + 3] == 0;
    } else if (open && type == descriptor_type) {
      return std::span(configuration_).subspan(at, length);
    }
    at += length;
  }
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 10>> UsbDescriptors::device_qualifier() const {
  if (speed_ != UsbSpeed::High) return std::nullopt;
  return std::array<std::uint8_t, 10>{10, 6, device_[2], device_[3], device_[4], device_[5], device_[6], device_[7], 1, 0};
}

const EndpointInfo* UsbDescriptors::endpoint(std::uint8_t address) const {
  const EndpointInfo& e = endpoints_[endpoint_slot(address)];
  return e.empty() ? nullptr : &e;
}

bool UsbDescriptors::has_interface(std::uint8_t number, std::uint8_t alternate) const {
  return std::ranges::find(interfaces_, std::pair{number, alternate}) != interfaces_.end();
}

std::optional<std::span<const std::uint8_t>> UsbDescriptors::string(std::uint8_t index) const {
  if (index >= strings_.size() || strings_[index].empty()) return std::nullopt;
  return std::span(strings_[index]);
}

}  // namespace corvane::dock
