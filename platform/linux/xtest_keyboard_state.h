// What the X server holds for its XTest keyboard, the device every XTest
// client's key events come from (test code only): whether the server
// repeats its keys by itself, and which of its keys are down, apart from
// the master keyboard's and the other keyboards' state.
#pragma once

#include <bitset>
#include <string_view>

// Xlib last: its macros (None, Status, Bool ...) would break other headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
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
inline std::bitset<256> xtest_keys_down(Display* d) {
  std::bitset<256> down;
  XDevice* dev = XOpenDevice(d, static_cast<XID>(xtest_keyboard_id(d)));
  if (dev == nullptr) return down;
  if (XDeviceState* state = XQueryDeviceState(d, dev); state != nullptr) {
    XInputClass* c = state->data;
    for (int i = 0; i < state->num_classes; ++i) {
      if (c->c_class == KeyClass) {
        const auto* keys = reinterpret_cast<XKeyState*>(c);
        for (int code = 0; code < 256; ++code)
          if ((keys->keys[code / 8] & (1 << (code % 8))) != 0) down.set(static_cast<std::size_t>(code));
      }
      c = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(c) + c->length);
    }
    XFreeDeviceState(state);
  }
  XCloseDevice(d, dev);
  return down;
}

}  // namespace corvane::platform::testing
