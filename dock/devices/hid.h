// The virtual HID keyboard and mouse: a full-speed USB HID device with one
// interrupt IN endpoint (0x81) that reports a keyboard, consumer-control
// keys, a relative mouse with high-resolution wheel and pan, and an absolute
// pointer. The host's input path feeds it events; Windows reads its reports
// through the device link. It keeps the state of every key and button and a
// queue of reports Windows has not read yet.
//
// Every input operation returns false, changing nothing, while the device is
// not on (Windows has not read the interrupt endpoint since the last reset),
// so the caller can inject the event another way. One mutex guards the
// state; completing waiting IN requests takes the link's mutex after it is
// released.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>

#include "dock/usbip/link.h"

namespace corvane::dock::devices {

extern const std::array<std::uint8_t, 248> hid_report_descriptor;

struct HidReportRecord {
  enum class Kind : std::uint8_t { Keyboard = 0, Consumer = 1, Relative = 2, Absolute = 3 };
  Kind kind = Kind::Keyboard;
  std::array<std::uint8_t, 21> payload{};
};
// The report Windows reads for a record (22, 9, 10 or 6 bytes).
std::size_t encode_hid_report(const HidReportRecord& record, std::span<std::uint8_t, 22> out);

class KeyboardMouseDevice final : public DockDevice {
 public:
  KeyboardMouseDevice();

  // code: keyboard usage in bits 8-15 (bit 0 clear), or consumer usage in
  // bits 16-31 with bit 0 set.
  bool key(std::uint32_t code, bool down);
  // number 1 to 5 (left, right, middle, back, forward); others are refused.
  bool button(int number, bool down);
  bool relative(std::int32_t dx, std::int32_t dy);
  // In 1/120 notch.
  bool wheel(std::int32_t vertical, std::int32_t horizontal);
  // 0 to 65535 each.
  bool absolute(std::uint16_t x, std::uint16_t y);
  void release_all();
  // Waits until Windows has read every queued report, at most `limit`.
  void flush(std::chrono::milliseconds limit);

  bool on() const;
  std::size_t queued() const;

  const UsbDescriptors& descriptors() const override { return descriptors_; }
  ControlResult control(const SetupPacket& setup, std::span<const std::uint8_t> out, std::span<std::uint8_t> in) override;
  std::optional<std::size_t> data_in(std::uint8_t endpoint, std::span<std::uint8_t> buffer) override;
  void event(const LinkEvent& event) override;

 private:
  void push_hid_report(HidReportRecord record);  // under mutex_
  HidReportRecord keyboard_record() const;
  HidReportRecord consumer_record() const;
  HidReportRecord relative_record(std::int16_t dx, std::int16_t dy, std::int16_t wheel, std::int16_t pan) const;
  void complete();  // without mutex_

  UsbDescriptors descriptors_;
  mutable std::mutex mutex_;
  std::condition_variable drained_;  // the drain word's waiters
  std::deque<HidReportRecord> queue_;
  std::array<std::uint16_t, 4> consumer_{};
  std::int32_t wheel_remainder_ = 0, pan_remainder_ = 0;
  std::uint32_t absolute_ = 0;
  bool on_ = false;
  std::array<std::uint8_t, 21> keyboard_{};
  std::uint8_t buttons_ = 0;
  std::uint8_t leds_ = 0;
  std::uint8_t multipliers_ = 0;
  std::uint32_t drain_word_ = 0;
};

}  // namespace corvane::dock::devices
