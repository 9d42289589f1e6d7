// A server for tests (test code only) that says it is ready by writing one
// line to descriptor 3 (Xvfb's -displayfd, dbus-daemon's --print-address):
// started by the constructor, which reads that line, and stopped by the
// destructor. Its output goes to /dev/null.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "platform/linux/quiet_child.h"

namespace corvane::platform::testing {

class ReadyLineServer {
 public:
  // Starts `args` (args[0] is the program's path); gives up when the line
  // hasn't come after 10 s or the server ends first.
  explicit ReadyLineServer(std::vector<std::string> args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t pid = start_quiet_child(std::move(args), {.descriptor_3 = fds[1]});
    close(fds[1]);
    if (pid > 0) {
      pid_ = pid;
      if (!read_line(fds[0])) stop();
    }
    close(fds[0]);
  }
  ~ReadyLineServer() { stop(); }
  ReadyLineServer(const ReadyLineServer&) = delete;
  ReadyLineServer& operator=(const ReadyLineServer&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The line without its end; empty until the server is ready.
  const std::string& line() const { return line_; }

 private:
  bool read_line(int fd) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) < 0 && errno != EINTR) return false;
      if (p.revents & (POLLIN | POLLHUP)) {
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        text.append(buf, static_cast<std::size_t>(n));
        if (const auto nl = text.find('\n'); nl != std::string::npos) {
          line_ = text.substr(0, nl);
          return nl > 0;
        }
      }
    }
    return false;
  }

  void stop() {
    stop_quiet_child(pid_);
    pid_ = -1;
  }

  std::string line_;
  pid_t pid_ = -1;
};

}  // namespace corvane::platform::testing
