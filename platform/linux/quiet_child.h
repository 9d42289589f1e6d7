// Starting and stopping the helper processes of test fixtures (test code
// only): a server or a terminal whose output goes to /dev/null.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace corvane::platform::testing {

struct QuietChildOptions {
  // When not empty, the whole environment; else this process's.
  std::vector<std::string> env = {};
  // When set, given to the child as descriptor 3.
  int descriptor_3 = -1;
  bool stdin_null = false;
};

// Starts `args` (args[0] is the program's path) with standard output and
// error on /dev/null; its pid, or -1 when it couldn't start.
inline pid_t start_quiet_child(std::vector<std::string> args, QuietChildOptions options = {}) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : options.env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (options.descriptor_3 >= 0) posix_spawn_file_actions_adddup2(&actions, options.descriptor_3, 3);
  pid_t pid = 0;
  const int rc =
      posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), options.env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Ends a child started above and waits for it.
inline void stop_quiet_child(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace corvane::platform::testing
