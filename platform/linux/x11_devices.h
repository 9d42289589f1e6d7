// The state of one X input device itself, apart from its master's and the
// other devices' (XInput 1 keeps a slave keyboard's keys its own).
#pragma once

#include <X11/Xlib.h>

#include <bitset>

namespace corvane::platform::x11 {

// The key codes down on keyboard `device` (an XInput device id); none when
// the device can't be opened.
std::bitset<256> keys_down_on_device(Display* d, int device);

}  // namespace corvane::platform::x11
