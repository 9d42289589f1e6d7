// The local demo of what the program does today, end to end on one machine:
// the test relay as a child process, a host that registers with it and shows
// its control code, a controller that dials that code (first contact), the
// end-to-end handshake with both safety codes, a few sealed session messages
// each way, and an orderly close of the session, the connections and the
// relay.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::tools::demo {

struct DemoOptions {
  std::string relay_binary;              // the test relay executable
  std::vector<std::string> relay_switches;  // passed on to it (its fault switches)
};

// Runs the demo on its own io_context and prints one short line per step on
// standard output (the program's log lines go to standard error). Fails with
// "can't ...: cause" naming the step that failed; the relay is stopped
// whatever happens.
Result<void> run_demo(const DemoOptions& options);

}  // namespace corvane::tools::demo
