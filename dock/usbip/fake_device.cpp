#include "dock/usbip/fake_device.h"

#include <cstdlib>
#include <cstring>

namespace corvane::dock::testing {

namespace {

UsbDescriptors fake_descriptors(bool with_iso, std::uint8_t speed) {
  static constexpr std::uint8_t device[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 0, 1};
  std::vector<std::uint8_t> c{9, 2, 0, 0, 2, 1, 0, 0xC0, 50,
                              9, 4, 0, 0, 2, 3, 0, 0, 0,
                              7, 5, 0x81, 3, 8, 0, 1,
                              7, 5, 0x02, 2, 64, 0, 0,
                              9, 4, 1, 0, 0, 1, 2, 0, 0,
                              9, 4, 1, 1, 1, 1, 2, 0, 0};
  if (with_iso) c.insert(c.end(), {7, 5, 0x83, 0x0D, 96, 0, 1});
  c[2] = static_cast<std::uint8_t>(c.size());
  auto d = UsbDescriptors::create(device, c, static_cast<UsbSpeed>(speed));
  if (!d) std::abort();
  return std::move(*d).with_string(1, "Test").with_string(2, "Fake Device");
}

}  // namespace

FakeDevice::FakeDevice(bool with_iso, std::uint8_t speed) : descriptors_(fake_descriptors(with_iso, speed)) {}

ControlResult FakeDevice::control(const SetupPacket& setup, std::span<const std::uint8_t>, std::span<std::uint8_t> in) {
  if (setup.request_type == 0xC0 && setup.request == 1 && !vendor_answer.empty()) {
    return ControlResult::copy(vendor_answer, in);
  }
  return ControlResult::not_handled();
}

std::optional<std::size_t> FakeDevice::data_in(std::uint8_t endpoint, std::span<std::uint8_t> buffer) {
  std::lock_guard lock(mutex_);
  if (endpoint != 0x81 || reports_.empty()) return std::nullopt;
  const auto report = std::move(reports_.front());
  reports_.pop_front();
  const std::size_t n = std::min(report.size(), buffer.size());
  if (n > 0) std::memcpy(buffer.data(), report.data(), n);  // a zero-length request has no buffer
  return n;
}

std::size_t FakeDevice::iso_in(std::uint8_t endpoint, std::uint64_t frame, std::span<std::uint8_t> buffer) {
  std::lock_guard lock(mutex_);
  iso_frames_.push_back(frame);
  if (endpoint != 0x83) return 0;
  const std::size_t n = std::min(iso_bytes, buffer.size());
  for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<std::uint8_t>(frame + i);
  return n;
}

void FakeDevice::event(const LinkEvent& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

void FakeDevice::push_report(std::vector<std::uint8_t> report) {
  {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(report));
  }
  complete_pending_in(link(), [this](std::span<std::uint8_t> buffer) { return data_in(0x81, buffer); });
}

std::vector<LinkEvent> FakeDevice::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::uint64_t> FakeDevice::iso_frames() const {
  std::lock_guard lock(mutex_);
  return iso_frames_;
}

}  // namespace corvane::dock::testing
