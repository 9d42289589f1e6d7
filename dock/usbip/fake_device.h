// A scriptable virtual device for the server's and the link's tests: an
// interrupt IN endpoint 0x81 fed from a queue, a bulk OUT endpoint 0x02 that
// keeps the default data_out, an isochronous IN endpoint 0x83 of 96-byte
// packets that writes `iso_bytes` per packet, and a second interface with
// alternate settings 0 and 1. It records the link events it receives.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "dock/usbip/link.h"

namespace corvane::dock::testing {

class FakeDevice final : public DockDevice {
 public:
  explicit FakeDevice(bool with_iso = true, std::uint8_t bus_speed = 2);

  const UsbDescriptors& descriptors() const override { return descriptors_; }
  ControlResult control(const SetupPacket& setup, std::span<const std::uint8_t> out, std::span<std::uint8_t> in) override;
  std::optional<std::size_t> data_in(std::uint8_t endpoint, std::span<std::uint8_t> buffer) override;
  std::size_t iso_in(std::uint8_t endpoint, std::uint64_t frame, std::span<std::uint8_t> buffer) override;
  void event(const LinkEvent& event) override;

  // Queues a report for 0x81 and completes a waiting request with it.
  void push_report(std::vector<std::uint8_t> report);
  std::vector<LinkEvent> events() const;
  std::vector<std::uint64_t> iso_frames() const;

  std::size_t iso_bytes = 48;
  std::vector<std::uint8_t> vendor_answer;  // answers 0xC0/1 when set

 private:
  UsbDescriptors descriptors_;
  mutable std::mutex mutex_;
  std::deque<std::vector<std::uint8_t>> reports_;
  std::vector<LinkEvent> events_;
  std::vector<std::uint64_t> iso_frames_;
};

}  // namespace corvane::dock::testing
