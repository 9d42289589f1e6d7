// Input events: one input action of the controller's user (pointer, mouse
// buttons, wheel, keys, text, touch, system buttons, game pads). A batch of
// them travels in `ControllerMsg::Input`; the host hands them in order to its
// input injection and game pad manager.
//
// An event list is skippable item by item: an event of a kind this version
// doesn't know is dropped from the list (debug "skipping an item from a newer
// version") and the rest stays; a null item fails the list. A field that holds
// the list is declared
//   cbor::skippable_items(&Input::events, "events", cbor::kNullItemsFail)
// or read with `decode_input_events`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/rules.h"

namespace corvane::proto {

// Mouse buttons; a number beyond the named ones is kept (`MouseButton{7}`),
// written back unchanged and ignored by the host's injection.
enum class MouseButton : std::uint32_t { Left = 0, Right = 1, Middle = 2, Back = 3, Forward = 4 };

// Phases of one touch point; other numbers are kept like `MouseButton`'s.
enum class TouchPhase : std::uint32_t { Down = 0, Move = 1, Up = 2, Cancel = 3 };

// Hardware-style buttons of host platforms that have them; other numbers are
// kept like `MouseButton`'s. Also the element of the host's list of offered
// actions in its hello.
enum class SystemAction : std::uint32_t {
  Back = 0,
  Home = 1,
  Recents = 2,
  Notifications = 3,
  QuickSettings = 4,
  Screenshot = 5,
  LockScreen = 6,
  PowerMenu = 7,
  VolumeUp = 8,
  VolumeDown = 9,
};

// The names of the console protocol's JSON form ("left", "quickSettings"...);
// none for a number without a name.
std::optional<std::string_view> mouse_button_name(MouseButton button);
std::optional<std::string_view> touch_phase_name(TouchPhase phase);
std::optional<std::string_view> system_action_name(SystemAction action);
// The value whose name equals `name` exactly (case-sensitive, no trimming).
std::optional<MouseButton> mouse_button_from_name(std::string_view name);
std::optional<TouchPhase> touch_phase_from_name(std::string_view name);
std::optional<SystemAction> system_action_from_name(std::string_view name);

// Bits of `input_event::Gamepad::buttons`: the button word of the Xbox 360
// controller's input report.
namespace gamepad_button {
inline constexpr std::uint16_t kDpadUp = 0x0001;
inline constexpr std::uint16_t kDpadDown = 0x0002;
inline constexpr std::uint16_t kDpadLeft = 0x0004;
inline constexpr std::uint16_t kDpadRight = 0x0008;
inline constexpr std::uint16_t kStart = 0x0010;
inline constexpr std::uint16_t kBack = 0x0020;
inline constexpr std::uint16_t kLeftThumb = 0x0040;
inline constexpr std::uint16_t kRightThumb = 0x0080;
inline constexpr std::uint16_t kLeftShoulder = 0x0100;
inline constexpr std::uint16_t kRightShoulder = 0x0200;
inline constexpr std::uint16_t kGuide = 0x0400;
inline constexpr std::uint16_t kNone = 0x0800;  // no button: senders leave it clear, hosts clear it
inline constexpr std::uint16_t kA = 0x1000;
inline constexpr std::uint16_t kB = 0x2000;
inline constexpr std::uint16_t kX = 0x4000;
inline constexpr std::uint16_t kY = 0x8000;
}  // namespace gamepad_button

// Pad slots a host offers per controller (0 to 3); `Gamepad` events for higher
// slots are ignored.
inline constexpr std::uint8_t kGamepadSlots = 4;

// A pad's button word as a host uses it: the bit that names no button cleared.
constexpr std::uint16_t host_gamepad_buttons(std::uint16_t buttons) {
  return static_cast<std::uint16_t>(buttons & ~gamepad_button::kNone);
}

// A position fraction as a receiver uses it: clamped to 0.0..1.0, and 0.0 for
// NaN (a peer's NaN must not reach pixel arithmetic).
float clamp_fraction(float fraction);

// The pixel of a position fraction on a display that starts at `origin` and is
// `extent` pixels wide (or high): origin + clamped fraction * (extent - 1),
// rounded down, computed in 64 bits and saturated to the 32-bit range.
std::int32_t fraction_to_pixel(float fraction, std::int32_t origin, std::uint32_t extent);

// The shown stream a `MouseMove` refers to: `stream` when the session shows
// that many streams, else 0.
constexpr std::size_t resolve_stream_index(std::uint8_t stream, std::size_t shown_streams) {
  return stream < shown_streams ? stream : 0;
}

namespace input_event {

// Absolute pointer position as fractions of the display shown in video
// stream `stream` (0.0 left/top, 1.0 right/bottom).
struct MouseMove {
  float x = 0;
  float y = 0;
  std::uint8_t stream = 0;  // left out on the wire while 0
  static constexpr std::uint64_t kVariant = 0;
  static constexpr std::string_view kName = "MouseMove";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&MouseMove::x, "x"), cbor::field(&MouseMove::y, "y"),
                      cbor::defaulted(&MouseMove::stream, "stream", cbor::kOmitAtDefault)};
  }
  bool operator==(const MouseMove&) const = default;
};

// Relative pointer motion in pixels, positive right and down.
struct MouseDelta {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  static constexpr std::uint64_t kVariant = 1;
  static constexpr std::string_view kName = "MouseDelta";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&MouseDelta::dx, "dx"), cbor::field(&MouseDelta::dy, "dy")};
  }
  bool operator==(const MouseDelta&) const = default;
};

struct MouseButton {
  proto::MouseButton button = proto::MouseButton::Left;
  bool down = false;
  static constexpr std::uint64_t kVariant = 2;
  static constexpr std::string_view kName = "MouseButton";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&MouseButton::button, "button"), cbor::field(&MouseButton::down, "down")};
  }
  bool operator==(const MouseButton&) const = default;
};

// Wheel motion in 1/120 of a notch; `dy` positive scrolls up, `dx` positive
// scrolls right. Senders hold each within -32000..32000.
struct Wheel {
  std::int16_t dx = 0;
  std::int16_t dy = 0;
  static constexpr std::uint64_t kVariant = 3;
  static constexpr std::string_view kName = "Wheel";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Wheel::dx, "dx"), cbor::field(&Wheel::dy, "dy")};
  }
  bool operator==(const Wheel&) const = default;
};

// A physical key by its W3C KeyboardEvent code value ("KeyA", "ShiftLeft");
// a receiver ignores a code it doesn't know.
struct Key {
  std::string code;
  bool down = false;
  static constexpr std::uint64_t kVariant = 4;
  static constexpr std::string_view kName = "Key";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Key::code, "code"), cbor::field(&Key::down, "down")};
  }
  bool operator==(const Key&) const = default;
};

// Characters to type, independent of keys and layout.
struct Text {
  std::string text;
  static constexpr std::uint64_t kVariant = 5;
  static constexpr std::string_view kName = "Text";
  static constexpr auto fields() { return std::tuple{cbor::field(&Text::text, "text")}; }
  bool operator==(const Text&) const = default;
};

// Let go of every key, button and pad state this controller holds.
struct ReleaseAll {
  static constexpr std::uint64_t kVariant = 6;
  static constexpr std::string_view kName = "ReleaseAll";
  bool operator==(const ReleaseAll&) const = default;
};

// One touch point on the first shown stream; `id` tells the points of a
// gesture apart.
struct Touch {
  std::uint8_t id = 0;
  TouchPhase phase = TouchPhase::Down;
  float x = 0;
  float y = 0;
  static constexpr std::uint64_t kVariant = 7;
  static constexpr std::string_view kName = "Touch";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Touch::id, "id"), cbor::field(&Touch::phase, "phase"),
                      cbor::field(&Touch::x, "x"), cbor::field(&Touch::y, "y")};
  }
  bool operator==(const Touch&) const = default;
};

struct System {
  SystemAction action = SystemAction::Back;
  static constexpr std::uint64_t kVariant = 8;
  static constexpr std::string_view kName = "System";
  static constexpr auto fields() { return std::tuple{cbor::field(&System::action, "action")}; }
  bool operator==(const System&) const = default;
};

// The whole current state of pad slot `pad`: buttons (bits of
// `gamepad_button`), triggers 0..255, sticks -32768..32767 (positive right
// and up).
struct Gamepad {
  std::uint8_t pad = 0;
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t left_x = 0;
  std::int16_t left_y = 0;
  std::int16_t right_x = 0;
  std::int16_t right_y = 0;
  static constexpr std::uint64_t kVariant = 9;
  static constexpr std::string_view kName = "Gamepad";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Gamepad::pad, "pad"),
                      cbor::field(&Gamepad::buttons, "buttons"),
                      cbor::field(&Gamepad::left_trigger, "left_trigger"),
                      cbor::field(&Gamepad::right_trigger, "right_trigger"),
                      cbor::field(&Gamepad::left_x, "left_x"),
                      cbor::field(&Gamepad::left_y, "left_y"),
                      cbor::field(&Gamepad::right_x, "right_x"),
                      cbor::field(&Gamepad::right_y, "right_y")};
  }
  bool operator==(const Gamepad&) const = default;
};

struct GamepadRemoved {
  std::uint8_t pad = 0;
  static constexpr std::uint64_t kVariant = 10;
  static constexpr std::string_view kName = "GamepadRemoved";
  static constexpr auto fields() { return std::tuple{cbor::field(&GamepadRemoved::pad, "pad")}; }
  bool operator==(const GamepadRemoved&) const = default;
};

}  // namespace input_event

struct InputEvent
    : std::variant<input_event::MouseMove, input_event::MouseDelta, input_event::MouseButton,
                   input_event::Wheel, input_event::Key, input_event::Text, input_event::ReleaseAll,
                   input_event::Touch, input_event::System, input_event::Gamepad,
                   input_event::GamepadRemoved> {
  using variant::variant;
  static constexpr std::string_view kName = "InputEvent";
};
CORVANE_CBOR_WIRE_EXTERN(InputEvent);

// Appends one event's CBOR item. Cannot fail.
void encode_input_event(cbor::Writer& w, const InputEvent& event);

// Reads an event list (definite or indefinite): events of a newer kind are
// left out with a debug line; a null item, or any other fault of an item,
// fails the whole list.
cbor::DecodeResult<std::vector<InputEvent>> decode_input_events(cbor::Reader& r);

}  // namespace corvane::proto
