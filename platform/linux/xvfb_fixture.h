// A private X server for tests (test code only): Xvfb on a display number it
// picks, listening on its Unix socket only, started by the constructor and
// stopped by the destructor. Tests skip cleanly when Xvfb is
// not installed.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "platform/linux/server_fixture.h"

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
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    server_ = std::make_unique<ReadyLineServer>(std::vector<std::string>{
        kBinary, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
    if (server_->running()) name_ = ":" + server_->line();
  }

  bool running() const { return server_ && server_->running(); }
  // The server's process, for tests that stop it meanwhile (SIGSTOP).
  pid_t pid() const { return server_ ? server_->pid() : -1; }
  // ":90"
  const std::string& display() const { return name_; }

 private:
  std::unique_ptr<ReadyLineServer> server_;
  std::string name_;
};

}  // namespace corvane::platform::testing
