// The local demo of what the program does today, end to end on one machine:
// the test relay as a child process; a host on the synthetic display world
// (OpenH264, an input injector that prints what it got) that registers and
// shows its control code; a controller's console service; and a console
// client that connects by that code, checks both safety codes, receives
// video for a few seconds, saves one decoded frame as a PNG, types into the
// host and disconnects; then an orderly close of everything.
#pragma once

#include <cstdint>
#include <filesystem>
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

// The demo's host alone, for a controller elsewhere (the program's page in
// Chromium): registers with the relay whose ready line is given, prints one
// JSON line {"code":"…","pairing":"…"} on standard output once the relay
// gave it a code (and again for a new code), and stays online until its
// standard input ends. It shows the synthetic display world and prints the
// input it gets, or shows an X display and injects the input there.
// The code the host asks the relay for (the relay may hand out codes below
// 100000, which nobody can dial).
inline constexpr std::uint32_t kDemoHostCode = 246810;

struct DemoHostOptions {
  std::string relay_ready;  // the test relay's ready line
  std::int32_t width = 640;
  std::int32_t height = 360;
  // When set, one line "<frame number> <wall-clock µs>" per image the
  // display presents.
  std::filesystem::path capture_log;
  // When set (":5"), the host shows that X display and injects the
  // controller's input into it, instead of the synthetic display world.
  std::string x_display;
  // The control code it asks the relay for (the relay gives a code to the
  // host that asked for it last): two hosts at one relay ask for two codes.
  std::uint32_t code = kDemoHostCode;
};
Result<void> run_demo_host(const DemoHostOptions& options);

}  // namespace corvane::tools::demo
