#include "src/host/input/windows.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "base/overload.h"
#include "base/utf16.h"
#include "src/host/capture/windows.h"
#include "src/host/desktop.h"
#include "src/host/input/marker.h"

namespace corvane::host::input {

namespace pi = platform::input;
namespace ie = proto::input_event;

namespace {

constexpr auto kFlushLimit = std::chrono::milliseconds(20);

struct Slot {
  std::mutex mutex;
  std::weak_ptr<SharedInjection> state;
  DevicePathFactory factory;
};
Slot& slot() {
  static Slot s;
  return s;
}

pi::Input mouse_record(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
  return pi::Input::mouse({dx, dy, data, flags, 0, kInjectedInputMarker});
}

pi::Input keyboard_record(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  return pi::Input::keyboard({vk, scan, flags, 0, kInjectedInputMarker});
}

std::int32_t to_absolute(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(std::round(v), 0.0, 65535.0));
}

// The device's code of a key: none without a HID usage.
std::optional<std::uint32_t> device_key_code(const KeyCode& k) {
  return std::visit(Overload{[](NoUsage) -> std::optional<std::uint32_t> { return std::nullopt; },
                             [](KeyboardUsage u) -> std::optional<std::uint32_t> {
                               return std::uint32_t{u.usage} << 8;
                             },
                             [](ConsumerUsage u) -> std::optional<std::uint32_t> {
                               return (std::uint32_t{u.usage} << 16) | 1;
                             }},
                    k.hid);
}

// Offers a press or release to the device; false when it declined.
bool offer_to_device(InjectionDevice& device, const InputKey& k, bool down) {
  if (const auto* key = std::get_if<KeyCode>(&k.value)) {
    const auto code = device_key_code(*key);
    return code && device.key(*code, down);
  }
  const auto button = std::get<proto::MouseButton>(k.value);
  return device.button(static_cast<int>(button) + 1, down);
}

pi::Input record_of(const InputKey& k, bool down) {
  if (const auto* key = std::get_if<KeyCode>(&k.value)) return key_record(*key, down);
  return button_record(std::get<proto::MouseButton>(k.value), down);
}

}  // namespace

void set_device_path_factory(DevicePathFactory factory) {
  std::lock_guard lock(slot().mutex);
  slot().factory = std::move(factory);
}

SharedInjection::~SharedInjection() { release_left_over_input(); }

void release_left_over_input() {
  if (auto r = pi::input_system().release_left_over(); !r)
    log::get("corvane_lib::host::input::windows")->info("{}", r.error().chain());
}

std::shared_ptr<SharedInjection> get_shared_injection() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (auto live = s.state.lock()) return live;
  auto state = std::make_shared<SharedInjection>();
  if (s.factory) state->device = s.factory();
  s.state = state;
  return state;
}

std::pair<std::int32_t, std::int32_t> map_position(float x, float y, const proto::DisplayInfo& display,
                                                   const VirtualScreen& screen) {
  const auto axis = [](float f, std::int32_t origin, std::uint32_t size, std::int32_t v_origin, std::int32_t v_size) {
    const double clamped = std::isnan(f) ? std::numeric_limits<double>::quiet_NaN() : std::clamp(f, 0.0f, 1.0f);
    const double span = size <= 1 ? 0.0 : static_cast<double>(size) - 1;
    const double p = clamped * span + origin - v_origin;
    return to_absolute(p * 65535.0 / std::max(static_cast<double>(v_size) - 1, 1.0));
  };
  return {axis(x, display.x, display.width, screen.x, screen.width),
          axis(y, display.y, display.height, screen.y, screen.height)};
}

pi::Input key_record(const KeyCode& key, bool down) {
  if (const auto* scan = std::get_if<ScanCode>(&key.win)) {
    std::uint32_t flags = down ? pi::kKeyScanCode : pi::kKeyScanCode | pi::kKeyUp;
    if (scan->extended) flags |= pi::kKeyExtended;
    return keyboard_record(0, scan->code, flags);
  }
  return keyboard_record(std::get<VirtualKey>(key.win).code, 0, down ? 0 : pi::kKeyUp);
}

pi::Input button_record(proto::MouseButton button, bool down) {
  using B = proto::MouseButton;
  switch (button) {
    case B::Left: return mouse_record(0, 0, 0, down ? pi::kMouseLeftDown : pi::kMouseLeftUp);
    case B::Right: return mouse_record(0, 0, 0, down ? pi::kMouseRightDown : pi::kMouseRightUp);
    case B::Middle: return mouse_record(0, 0, 0, down ? pi::kMouseMiddleDown : pi::kMouseMiddleUp);
    case B::Back: return mouse_record(0, 0, pi::kXButton1, down ? pi::kMouseXDown : pi::kMouseXUp);
    default: return mouse_record(0, 0, pi::kXButton2, down ? pi::kMouseXDown : pi::kMouseXUp);
  }
}

void append_text_records(std::vector<pi::Input>& out, std::string_view text) {
  for_each_utf16_unit(text, [&](char16_t u) {
    out.push_back(keyboard_record(0, u, pi::kKeyUnicode));
    out.push_back(keyboard_record(0, u, pi::kKeyUnicode | pi::kKeyUp));
  });
}

std::vector<pi::Input> text_records(std::string_view text) {
  std::vector<pi::Input> records;
  append_text_records(records, text);
  return records;
}

InputInjector::~InputInjector() { release_all_and_flush(); }

void InputInjector::prepare() {
  if (!shared_) shared_ = get_shared_injection();
}

void InputInjector::release_all_and_flush() {
  if (!shared_ || held_.empty()) return;
  std::lock_guard lock(shared_->lock);
  (void)switch_to_input_desktop();
  release_everything(*shared_);
  flush(*shared_);
}

void InputInjector::inject_event(const proto::InputEvent& event, const proto::DisplayInfo& display) {
  prepare();
  SharedInjection& s = *shared_;
  std::lock_guard lock(s.lock);
  const bool on_desktop = switch_to_input_desktop();
  const bool usb = s.device && s.device->usb_allowed(on_desktop);
  std::visit(
      Overload{
          [&](const ie::MouseMove& m) {
            VirtualScreen screen;
            int monitors = 0;
            {
              capture::DpiAwareScope dpi;
              auto& sys = pi::input_system();
              screen = {sys.get_system_metrics(pi::kSmXVirtualScreen), sys.get_system_metrics(pi::kSmYVirtualScreen),
                        sys.get_system_metrics(pi::kSmCxVirtualScreen), sys.get_system_metrics(pi::kSmCyVirtualScreen)};
              monitors = sys.get_system_metrics(pi::kSmCMonitors);
            }
            const auto [nx, ny] = map_position(m.x, m.y, display, screen);
            if (usb && monitors == 1 && s.device->absolute(nx, ny)) return;
            pending_.push_back(
                mouse_record(nx, ny, 0, pi::kMouseMove | pi::kMouseVirtualDesk | pi::kMouseAbsolute));
          },
          [&](const ie::MouseDelta& d) {
            const auto fits = [](std::int32_t v) { return v >= -32768 && v <= 32767; };
            if (usb && fits(d.dx) && fits(d.dy) && s.device->relative(d.dx, d.dy)) return;
            pending_.push_back(mouse_record(d.dx, d.dy, 0, pi::kMouseMove));
          },
          [&](const ie::MouseButton& b) {
            if (b.button > proto::MouseButton::Forward) return;
            press(InputKey{b.button}, b.down, usb, s);
          },
          [&](const ie::Wheel& w) {
            if (usb && s.device->wheel(w.dy, w.dx)) return;
            // Sign-extended from 16 bits into mouseData.
            if (w.dy != 0) pending_.push_back(mouse_record(0, 0, static_cast<std::uint32_t>(std::int32_t{w.dy}),
                                                           pi::kMouseWheel));
            if (w.dx != 0) pending_.push_back(mouse_record(0, 0, static_cast<std::uint32_t>(std::int32_t{w.dx}),
                                                           pi::kMouseHWheel));
          },
          [&](const ie::Key& k) {
            if (auto code = lookup_key_code(k.code)) press(InputKey{*code}, k.down, usb, s);
          },
          [&](const ie::Text& t) { type_text(t.text); },
          [&](const ie::ReleaseAll&) { release_everything(s); },
          [](const auto&) {},  // touch, system and pads are not injected here
      },
      event);
  flush(s);
}

void InputInjector::press(const InputKey& k, bool down, bool usb, SharedInjection& s) {
  if (!down) {
    if (!held_.erase(k)) return;  // never release what another controller holds
    release_held(k, s);
    return;
  }
  const bool repeated = !held_.insert(k);
  if (HeldInput* h = s.holders.find(k)) {
    if (!repeated) {
      ++h->count;
    } else if (std::holds_alternative<KeyCode>(k.value) && !h->via_usb) {
      pending_.push_back(record_of(k, true));  // auto-repeat of a key typed through SendInput
    }
    return;
  }
  const bool took = usb && offer_to_device(*s.device, k, true);
  s.holders.insert(k, HeldInput{1, took});
  if (!took) pending_.push_back(record_of(k, true));
}

void InputInjector::release_held(const InputKey& k, SharedInjection& s) {
  HeldInput* h = s.holders.find(k);
  if (h == nullptr) return;
  if (--h->count > 0) return;
  const bool via_usb = h->via_usb;
  s.holders.erase(k);
  if (via_usb && s.device && offer_to_device(*s.device, k, false)) return;
  pending_.push_back(record_of(k, false));
}

void InputInjector::release_everything(SharedInjection& s) {
  for (const auto& [k, unit] : held_) release_held(k, s);
  held_.clear();
  if (s.holders.empty() && s.device) s.device->release_all();
}

void InputInjector::type_text(const std::string& text) { append_text_records(pending_, text); }

void InputInjector::flush(SharedInjection& s) {
  if (pending_.empty()) return;
  if (s.device) s.device->flush(kFlushLimit);
  {
    capture::DpiAwareScope dpi;
    // The result is not examined: a rejected record is lost like a key the
    // system swallowed.
    (void)pi::input_system().send_input(pending_, pi::kInputSize);
  }
  pending_.clear();
}

}  // namespace corvane::host::input
