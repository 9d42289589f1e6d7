// The system clipboard's text, in the shape of the Windows calls the program
// makes to replace it: OpenClipboard, EmptyClipboard,
// SetClipboardData(CF_UNICODETEXT) and CloseClipboard, as one step.
//
// On Linux it is the X server's CLIPBOARD selection
// (platform/linux/clipboard_x11.h): the program owns the selection and hands
// its text to whoever pastes, until another program takes it.
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/replaceable.h"

namespace corvane::platform::clip {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces the clipboard's content with `text` (UTF-8). Thread-safe.
  virtual Result<void> set_text(std::string_view text) = 0;
};

// The clipboard of this process: the one a test installed, else the X
// server's that $DISPLAY names (connected at the first call that needs it).
Clipboard& clipboard();

namespace testing {

// Makes clipboard() answer with the replacement while it lives. Not nestable.
using ScopedClipboard = platform::testing::ScopedReplacement<Clipboard>;

}  // namespace testing
}  // namespace corvane::platform::clip
