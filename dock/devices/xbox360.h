// A virtual wired Xbox 360 pad: Windows' own pad driver binds to it by its
// ids and vendor class, so games see an ordinary XInput pad. It keeps the
// current 20-byte input report, answers interrupt endpoint 0x81 with it
// whenever it changed, and reads rumble and LED commands from 0x01, which it
// reports through a feedback callback.
//
// set_state runs on the gamepad manager's thread, the rest on the link's
// connection thread. The callback has its own mutex and is never called with
// the state mutex held.
#pragma once

#include <array>
#include <functional>
#include <mutex>

#include "dock/usbip/link.h"

namespace corvane::dock::devices {

struct PadState {
  std::uint16_t buttons = 0;  // XInput bit layout
  std::uint8_t left_trigger = 0, right_trigger = 0;
  std::int16_t left_x = 0, left_y = 0, right_x = 0, right_y = 0;
};

struct PadFeedback {
  std::uint8_t large = 0, small = 0, led = 0;
  bool operator==(const PadFeedback&) const = default;
};

using PadReport = std::array<std::uint8_t, 20>;
PadReport encode_pad_report(const PadState& state);

class Xbox360Device final : public DockDevice {
 public:
  explicit Xbox360Device(std::function<void(const PadFeedback&)> feedback = {});

  void set_state(const PadState& state);

  const UsbDescriptors& descriptors() const override { return descriptors_; }
  ControlResult control(const SetupPacket& setup, std::span<const std::uint8_t> out, std::span<std::uint8_t> in) override;
  std::optional<std::size_t> data_in(std::uint8_t endpoint, std::span<std::uint8_t> buffer) override;
  bool data_out(std::uint8_t endpoint, std::span<const std::uint8_t> data) override;
  void event(const LinkEvent& event) override;

 private:
  void report(const PadFeedback& feedback);

  UsbDescriptors descriptors_;
  std::mutex feedback_mutex_;
  std::function<void(const PadFeedback&)> feedback_;
  std::mutex mutex_;
  PadReport report_{};
  bool changed_ = true;
  PadFeedback stored_{};
};

}  // namespace corvane::dock::devices
