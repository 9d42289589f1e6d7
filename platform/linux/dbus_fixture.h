// A private message bus for tests (test code only): dbus-daemon with the
// session bus's rules on a socket in a folder of its own, started by the
// constructor and stopped by the destructor. Tests skip cleanly when
// dbus-daemon is not installed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace corvane::platform::testing {

class DbusDaemon {
 public:
  static constexpr const char* kBinary = "/usr/bin/dbus-daemon";

  static bool installed() { return ::access(kBinary, X_OK) == 0; }

  DbusDaemon() {
    if (!installed()) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-bus-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {kBinary, "--session", "--nofork", "--nopidfile", "--print-address=3",
                                     "--address=unix:path=" + dir_ + "/bus"};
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
      if (!read_address(fds[0])) stop();
    }
    close(fds[0]);
  }
  ~DbusDaemon() {
    stop();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  DbusDaemon(const DbusDaemon&) = delete;
  DbusDaemon& operator=(const DbusDaemon&) = delete;

  bool running() const { return pid_ > 0; }
  // "unix:path=/tmp/corvane-bus-.../bus,guid=..."
  const std::string& address() const { return address_; }
  // An address where no bus listens.
  std::string missing_address() const { return "unix:path=" + dir_ + "/nobody"; }

 private:
  // Reads the address the daemon prints once it listens; gives up after
  // 10 s or when the daemon ends first.
  bool read_address(int fd) {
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
          address_ = text.substr(0, nl);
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

  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace corvane::platform::testing
