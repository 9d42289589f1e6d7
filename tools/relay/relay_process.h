// The test relay as a child process, for tests that run several processes:
// starts the executable with the given switches, waits for its ready line and
// stops it (SIGTERM, then waits) when the handle goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::tools::relay {

// What the relay's ready line says.
struct ReadyLine {
  std::string address;
  std::uint16_t wss_port = 0;
  std::optional<std::uint16_t> quic_port;
  std::string fingerprint;  // 64 lowercase hex digits
};
Result<ReadyLine> parse_ready_line(std::string_view line);

// Where the build put the executable.
std::string default_relay_binary();

class RelayProcess {
 public:
  static Result<std::unique_ptr<RelayProcess>> start(std::vector<std::string> args,
                                                     std::string binary = default_relay_binary(),
                                                     std::chrono::milliseconds ready_within = std::chrono::seconds(20));
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  const ReadyLine& ready() const { return ready_; }
  std::string wss_server_text() const { return "localhost:" + std::to_string(ready_.wss_port); }
  pid_t pid() const { return pid_; }
  // Sends SIGTERM and waits for the exit; the exit status, or -1.
  int stop();

 private:
  RelayProcess() = default;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  ReadyLine ready_;
};

}  // namespace corvane::tools::relay
