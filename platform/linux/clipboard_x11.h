// The CLIPBOARD selection of an X server as the clipboard: a thread with its
// own connection and a hidden window owns the selection and answers paste
// requests (TARGETS, UTF8_STRING, TEXT, text/plain;charset=utf-8 and, in
// Latin-1, STRING) until another client takes the selection. Texts are
// handed over in one piece (no INCR), so one larger than the server's
// biggest request is refused.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/clipboard.h"

namespace corvane::platform::clip {

// Connects to `display_name` (":1"); fails when the server can't be reached
// or the thread can't start.
Result<std::unique_ptr<Clipboard>> connect_x11_clipboard(const std::string& display_name);

}  // namespace corvane::platform::clip
