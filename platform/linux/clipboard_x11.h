// The CLIPBOARD selection of an X server as the clipboard. A thread with its
// own connection and a hidden window does all the X work: it owns the
// selection after a write and answers paste requests (TARGETS, UTF8_STRING,
// TEXT, text/plain;charset=utf-8 and, in Latin-1, STRING for text;
// image/png for "PNG") until another client takes it, handing content larger
// than the server's biggest request over in pieces (INCR); it converts the
// selection of other owners for reads (INCR transfers included, let go of
// as soon as they outgrow what the read takes), up to 8
// side by side on windows of their own, so a read of an owner that never
// answers (given up after 30 s) doesn't hold up the reads after it; and it
// counts owner changes (XFixes) as the sequence number. CF_HDROP is read
// from text/uri-list (the local files it names), never written; no other
// format is carried.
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
