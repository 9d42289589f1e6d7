// The CLIPBOARD selection of an X server as the clipboard. A thread with its
// own connection and a hidden window does all the X work: it owns the
// selection after a write and answers paste requests (TARGETS, UTF8_STRING,
// TEXT, text/plain;charset=utf-8 and, in Latin-1, STRING for text;
// image/png for "PNG") until another client takes it, handing content larger
// than the server's biggest request over in pieces (INCR); it converts the
// selection of other owners for reads (INCR transfers included), up to 8
// side by side on windows of their own, so a read of an owner that never
// answers doesn't hold up the reads after it; and it counts owner changes
// (XFixes) as the sequence number. CF_HDROP is read from text/uri-list (the
// local files it names), never written; no other format is carried.
//
// The owner of an INCR transfer may answer no one else until its last
// piece is taken (xclip drops the requests that come meanwhile), so a
// transfer let go of before its end is drained: each piece is deleted
// unread, and the window is dropped at the owner's end or after `drain`. A
// read is let go of when it outgrows what it takes (answered TooLarge once
// drained, so that what its caller asks next finds the owner free again),
// when its owner is overdue, or when the clipboard is destroyed (answered
// at once; the destructor waits for the drains of transfers in pieces).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/clipboard.h"

namespace corvane::platform::clip {

struct X11ClipboardWaits {
  // How long another owner may take to hand over a read.
  std::chrono::milliseconds conversion = std::chrono::seconds(30);
  // How long a transfer let go of is drained before its window is dropped.
  std::chrono::milliseconds drain = std::chrono::seconds(30);
};

// Connects to `display_name` (":1"); fails when the server can't be reached
// or the thread can't start.
Result<std::unique_ptr<Clipboard>> connect_x11_clipboard(const std::string& display_name, X11ClipboardWaits waits = {});

}  // namespace corvane::platform::clip
