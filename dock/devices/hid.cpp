/*
 * Turns input calls into HID reports for the interrupt endpoint. An input call updates the held
 * state under mutex_, queues a record, releases the mutex and calls complete, which offers data_in
 * to the link's waiting requests; data_in pops one record and encodes it. A non-empty read of the
 * endpoint also sets on_, without which input is refused. Key, consumer and button records carry
 * the full held state, while motion travels as deltas or positions. control answers from the same
 * state without touching the queue, and event clears both on a reset, disconnect or
 * deconfiguration.
 */
#include "dock/devices/hid.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace corvane::dock::devices {

// control returns these bytes verbatim. The report ids and lengths that encode_hid_report writes
// have to agree with them, so a change here goes together with one there and with the array size
// in the header.
const std::array<std::uint8_t, 248> hid_report_descriptor{
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00,
    0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x19, 0x04, 0x29, 0xA3, 0x95, 0xA0, 0x81, 0x02,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x95, 0x05, 0x91, 0x02, 0x95, 0x03, 0x91, 0x01, 0xC0, 0x05,
    0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x02, 0x19, 0x00, 0x2A, 0x3F, 0x02, 0x15, 0x00, 0x26, 0x3F,
    0x02, 0x75, 0x10, 0x95, 0x04, 0x81, 0x00, 0xC0, 0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x03,
    0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x05, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01,
    0x95, 0x05, 0x81, 0x02, 0x95, 0x03, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x16, 0x00,
    0x80, 0x26, 0xFF, 0x7F, 0x75, 0x10, 0x95, 0x02, 0x81, 0x06, 0xA1, 0x02, 0x09, 0x48, 0x15, 0x00,
    0x25, 0x01, 0x35, 0x01, 0x45, 0x78, 0x75, 0x02, 0x95, 0x01, 0xB1, 0x02, 0x09, 0x38, 0x35, 0x00,
    0x45, 0x00, 0x16, 0x00, 0x80, 0x26, 0xFF, 0x7F, 0x75, 0x10, 0x81, 0x06, 0xC0, 0xA1, 0x02, 0x09,
    0x48, 0x15, 0x00, 0x25, 0x01, 0x35, 0x01, 0x45, 0x78, 0x75, 0x02, 0xB1, 0x02, 0x75, 0x04, 0xB1,
    0x01, 0x05, 0x0C, 0x0A, 0x38, 0x02, 0x35, 0x00, 0x45, 0x00, 0x16, 0x00, 0x80, 0x26, 0xFF, 0x7F,
    0x75, 0x10, 0x81, 0x06, 0xC0, 0xC0, 0xC0, 0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x04, 0x09,
    0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95,
    0x01, 0x81, 0x02, 0x75, 0x07, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x26, 0xFF, 0x7F,
    0x75, 0x10, 0x95, 0x02, 0x81, 0x02, 0xC0, 0xC0};

namespace {

constexpr std::uint8_t kHidDevice[18] = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x09,
                                      0x12, 0x02, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01};
constexpr std::uint8_t kHidConfiguration[34] = {0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04, 0x00,
                                             0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x09, 0x21, 0x11, 0x01, 0x00, 0x01,
                                             0x22, 0xF8, 0x00, 0x07, 0x05, 0x81, 0x03, 0x20, 0x00, 0x01};
constexpr std::size_t kMaxQueued = 127;

// A refusal by create would mean that the constant tables above are malformed, which no caller
// could recover from, so the process stops.
UsbDescriptors hid_descriptors() {
  auto d = UsbDescriptors::create(kHidDevice, kHidConfiguration, UsbSpeed::Full);
  if (!d) {
    fmt::print(stderr, "built-in HID descriptors are valid\n");
    std::abort();
  }
  return std::move(*d).with_string(1, "Corvane").with_string(2, "Corvane Keyboard and Mouse");
}

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

// The id byte is the kind plus one and the payload's leading bytes follow, except for absolute
// moves, which are rescaled. A kind outside the enumeration gives 0 bytes.
std::size_t encode_hid_report(const HidReportRecord& r, std::span<std::uint8_t, 22> out) {
  using K = HidReportRecord::Kind;
  const auto& p = r.payload;
  switch (r.kind) {
    case K::Keyboard:
      out[0] = 1;
      std::memcpy(&out[1], p.data(), 21);
      return 22;
    case K::Consumer:
      out[0] = 2;
      std::memcpy(&out[1], p.data(), 8);
      return 9;
    case K::Relative:
      out[0] = 3;
      std::memcpy(&out[1], p.data(), 9);
      return 10;
    case K::Absolute:
      out[0] = 4;
      out[1] = 0;
      // Halving maps 0..65535 onto 0..32767, which stays non-negative when read as a signed 16-bit
      // value: 65535 becomes 0x7FFF, sent as FF 7F.
      put16(&out[2], static_cast<std::uint16_t>(get16(&p[0]) >> 1));
      put16(&out[4], static_cast<std::uint16_t>(get16(&p[2]) >> 1));
      return 6;
  }
  return 0;
}

KeyboardMouseDevice::KeyboardMouseDevice() : descriptors_(hid_descriptors()) {}

HidReportRecord KeyboardMouseDevice::keyboard_record() const {
  HidReportRecord r{HidReportRecord::Kind::Keyboard, {}};
  r.payload = keyboard_;
  return r;
}

HidReportRecord KeyboardMouseDevice::consumer_record() const {
  HidReportRecord r{HidReportRecord::Kind::Consumer, {}};
  for (std::size_t i = 0; i < 4; ++i) put16(&r.payload[2 * i], consumer_[i]);
  return r;
}

HidReportRecord KeyboardMouseDevice::relative_record(std::int16_t dx, std::int16_t dy, std::int16_t wheel,
                                                     std::int16_t pan) const {
  HidReportRecord r{HidReportRecord::Kind::Relative, {}};
  r.payload[0] = buttons_;
  put16(&r.payload[1], static_cast<std::uint16_t>(dx));
  put16(&r.payload[3], static_cast<std::uint16_t>(dy));
  put16(&r.payload[5], static_cast<std::uint16_t>(wheel));
  put16(&r.payload[7], static_cast<std::uint16_t>(pan));
  return r;
}

void KeyboardMouseDevice::push_hid_report(HidReportRecord record) {
  // Up to 128 records can wait; the push that finds 128 leaves four, three snapshots and its own.
  // Unread motion is dropped, but held keys and buttons survive because the snapshots are taken
  // from the current state.
  if (queue_.size() > kMaxQueued) {
    // Windows stopped reading: restate the state instead of growing.
    queue_.clear();
    queue_.push_back(keyboard_record());
    queue_.push_back(consumer_record());
    queue_.push_back(relative_record(0, 0, 0, 0));
  }
  // Only the last record may be replaced: an unread position is outdated by the next one, but a
  // key or button report between two positions keeps its place. Position, key, position thus stays
  // three records.
  if (record.kind == HidReportRecord::Kind::Absolute && !queue_.empty() &&
      queue_.back().kind == HidReportRecord::Kind::Absolute) {
    queue_.back() = record;
    return;
  }
  queue_.push_back(record);
}

// The callback locks mutex_ through data_in, and std::mutex is not recursive, so a caller still
// holding it would deadlock.
void KeyboardMouseDevice::complete() {
  complete_pending_in(link(), [this](std::span<std::uint8_t> buffer) { return data_in(0x81, buffer); });
}

bool KeyboardMouseDevice::key(std::uint32_t code, bool down) {
  {
    std::lock_guard lock(mutex_);
    if (!on_) return false;
    if ((code & 1) == 0) {
      const std::uint32_t usage = (code >> 8) & 0xFF;
      std::uint8_t* byte = nullptr;
      std::uint8_t bit = 0;
      // Modifiers fill byte 0, one bit each; the other usages form a 160-bit map in bytes 1 to 20.
      // Usage 0x0D gives k = 9, so byte 2, bit 1.
      if (usage >= 0xE0 && usage <= 0xE7) {
        byte = &keyboard_[0];
        bit = static_cast<std::uint8_t>(1u << (usage - 0xE0));
      } else if (usage >= 0x04 && usage <= 0xA3) {
        const std::uint32_t k = usage - 0x04;
        byte = &keyboard_[1 + k / 8];
        bit = static_cast<std::uint8_t>(1u << (k % 8));
      } else {
        return false;
      }
      const std::uint8_t before = *byte;
      *byte = down ? (before | bit) : (before & ~bit);
      // A repeated press counts as handled, a release of a key that is not down does not; neither
      // queues a report.
      if (*byte == before) return down;
      push_hid_report(keyboard_record());
    } else {
      const std::uint32_t usage = code >> 16;
      // Zero has to be refused because it marks a free slot in consumer_.
      if (usage < 1 || usage > 0x23F) return false;
      const auto held = std::ranges::find(consumer_, usage);
      if (down) {
        // Looking for the held usage first keeps a repeated press from taking a second slot, which
        // a single release would leave behind. With four other usages held, a new press is
        // refused.
        if (held != consumer_.end()) return true;
        const auto empty = std::ranges::find(consumer_, 0);
        if (empty == consumer_.end()) return false;
        *empty = static_cast<std::uint16_t>(usage);
      } else {
        if (held == consumer_.end()) return false;
        *held = 0;
      }
      push_hid_report(consumer_record());
    }
  }
  complete();
  return true;
}

bool KeyboardMouseDevice::button(int number, bool down) {
  // The report descriptor declares five buttons.
  if (number < 1 || number > 5) return false;
  {
    std::lock_guard lock(mutex_);
    if (!on_) return false;
    const std::uint8_t before = buttons_;
    const auto bit = static_cast<std::uint8_t>(1u << (number - 1));
    buttons_ = down ? (before | bit) : (before & ~bit);
    if (buttons_ == before) return down;
    push_hid_report(relative_record(0, 0, 0, 0));
  }
  complete();
  return true;
}

bool KeyboardMouseDevice::relative(std::int32_t dx, std::int32_t dy) {
  // Out-of-range motion is refused, not clamped: the cast below would turn 32768 into -32768 and
  // reverse the move.
  if (dx < -32768 || dx > 32767 || dy < -32768 || dy > 32767) return false;
  {
    std::lock_guard lock(mutex_);
    if (!on_) return false;
    push_hid_report(relative_record(static_cast<std::int16_t>(dx), static_cast<std::int16_t>(dy), 0, 0));
  }
  complete();
  return true;
}

bool KeyboardMouseDevice::wheel(std::int32_t vertical, std::int32_t horizontal) {
  {
    std::lock_guard lock(mutex_);
    if (!on_) return false;
    // Without the multiplier only whole notches go out and the rest waits in the remainder: 100
    // gives 0 and keeps 100, then 50 makes 150, so 1 goes out and 30 stays. Division truncates
    // toward zero, so the opposite direction behaves alike. With the multiplier, the 1/120 units
    // pass unchanged.
    const auto notches = [](std::int32_t value, bool multiplied, std::int32_t& remainder) {
      if (multiplied) return value;
      remainder += value;
      const std::int32_t result = remainder / 120;
      remainder %= 120;
      return result;
    };
    const auto clamp16 = [](std::int32_t v) { return static_cast<std::int16_t>(std::clamp(v, -32768, 32767)); };
    const std::int32_t v = notches(vertical, (multipliers_ & 0x01) != 0, wheel_remainder_);
    const std::int32_t h = notches(horizontal, (multipliers_ & 0x04) != 0, pan_remainder_);
    if (v != 0) push_hid_report(relative_record(0, 0, clamp16(v), 0));
    if (h != 0) push_hid_report(relative_record(0, 0, 0, clamp16(h)));
  }
  complete();
  return true;
}

bool KeyboardMouseDevice::absolute(std::uint16_t x, std::uint16_t y) {
  {
    std::lock_guard lock(mutex_);
    if (!on_) return false;
    // Kept after the record is read so that GET_REPORT can still answer the last position, x in
    // the low half and y in the high half.
    absolute_ = x | (std::uint32_t{y} << 16);
    HidReportRecord r{HidReportRecord::Kind::Absolute, {}};
    put16(&r.payload[0], x);
    put16(&r.payload[2], y);
    push_hid_report(r);
  }
  complete();
  return true;
}

void KeyboardMouseDevice::release_all() {
  {
    std::lock_guard lock(mutex_);
    if (!on_) return;
    // Each group is cleared before its record is built, since the record copies the state. Groups
    // with nothing held queue no report.
    if (std::ranges::any_of(keyboard_, [](std::uint8_t b) { return b != 0; })) {
      keyboard_.fill(0);
      push_hid_report(keyboard_record());
    }
    if (std::ranges::any_of(consumer_, [](std::uint16_t u) { return u != 0; })) {
      consumer_.fill(0);
      push_hid_report(consumer_record());
    }
    if (buttons_ != 0) {
      buttons_ = 0;
      push_hid_report(relative_record(0, 0, 0, 0));
    }
    wheel_remainder_ = pan_remainder_ = 0;
  }
  complete();
}

void KeyboardMouseDevice::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The wait releases mutex_, so data_in can go on reading. It ends when the queue is empty, also
  // if event cleared it, or at the limit, and the caller is not told which.
  drained_.wait_for(lock, limit, [&] { return queue_.empty(); });
}

bool KeyboardMouseDevice::on() const {
  std::lock_guard lock(mutex_);
  return on_;
}

std::size_t KeyboardMouseDevice::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::optional<std::size_t> KeyboardMouseDevice::data_in(std::uint8_t endpoint, std::span<std::uint8_t> buffer) {
  if (endpoint != 0x81 || buffer.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Any non-empty request on 0x81 turns the device on, even with nothing to hand over; nullopt
  // then says that no report is ready.
  on_ = true;
  if (queue_.empty()) return std::nullopt;
  const HidReportRecord record = queue_.front();
  queue_.pop_front();
  std::array<std::uint8_t, 22> report{};
  const std::size_t n = std::min(encode_hid_report(record, report), buffer.size());
  if (n > 0) std::memcpy(buffer.data(), report.data(), n);  // a zero-length request has no buffer
  if (queue_.empty()) {
    ++drain_word_;
    drained_.notify_all();
  }
  return n;
}

void KeyboardMouseDevice::event(const LinkEvent& event) {
  using K = LinkEvent::Kind;
  const bool clears = event.kind == K::Reset || event.kind == K::Disconnected ||
                      (event.kind == K::SetConfiguration && event.value == 0);
  if (!clears) return;
  std::lock_guard lock(mutex_);
  queue_.clear();
  consumer_.fill(0);
  wheel_remainder_ = pan_remainder_ = 0;
  absolute_ = 0;
  on_ = false;
  keyboard_.fill(0);
  buttons_ = leds_ = multipliers_ = 0;
  ++drain_word_;
  // Wakes flush, which would otherwise sleep out its limit on a queue that is already empty.
  drained_.notify_all();
}

ControlResult KeyboardMouseDevice::control(const SetupPacket& s, std::span<const std::uint8_t> out, std::span<std::uint8_t> in) {
  if (s.index != 0) return ControlResult::not_handled();
  const std::uint8_t type = s.value >> 8, id = s.value & 0xFF;
  std::lock_guard lock(mutex_);
  if (s.request_type == 0x21 && s.request == 9) {  // SET_REPORT
    if (s.value == 0x0201 && out.size() == 2 && out[0] == 1) {
      leds_ = out[1] & 0x1F;
      return ControlResult::ack();
    }
    // The mask 0xFA refuses everything but bits 0 and 2, the two that wheel tests: 0x05 passes,
    // 0x03 stalls.
    if (s.value == 0x0303 && out.size() == 2 && out[0] == 3 && (out[1] & 0xFA) == 0) {
      multipliers_ = out[1];
      // Fractions gathered under the old setting must not add to a notch under the new one.
      wheel_remainder_ = pan_remainder_ = 0;
      return ControlResult::ack();
    }
    return ControlResult::stall();
  }
  // Acknowledged without storing a rate: reports are queued on input alone, and GET_IDLE answers
  // 0.
  if (s.request_type == 0x21 && s.request == 10 && type == 0 && id <= 4) return ControlResult::ack();  // SET_IDLE
  if (s.request_type == 0xA1 && s.request == 1) {  // GET_REPORT
    std::array<std::uint8_t, 22> report{};
    // Input reports are built from the held state, not taken from the queue, so polling here
    // steals none from the interrupt endpoint.
    if (type == 1) {
      std::size_t n = 0;
      switch (id) {
        case 1: n = encode_hid_report(keyboard_record(), report); break;
        case 2: n = encode_hid_report(consumer_record(), report); break;
        case 3: n = encode_hid_report(relative_record(0, 0, 0, 0), report); break;
        case 4: {
          HidReportRecord r{HidReportRecord::Kind::Absolute, {}};
          put16(&r.payload[0], static_cast<std::uint16_t>(absolute_));
          put16(&r.payload[2], static_cast<std::uint16_t>(absolute_ >> 16));
          n = encode_hid_report(r, report);
          break;
        }
        default: return ControlResult::stall();
      }
      return ControlResult::copy(std::span(report).first(n), in);
    }
    if (type == 2 && id == 1) return ControlResult::copy(std::array<std::uint8_t, 2>{1, leds_}, in);
    if (type == 3 && id == 3) return ControlResult::copy(std::array<std::uint8_t, 2>{3, multipliers_}, in);
    return ControlResult::not_handled();
  }
  if (s.request_type == 0xA1 && s.request == 2 && type == 0 && id <= 4) {  // GET_IDLE
    return ControlResult::copy(std::array<std::uint8_t, 1>{0}, in);
  }
  if (s.request_type == 0x81 && s.request == 6 && s.value == 0x2200) return ControlResult::copy(hid_report_descriptor, in);
  return ControlResult::not_handled();
}

}  // namespace corvane::dock::devices
