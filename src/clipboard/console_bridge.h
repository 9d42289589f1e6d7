// The local clipboard of a controller session run by the program's own
// console: the host's text and pictures are written through the process's
// clipboard writer and its copied files placed as virtual files, as the host
// does with the controller's; what the person copies here is read with the
// same background read and watchdog as the host's own clipboard.
#pragma once

#include <memory>

#include "link/controller/dispatch.h"

namespace corvane::clipfiles {
class ClipFilesWorker;
}

namespace corvane::clipboard {

class ClipReadState;
class ClipWriter;

// One session's bridge; `reader`, `writer` and `clip_files` none: the
// process's. Dropping it withdraws the files it placed last.
std::shared_ptr<link::controller::ClipboardBridge> make_console_clipboard_bridge(
    ClipReadState* reader = nullptr, ClipWriter* writer = nullptr, clipfiles::ClipFilesWorker* clip_files = nullptr);

}  // namespace corvane::clipboard
