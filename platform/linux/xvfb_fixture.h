// A private X server for tests (test code only): Xvfb on a display number it
// picks, listening on its Unix socket only, started by the constructor and
// stopped by the destructor. Tests skip cleanly when Xvfb is
// not installed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace corvane::platform::testing {

class Xvfb {
 public:
  static constexpr const char* kBinary = "/usr/bin/Xvfb";

  static bool installed() { return ::access(kBinary, X_OK) == 0; }

  // Starts a server with one screen of width × height at 24 bits. The server
  // picks a free display number itself (-displayfd) and writes it back once it
  // listens, so tests started at once never share or race for a number.
  Xvfb(int width, int height) {
    if (!installed()) return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {kBinary, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, kBinary, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc == 0) {
      pid_ = pid;
      if (!read_display(fds[0])) stop();
    }
    close(fds[0]);
  }
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool running() const { return pid_ > 0; }
  // ":90"
  const std::string& display() const { return name_; }

 private:
  // Reads the display number the server writes once it listens; gives up
  // after 10 s or when the server ends first.
  bool read_display(int fd) {
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) < 0 && errno != EINTR) return false;
      if (p.revents & (POLLIN | POLLHUP)) {
        char buf[16];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        number.append(buf, static_cast<std::size_t>(n));
        if (const auto nl = number.find('\n'); nl != std::string::npos) {
          name_ = ":" + number.substr(0, nl);
          return nl > 0;
        }
      }
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string name_;
  pid_t pid_ = -1;
};

}  // namespace corvane::platform::testing
