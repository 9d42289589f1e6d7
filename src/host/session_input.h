// The session's side of an input thread (the desktop input thread, or the
// input thread of an application-window stream): what the session's display
// and application logic asks of it. Destroying the handle sets the thread's
// stop flag and drops its command sender, which ends the thread.
//
// The input threads themselves belong to input injection; until they are in
// place, `RecordingInputThread` (fake_session_input.h) stands in.
#pragma once

#include <functional>
#include <memory>

#include "src/host/capture/capture.h"

namespace corvane::host {

class SessionInputThread {
 public:
  virtual ~SessionInputThread() = default;
  // Sends InputCommand ReleaseAll: every held key and button is released.
  // A thread that is gone logs it and forgets the sender; never fails.
  virtual void release_all() = 0;
};

// Starts the input thread of an application-window stream for its window.
using AppInputStarter =
    std::function<std::unique_ptr<SessionInputThread>(const std::shared_ptr<capture::WindowTarget>& window)>;

}  // namespace corvane::host
