// A private X server for tests (test code only): Xvfb on the first free
// display number from 90, listening on its Unix socket only, started by the
// constructor and stopped by the destructor. Tests skip cleanly when Xvfb is
// not installed.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane::platform::testing {

class Xvfb {
 public:
  static constexpr const char* kBinary = "/usr/bin/Xvfb";

  static bool installed() { return ::access(kBinary, X_OK) == 0; }

  // Starts a server with one screen of width × height at 24 bits.
  Xvfb(int width, int height) {
    if (!installed()) return;
    for (int n = 90; n < 190 && pid_ <= 0; ++n) {
      if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
          std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        continue;
      }
      name_ = ":" + std::to_string(n);
      const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
      std::vector<std::string> args = {kBinary, name_, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 1, 0);
      pid_t pid = 0;
      const int rc = posix_spawn(&pid, kBinary, &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      if (rc != 0) return;
      pid_ = pid;
      if (!wait_ready()) stop();
    }
  }
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool running() const { return pid_ > 0; }
  // ":90"
  const std::string& display() const { return name_; }

 private:
  bool wait_ready() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (accepts_connections()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The server is ready once its Unix socket accepts a connection.
  bool accepts_connections() const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + name_.substr(1);
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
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
