#include "platform/linux/x11_devices.h"

// Included directly so that the build keeps this file out of batches.
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>

namespace corvane::platform::x11 {

std::bitset<256> keys_down_on_device(Display* d, int device) {
  std::bitset<256> down;
  XDevice* dev = XOpenDevice(d, static_cast<XID>(device));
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

}  // namespace corvane::platform::x11
