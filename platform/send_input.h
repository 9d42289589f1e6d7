// Synthesised keyboard and mouse input in the shape of the Windows calls the
// host's input injection makes: SendInput with an array of 40-byte INPUT
// records (the 64-bit layout), and GetSystemMetrics for the virtual screen
// and the monitor count.
//
// SendInput answers how many records it inserted; 0 means none went in (a
// back end that can't do a record stops there and reports what went before).
//
// Two implementations: the X server named by $DISPLAY through XTest (the
// display the host captures is the one it injects into), and a recorder
// (platform/sim/send_input_sim.h) that keeps every call's records for tests.
// Without a display every call fails: SendInput inserts nothing, the
// metrics are 0 and nothing left over can be released.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "platform/replaceable.h"

namespace corvane::platform::input {

inline constexpr std::uint32_t kInputMouse = 0;
inline constexpr std::uint32_t kInputKeyboard = 1;

// MOUSEINPUT.dwFlags
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseXDown = 0x0080;
inline constexpr std::uint32_t kMouseXUp = 0x0100;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHWheel = 0x1000;
inline constexpr std::uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;
// MOUSEINPUT.mouseData of the X buttons.
inline constexpr std::uint32_t kXButton1 = 1;
inline constexpr std::uint32_t kXButton2 = 2;
inline constexpr int kWheelDelta = 120;

// KEYBDINPUT.dwFlags
inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyUnicode = 0x0004;
inline constexpr std::uint32_t kKeyScanCode = 0x0008;

// GetSystemMetrics indices.
inline constexpr int kSmXVirtualScreen = 76;
inline constexpr int kSmYVirtualScreen = 77;
inline constexpr int kSmCxVirtualScreen = 78;
inline constexpr int kSmCyVirtualScreen = 79;
inline constexpr int kSmCMonitors = 80;

// MOUSEINPUT (trivial, to sit in INPUT's union: value-initialise it)
struct MouseInput {
  std::int32_t dx;
  std::int32_t dy;
  std::uint32_t mouse_data;
  std::uint32_t flags;
  std::uint32_t time;
  std::uintptr_t extra_info;
};

// KEYBDINPUT
struct KeybdInput {
  std::uint16_t vk;
  std::uint16_t scan;
  std::uint32_t flags;
  std::uint32_t time;
  std::uintptr_t extra_info;
};

// INPUT: the type, then the record of that type.
struct Input {
  std::uint32_t type = kInputMouse;
  union {
    MouseInput mi{};
    KeybdInput ki;
  };

  static Input mouse(MouseInput m) {
    Input i;
    i.type = kInputMouse;
    i.mi = m;
    return i;
  }
  static Input keyboard(KeybdInput k) {
    Input i;
    i.type = kInputKeyboard;
    i.ki = k;
    return i;
  }
  // Compares the type and the record of that type.
  bool operator==(const Input& o) const;
};
static_assert(sizeof(MouseInput) == 32);
static_assert(sizeof(Input) == 40);
inline constexpr int kInputSize = static_cast<int>(sizeof(Input));

class InputSystem {
 public:
  virtual ~InputSystem() = default;
  // SendInput(count, records, record_size): the records in order; answers
  // how many were inserted (0 when `record_size` isn't 40).
  virtual std::uint32_t send_input(std::span<const Input> records, int record_size) = 0;
  // GetSystemMetrics(index); 0 for an index it doesn't know or on failure.
  virtual int get_system_metrics(int index) = 0;
  // Releases the keys that a host which is gone left held on this input
  // (none of another program's, nor the person's own keyboard) and puts the
  // key repeat it had switched off back as the desktop had it. Called when
  // a host starts and when its last session's input ends. A system that
  // holds nothing beyond its process has nothing to do.
  virtual Result<void> release_left_over() { return {}; }
};

// The input system of this process: the one a test installed, else the X
// server named by $DISPLAY (through XTest), else one where every call fails.
// Safe from any thread.
InputSystem& input_system();

namespace testing {
using ScopedInputSystem = platform::testing::ScopedReplacement<InputSystem>;
}  // namespace testing

}  // namespace corvane::platform::input
