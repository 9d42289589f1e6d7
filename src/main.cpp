// The program: every command-line mode and the tray/UI process in one.
#include <cstdlib>
#include <string>
#include <vector>

#include "src/shell/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  corvane::shell::StartupEnv env;
  env.start_host = corvane::shell::start_in_process_host;
  // Windows appear in Chromium when there is a display to show them on.
  const char* display = std::getenv("DISPLAY");
  const char* model = std::getenv("CORVANE_SHELL_MODEL");
  env.shell.browser = display != nullptr && *display != '\0' && (model == nullptr || *model == '\0');
  return corvane::shell::run_app(args, std::move(env));
}
