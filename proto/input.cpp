/*
 * Turns input kinds into names and back, maps position fractions to pixels, and passes events to
 * and from CBOR. Both name directions share one table per kind, so a name found for a number leads
 * back to that number. The wire functions add no layout of their own: the variant numbers and
 * field lists of the event structs decide the bytes.
 */
#include "proto/input.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "proto/kind_names.h"

namespace corvane::proto {
namespace {

// An entry's index is its enum number, so inserting or swapping entries renames kinds: button 3 is
// "back" because it stands fourth.
constexpr std::array<std::string_view, 5> kMouseButtonNames{"left", "right", "middle", "back", "forward"};
constexpr std::array<std::string_view, 4> kTouchPhaseNames{"down", "move", "up", "cancel"};
constexpr std::array<std::string_view, 10> kSystemActionNames{
    "back",       "home",      "recents",   "notifications", "quickSettings",
    "screenshot", "lockScreen", "powerMenu", "volumeUp",      "volumeDown"};


}  // namespace

std::optional<std::string_view> mouse_button_name(MouseButton button) {
  return detail::kind_name(button, kMouseButtonNames);
}
std::optional<std::string_view> touch_phase_name(TouchPhase phase) { return detail::kind_name(phase, kTouchPhaseNames); }
std::optional<std::string_view> system_action_name(SystemAction action) {
  return detail::kind_name(action, kSystemActionNames);
}
std::optional<MouseButton> mouse_button_from_name(std::string_view name) {
  return detail::kind_from_name<MouseButton>(name, kMouseButtonNames);
}
std::optional<TouchPhase> touch_phase_from_name(std::string_view name) {
  return detail::kind_from_name<TouchPhase>(name, kTouchPhaseNames);
}
std::optional<SystemAction> system_action_from_name(std::string_view name) {
  return detail::kind_from_name<SystemAction>(name, kSystemActionNames);
}

float clamp_fraction(float fraction) {
  // std::clamp would hand NaN back, since its comparisons with NaN are false.
  if (std::isnan(fraction)) return 0.0f;
  return std::clamp(fraction, 0.0f, 1.0f);
}

std::int32_t fraction_to_pixel(float fraction, std::int32_t origin, std::uint32_t extent) {
  // Without the zero case an empty display would give -1 and could put the pixel before the
  // origin.
  const std::int64_t span = extent > 0 ? static_cast<std::int64_t>(extent) - 1 : 0;
  // Double holds a 32-bit span exactly, which float's 24-bit significand can't.
  const auto offset = static_cast<std::int64_t>(
      std::floor(static_cast<double>(clamp_fraction(fraction)) * static_cast<double>(span)));
  const std::int64_t pixel = static_cast<std::int64_t>(origin) + offset;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      pixel, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

void encode_input_event(cbor::Writer& w, const InputEvent& event) {
  cbor::Wire<InputEvent>::encode(w, event);
}

cbor::DecodeResult<std::vector<InputEvent>> decode_input_events(cbor::Reader& r) {
  return cbor::decode_skippable_list<InputEvent>(r, /*null_is_absent=*/false);
}

CORVANE_CBOR_WIRE_DEFINE(InputEvent)

}  // namespace corvane::proto
