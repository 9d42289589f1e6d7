// An X display of a test's own with our X clipboard connected to it, and
// xclip as the other program that copies and pastes there (test code only).
// Tests skip when Xvfb or xclip isn't installed.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/linux/clipboard_x11.h"
#include "platform/linux/xvfb_fixture.h"

namespace corvane::platform::testing {

inline constexpr const char* kXclip = "/usr/bin/xclip";

inline bool x_clipboard_tools_installed() { return Xvfb::installed() && ::access(kXclip, X_OK) == 0; }

// A 64 × 64 display and our clipboard on it; `board` is null, and `error`
// says why, when the server didn't start or the clipboard couldn't connect.
struct XClipboardDisplay {
  XClipboardDisplay() : xvfb(64, 64) {
    if (!xvfb.running()) {
      error = "Xvfb didn't start";
      return;
    }
    auto connected = clip::connect_x11_clipboard(xvfb.display());
    if (!connected) {
      error = connected.error().chain();
      return;
    }
    board = std::move(*connected);
  }
  const std::string& display() const { return xvfb.display(); }

  Xvfb xvfb;
  std::unique_ptr<clip::Clipboard> board;
  std::string error;
};

// Another program copies `file`'s bytes on `display`, as `target` when one
// is given (else as xclip's text): xclip stays in the background serving them
// until the selection is taken or the server stops. False when xclip failed.
inline bool copy_with_xclip(const std::string& display, const std::string& file, const std::string& target = {}) {
  std::string command = std::string(kXclip) + " -display " + display + " -selection clipboard";
  if (!target.empty()) command += " -t '" + target + "'";
  command += " -i '" + file + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace corvane::platform::testing
