// A private message bus for tests (test code only): dbus-daemon with the
// session bus's rules on a socket in a folder of its own, started by the
// constructor and stopped by the destructor. Tests skip cleanly when
// dbus-daemon is not installed.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/linux/server_fixture.h"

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
    server_ = std::make_unique<ReadyLineServer>(std::vector<std::string>{
        kBinary, "--session", "--nofork", "--nopidfile", "--print-address=3", "--address=unix:path=" + dir_ + "/bus"});
  }
  ~DbusDaemon() {
    server_.reset();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  DbusDaemon(const DbusDaemon&) = delete;
  DbusDaemon& operator=(const DbusDaemon&) = delete;

  bool running() const { return server_ && server_->running(); }
  // "unix:path=/tmp/corvane-bus-.../bus,guid=..."
  const std::string& address() const { return server_->line(); }
  // An address where no bus listens.
  std::string missing_address() const { return "unix:path=" + dir_ + "/nobody"; }

 private:
  std::string dir_;
  std::unique_ptr<ReadyLineServer> server_;
};

}  // namespace corvane::platform::testing
