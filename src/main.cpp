// The program: every command-line mode and the tray/UI process in one.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/heap.h"
#include "src/clipboard/console_bridge.h"
#include "src/shell/console.h"
#include "src/host/input/usb.h"
#include "src/shell/startup.h"
#include "platform/process.h"
#include "src/winsvc/all_users.h"

int main(int argc, char** argv) {
  // Every mode writes to pipes and sockets of other processes (the terminal
  // helper's, the service's, a tray's, the browser's): one that has gone is
  // an error there, never the end of this process.
  corvane::platform::ignore_broken_pipe_signal();
  corvane::keep_heap_top();
  std::vector<std::string> args(argv + 1, argv + argc);
  corvane::shell::StartupEnv env;
  env.start_host = corvane::shell::start_in_process_host;
  // Desktop input prefers the virtual USB keyboard and mouse, with SendInput
  // for whatever it cannot take.
  corvane::host::input::set_device_path_factory(corvane::host::input::make_usb_injection_device);
  // The program's own console shares the clipboard of its desktop session.
  corvane::link::console::ConsoleEnv console;
  console.clipboard = [] { return corvane::clipboard::make_console_clipboard_bridge(); };
  env.console = std::make_shared<corvane::shell::ShellConsoleService>(std::move(console));
  corvane::winsvc::wire_all_users(env);
  // Windows appear in Chromium when there is a display to show them on.
  const char* display = std::getenv("DISPLAY");
  const char* model = std::getenv("CORVANE_SHELL_MODEL");
  env.shell.browser = display != nullptr && *display != '\0' && (model == nullptr || *model == '\0');
  // Another browser program in place of Debian's Chromium (tests).
  if (const char* browser = std::getenv("CORVANE_CHROMIUM"); browser != nullptr && *browser != '\0') {
    env.shell.chromium = browser;
  }
  // Extra Chromium switches, separated by spaces (a debugging port for the
  // browser tests, for example).
  if (const char* flags = std::getenv("CORVANE_CHROMIUM_FLAGS"); flags != nullptr) {
    std::istringstream words(flags);
    for (std::string w; words >> w;) env.shell.chromium_switches.push_back(w);
  }
  return corvane::shell::run_app(args, std::move(env));
}
