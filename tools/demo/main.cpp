// corvane-demo: what the program does today, end to end on this machine (see
// demo.h). Exit status 0 when every step worked; otherwise 1 with the step
// that failed and its cause on standard error.
//
//   corvane-demo [--relay PATH] [-- RELAY-SWITCHES...]
//   corvane-demo --host READY-LINE [--size WxH] [--capture-log FILE] [--x-display :N] [--code NNNNNN]
//
// PATH is the test relay executable (default: the one this build made); the
// switches after "--" go to it, e.g. "-- --refuse 2" to watch a refusal.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/log.h"
#include "tools/demo/demo.h"
#include "tools/relay/relay_process.h"

int main(int argc, char** argv) {
  using namespace corvane;
  log::init_from_env();
  if (argc >= 3 && std::string_view(argv[1]) == "--host") {
    tools::demo::DemoHostOptions host;
    host.relay_ready = argv[2];
    for (int i = 3; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg == "--size" && i + 1 < argc &&
          std::sscanf(argv[++i], "%dx%d", &host.width, &host.height) == 2 && host.width > 0 && host.height > 0) {
      } else if (arg == "--capture-log" && i + 1 < argc) {
        host.capture_log = argv[++i];
      } else if (arg == "--x-display" && i + 1 < argc) {
        host.x_display = argv[++i];
      } else if (arg == "--code" && i + 1 < argc && std::sscanf(argv[++i], "%u", &host.code) == 1 &&
                 host.code >= 100000 && host.code <= 999999) {
      } else {
        std::fprintf(stderr,
                     "usage: corvane-demo --host READY-LINE [--size WxH] [--capture-log FILE] [--x-display :N] "
                     "[--code NNNNNN]\n");
        return 2;
      }
    }
    auto done = tools::demo::run_demo_host(host);
    if (!done) {
      std::fprintf(stderr, "corvane-demo: %s\n", done.error().chain().c_str());
      return 1;
    }
    return 0;
  }
  tools::demo::DemoOptions options;
  options.relay_binary = tools::relay::default_relay_binary();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--relay" && i + 1 < argc) {
      options.relay_binary = argv[++i];
    } else if (arg == "--") {
      options.relay_switches.assign(argv + i + 1, argv + argc);
      break;
    } else {
      std::fprintf(stderr, "usage: corvane-demo [--relay PATH] [-- RELAY-SWITCHES...]\n");
      return 2;
    }
  }
  auto done = tools::demo::run_demo(options);
  if (!done) {
    std::fprintf(stderr, "corvane-demo: %s\n", done.error().chain().c_str());
    return 1;
  }
  std::printf("the demo ran end to end\n");
  return 0;
}
