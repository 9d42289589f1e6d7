// What the X server holds for its XTest keyboard, the device every XTest
// client's key events come from (test code only): whether the server
// repeats its keys by itself, and which of its keys are down, apart from
// the master keyboard's and the other keyboards' state.
#pragma once

#include <bitset>
#include <string_view>

#include "platform/linux/x11_devices.h"

// Xlib last: its macros (None, Status, Bool ...) would break other headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace corvane::platform::testing {

// The XTest keyboard of the core keyboard; 0 when the server has none.
inline int xtest_keyboard_id(Display* d) {
  int n = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &n);
  int id = 0;
  for (int i = 0; i < n; ++i)
    if (devices[i].use == XISlaveKeyboard && std::string_view(devices[i].name).ends_with("XTEST keyboard"))
      id = devices[i].deviceid;
  XIFreeDeviceInfo(devices);
  return id;
}

// Whether the server repeats keys of its XTest keyboard by itself.
inline bool xtest_keyboard_repeats(Display* d) {
  XkbDescPtr desc = XkbAllocKeyboard();
  desc->device_spec = static_cast<unsigned short>(xtest_keyboard_id(d));
  const bool on = XkbGetControls(d, XkbControlsEnabledMask, desc) == Success &&
                  (desc->ctrls->enabled_ctrls & XkbRepeatKeysMask) != 0;
  XkbFreeKeyboard(desc, 0, True);
  return on;
}

// The key codes down on the XTest keyboard itself.
inline std::bitset<256> xtest_keys_down(Display* d) { return x11::keys_down_on_device(d, xtest_keyboard_id(d)); }

}  // namespace corvane::platform::testing
