// SendInput on an X server through XTest (platform/send_input.h): absolute
// moves are scaled from 0..65535 onto the screen, relative moves and buttons
// are XTest's own (the X buttons are 8 and 9), wheel amounts become clicks of
// buttons 4 to 7 (one per 120, the rest kept for the next record), set-1 scan
// codes become evdev key codes (+8), virtual keys go through their keysyms,
// and a key-down of a key held already is a repeat (a release and a press).
// Unicode characters are typed on the layout's own key (with Shift when it
// sits there) while no modifier changes what it types, else on a spare key
// code (one the keymap leaves free) mapped to the character's keysym; a
// spare code keeps its character for a while after its last press, so a
// client that looks the key up late still finds it. The layout is read
// again after a core or XKB change of the keymap (setxkbmap), the monitor
// count follows RandR's notifications, and the server's own key repeat is
// off for the XTest keyboard while a key is held (the controller repeats
// keys). What a host holds (keys, the repeat it switched off) is noted on
// the X server, where a host that starts after one that was killed finds
// it and releases those keys and puts the repeat back.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/send_input.h"

namespace corvane::platform::input {

// Connects to `display_name` (":1"); fails when the server can't be reached
// or has no XTest.
Result<std::unique_ptr<InputSystem>> make_xtest_input(const std::string& display_name);

// The evdev key code of a set-1 make code (without its E0 prefix, which
// `extended` says); 0 for a code without one.
int evdev_code_of_scan(std::uint16_t scan, bool extended);

}  // namespace corvane::platform::input
