// A desktop session's clipboard part: its clipboard-sync handle over the
// process's reader and writer, and its side of the clipboard-file exchange
// (the host's own copied images and files offered to the controller, the
// controller's images fetched and written here).
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.h"
#include "link/file_tables.h"
#include "link/files/serve.h"
#include "platform/clipboard.h"
#include "src/host/session_parts.h"

namespace corvane::clipfiles {
class ClipFilesWorker;
}

namespace corvane::clipboard {

class ClipReadState;
class ClipWriter;

struct SessionClipboardEnv {
  std::shared_ptr<link::files::FilesServer> files;  // none: the session has no files engine
  std::shared_ptr<link::FilesEngine> fetches;
  boost::asio::any_io_executor executor;  // the session's
  Clock* clock = &Clock::system();
  // None: the process's.
  ClipReadState* reader = nullptr;
  ClipWriter* writer = nullptr;
  platform::clip::Clipboard* clipboard = nullptr;
  clipfiles::ClipFilesWorker* clip_files = nullptr;  // places the controller's files
};

std::unique_ptr<host::SessionClipboard> make_session_clipboard(SessionClipboardEnv env);

}  // namespace corvane::clipboard
