// The local demo of what the program does today, end to end on one machine:
// the test relay as a child process; a host on the synthetic display world
// (OpenH264, an input injector that prints what it got) that registers and
// shows its control code; a controller's console service; and a console
// client that connects by that code, checks both safety codes, receives
// video for a few seconds, saves one decoded frame as a PNG, types into the
// host and disconnects; then an orderly close of everything.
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
