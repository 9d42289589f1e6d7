// The terminal helper's `--terminal` mode as a program of its own, for the
// tests, until the program's mode dispatch starts it.
#include <string>
#include <vector>

#include "src/host/terminal/helper.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
  if (argc < 2 || std::string(argv[1]) != "--terminal") return 2;
  return corvane::host::terminal::run_terminal_helper(args);
}
