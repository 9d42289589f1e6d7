// The local clipboard of a controller session run by the program's own
// console: the host's text is written through the process's clipboard
// writer, and what the person copies here is read with the same background
// read and watchdog as the host's own clipboard.
#pragma once

#include <memory>

#include "link/controller/dispatch.h"

namespace corvane::clipboard {

class ClipReadState;
class ClipWriter;

// One session's bridge; `reader` and `writer` none: the process's.
std::shared_ptr<link::controller::ClipboardBridge> make_console_clipboard_bridge(ClipReadState* reader = nullptr,
                                                                                 ClipWriter* writer = nullptr);

}  // namespace corvane::clipboard
