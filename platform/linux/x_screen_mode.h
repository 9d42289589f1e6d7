// A real mode change of an X server's screen through RandR, as a person
// changing the resolution makes it (test code only): the screen's output
// gets a mode of the asked size (added to the output first when it lacks
// one) and the screen takes that size. Xvfb lets a screen shrink below the
// size it started with and grow back to it, not beyond.
#pragma once

#include <cstdio>
#include <string>

// Xlib last: its macros (None, Status, Bool ...) would break other headers.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace corvane::platform::testing {

// The first output of `display`'s default screen shows a width × height
// mode and the screen is that size when this returns true; the server has
// made the change (and sent its notices) by then.
inline bool set_screen_mode(const std::string& display, int width, int height) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  const Window root = DefaultRootWindow(d);
  bool done = false;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
  if (res != nullptr && res->noutput > 0 && res->ncrtc > 0) {
    RRMode mode = 0;
    for (int i = 0; i < res->nmode; ++i) {
      if (res->modes[i].width == static_cast<unsigned>(width) && res->modes[i].height == static_cast<unsigned>(height))
        mode = res->modes[i].id;
    }
    char name[32];
    std::snprintf(name, sizeof name, "%dx%d", width, height);
    if (mode == 0) {
      // As `xrandr --newmode` and `--addmode` make it: 60 Hz, no blanking.
      XRRModeInfo info{};
      info.width = static_cast<unsigned>(width);
      info.height = static_cast<unsigned>(height);
      info.hTotal = info.width;
      info.vTotal = info.height;
      info.dotClock = static_cast<unsigned long>(width) * static_cast<unsigned long>(height) * 60;
      info.name = name;
      info.nameLength = static_cast<unsigned>(std::char_traits<char>::length(name));
      mode = XRRCreateMode(d, root, &info);
      XRRAddOutputMode(d, res->outputs[0], mode);
    }
    // As `xrandr --output <name> --mode WxH`: the output off, the screen
    // resized, the output on in the new mode (96 dots per inch).
    XGrabServer(d);
    const bool off = XRRSetCrtcConfig(d, res, res->crtcs[0], CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0) == Success;
    XRRSetScreenSize(d, root, width, height, width * 254 / 960, height * 254 / 960);
    const bool on = XRRSetCrtcConfig(d, res, res->crtcs[0], CurrentTime, 0, 0, mode, RR_Rotate_0, res->outputs, 1) ==
                    Success;
    XUngrabServer(d);
    XSync(d, False);
    Window r = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    done = off && on && XGetGeometry(d, root, &r, &x, &y, &w, &h, &border, &depth) != 0 &&
           w == static_cast<unsigned>(width) && h == static_cast<unsigned>(height);
  }
  if (res != nullptr) XRRFreeScreenResources(res);
  XCloseDisplay(d);
  return done;
}

}  // namespace corvane::platform::testing
