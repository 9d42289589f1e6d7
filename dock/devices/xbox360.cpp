/*
 * Keeps the newest pad report for the host and passes rumble and LED changes back to the owner.
 * set_state() stores a report that differs, marks it changed and offers it to a waiting read;
 * data_in() clears the mark when it hands the report over. In the other direction data_out()
 * remembers the last values and calls the feedback only when one differs. mutex_ guards the report
 * and the stored values, and is released before feedback runs.
 */
#include "dock/devices/xbox360.h"

#include <cstdlib>
#include <cstring>

#include <fmt/ranges.h>

#include "base/log.h"

namespace corvane::dock::devices {

namespace {

auto pad_log() { return log::get("corvane_dock::devices::xbox360"); }

constexpr std::uint8_t kPadDevice[18] = {0x12, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x08, 0x5E,
                                      0x04, 0x8E, 0x02, 0x14, 0x01, 0x01, 0x02, 0x00, 0x01};
constexpr std::uint8_t kPadConfiguration[153] = {
    0x09, 0x02, 0x99, 0x00, 0x04, 0x01, 0x00, 0xA0, 0xFA, 0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x5D,
    0x01, 0x00, 0x11, 0x21, 0x00, 0x01, 0x01, 0x25, 0x81, 0x14, 0x00, 0x00, 0x00, 0x00, 0x13, 0x01,
    0x08, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03, 0x20, 0x00, 0x04, 0x07, 0x05, 0x01, 0x03, 0x20, 0x00,
    0x08, 0x09, 0x04, 0x01, 0x00, 0x04, 0xFF, 0x5D, 0x03, 0x00, 0x1B, 0x21, 0x00, 0x01, 0x01, 0x01,
    0x82, 0x40, 0x01, 0x02, 0x20, 0x16, 0x83, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x16, 0x03, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x05, 0x82, 0x03, 0x20, 0x00, 0x02, 0x07, 0x05, 0x02, 0x03,
    0x20, 0x00, 0x04, 0x07, 0x05, 0x83, 0x03, 0x20, 0x00, 0x40, 0x07, 0x05, 0x03, 0x03, 0x20, 0x00,
    0x10, 0x09, 0x04, 0x02, 0x00, 0x01, 0xFF, 0x5D, 0x02, 0x00, 0x09, 0x21, 0x00, 0x01, 0x01, 0x22,
    0x84, 0x07, 0x00, 0x07, 0x05, 0x84, 0x03, 0x20, 0x00, 0x10, 0x09, 0x04, 0x03, 0x00, 0x00, 0xFF,
    0xFD, 0x13, 0x04, 0x06, 0x41, 0x00, 0x01, 0x01, 0x03};
constexpr std::array<std::uint8_t, 20> kInputCapabilities{0x00, 0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x7F,
                                                          0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
constexpr std::array<std::uint8_t, 8> kRumbleCapabilities{0x00, 0x08, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00};

UsbDescriptors pad_descriptors() {
  auto d = UsbDescriptors::create(kPadDevice, kPadConfiguration, UsbSpeed::Full);
  // The input is constant, so a failure means the tables above were edited wrongly. No caller
  // could recover from that, hence the abort.
  if (!d) {
    fmt::print(stderr, "built-in descriptors are valid\n");
    std::abort();
  }
  return std::move(*d)
      .with_string(1, "©Microsoft Corporation")
      .with_string(2, "Controller")
      .with_string(4, "Xbox Security Method 3, Version 1.00, © 2005 Microsoft Corporation. All rights reserved.");
}

void put_pad16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

PadReport encode_pad_report(const PadState& s) {
  // Zero-initialised, so the bytes from 14 on, which nothing below sets, go out as 0.
  PadReport r{};
  r[0] = 0x00;
  r[1] = 0x14;
  // Clears bit 11 and keeps the rest: 0x0C00 is sent as 0x0400.
  put_pad16(&r[2], s.buttons & 0xF7FF);
  r[4] = s.left_trigger;
  r[5] = s.right_trigger;
  put_pad16(&r[6], static_cast<std::uint16_t>(s.left_x));
  put_pad16(&r[8], static_cast<std::uint16_t>(s.left_y));
  put_pad16(&r[10], static_cast<std::uint16_t>(s.right_x));
  put_pad16(&r[12], static_cast<std::uint16_t>(s.right_y));
  return r;
}

Xbox360Device::Xbox360Device(std::function<void(const PadFeedback&)> feedback)
    : descriptors_(pad_descriptors()), feedback_(std::move(feedback)), report_(encode_pad_report({})) {}

void Xbox360Device::set_state(const PadState& state) {
  const PadReport next = encode_pad_report(state);
  {
    std::lock_guard lock(mutex_);
    // Compares encoded reports, so a state that differs only in the masked button bit wakes no
    // read. If several changes come between reads, the host sees just the newest.
    if (next == report_) return;
    report_ = next;
    changed_ = true;
  }
  // Must stay outside the locked block: data_in() takes mutex_ itself, and locking it twice on one
  // thread would deadlock.
  complete_pending_in(link(), [this](std::span<std::uint8_t> buffer) { return data_in(0x81, buffer); });
}

std::optional<std::size_t> Xbox360Device::data_in(std::uint8_t endpoint, std::span<std::uint8_t> buffer) {
  // Returns before changed_ is cleared, so an empty buffer does not use up the report.
  if (endpoint != 0x81 || buffer.empty()) return std::nullopt;  // the report waits for room
  std::lock_guard lock(mutex_);
  if (!changed_) return std::nullopt;
  changed_ = false;
  const std::size_t n = std::min(buffer.size(), report_.size());
  std::memcpy(buffer.data(), report_.data(), n);
  return n;
}

ControlResult Xbox360Device::control(const SetupPacket& s, std::span<const std::uint8_t>, std::span<std::uint8_t> in) {
  if (s.request_type != 0xC1 || s.request != 1) return ControlResult::not_handled();
  if (s.value == 0x0100) return ControlResult::copy(kInputCapabilities, in);
  if (s.value == 0) return ControlResult::copy(kRumbleCapabilities, in);
  return ControlResult::stall();
}

bool Xbox360Device::data_out(std::uint8_t endpoint, std::span<const std::uint8_t> data) {
  if (endpoint != 0x01) return true;
  std::optional<PadFeedback> changed;
  {
    std::lock_guard lock(mutex_);
    // The length is checked before the bytes are read. 00 08 00 80 40 sets large to 0x80 and small
    // to 0x40; a shorter one is only logged.
    if (data.size() >= 5 && data[0] == 0x00 && data[1] == 0x08) {
      if (data[3] != stored_.large || data[4] != stored_.small) {
        stored_.large = data[3];
        stored_.small = data[4];
        changed = stored_;
      }
    } else if (data.size() >= 3 && data[0] == 0x01 && data[1] == 0x03) {
      if (data[2] != stored_.led) {
        stored_.led = data[2];
        changed = stored_;
      }
    } else {
      pad_log()->trace("Xbox 360 pad: ignoring output {:02x}", fmt::join(data, " "));
    }
  }
  // Works on a copy made under the lock, so a callback that calls set_state() does not find mutex_
  // held here.
  if (changed) report(*changed);
  return true;
}

void Xbox360Device::event(const LinkEvent& event) {
  using K = LinkEvent::Kind;
  if (event.kind == K::Disconnected) {
    bool was_on = false;
    {
      std::lock_guard lock(mutex_);
      // Read before the reset below; a pad whose values are already zero sends no extra feedback.
      was_on = stored_.large != 0 || stored_.small != 0 || stored_.led != 0;
      stored_ = {};
    }
    if (was_on) report({});  // the controller stops its motors
    return;
  }
  if (event.kind == K::SetInterface) return;
  std::lock_guard lock(mutex_);
  // Marks the report as new even if no input moved, so the next read gets the current state
  // instead of waiting for a change.
  changed_ = true;
}

void Xbox360Device::report(const PadFeedback& feedback) {
  // Lets one callback run at a time. A callback must not lead back into report(), since this mutex
  // is not recursive.
  std::lock_guard lock(feedback_mutex_);
  if (feedback_) feedback_(feedback);
}

}  // namespace corvane::dock::devices
