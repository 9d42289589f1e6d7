// The session's side of an input thread (the desktop input thread, or the
// input thread of an application-window stream): what the session's display
// and application logic asks of it. Destroying the handle sets the thread's
// stop flag and drops its command sender, which ends the thread.
//
// The input threads themselves are input injection's (src/host/input/);
// `RecordingInputThread` (fake_session_input.h) stands in for tests.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "proto/input.h"
#include "src/host/capture/capture.h"

namespace corvane::host {

class SessionInputThread {
 public:
  virtual ~SessionInputThread() = default;
  // Sends InputCommand ReleaseAll: every held key and button is released.
  // A thread that is gone logs it and forgets the sender; never fails.
  virtual void release_all() = 0;
  // One input batch of an application session (pads left out), placed on
  // the window; the handles of other streams have no use for it.
  virtual void queue_batch(std::vector<proto::InputEvent> /*events*/) {}
};

// Starts the input thread of an application-window stream for its window.
using AppInputStarter =
    std::function<std::unique_ptr<SessionInputThread>(const std::shared_ptr<capture::WindowTarget>& window)>;

}  // namespace corvane::host
