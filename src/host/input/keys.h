// The key code table: a W3C KeyboardEvent.code name ("KeyA", "NumpadEnter")
// to how SendInput presses that key (a set-1 scan code with its E0 flag, or
// for Pause a virtual key) and how the virtual USB keyboard presses it (a
// Keyboard/Keypad page usage, a Consumer page usage, or none). Scan codes
// name key positions, so the host's own layout decides the character.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace corvane::host::input {

struct ScanCode {
  std::uint16_t code = 0;  // the make code without its E0 prefix
  bool extended = false;   // the make code has the E0 prefix
  bool operator==(const ScanCode&) const = default;
};
struct VirtualKey {
  std::uint16_t code = 0;
  bool operator==(const VirtualKey&) const = default;
};
struct NoUsage {
  bool operator==(const NoUsage&) const = default;
};
struct KeyboardUsage {
  std::uint8_t usage = 0;  // HID page 0x07
  bool operator==(const KeyboardUsage&) const = default;
};
struct ConsumerUsage {
  std::uint16_t usage = 0;  // HID page 0x0C
  bool operator==(const ConsumerUsage&) const = default;
};

struct KeyCode {
  std::variant<ScanCode, VirtualKey> win;
  std::variant<NoUsage, KeyboardUsage, ConsumerUsage> hid;
  bool operator==(const KeyCode&) const = default;
};

inline constexpr std::size_t kKeyTableSize = 149;

// Exact, case-sensitive; none for any other text. Allocates nothing.
std::optional<KeyCode> lookup_key_code(std::string_view code);

// Every name of the table, for tests.
std::span<const std::string_view> key_code_names();

}  // namespace corvane::host::input
