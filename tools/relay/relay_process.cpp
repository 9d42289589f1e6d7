#include "tools/relay/relay_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

extern char** environ;

namespace corvane::tools::relay {

Result<ReadyLine> parse_ready_line(std::string_view line) {
  auto json = nlohmann::json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.value("ready", false))
    return fail("not a ready line: {}", line);
  try {
    ReadyLine ready;
    ready.address = json.at("address").get<std::string>();
    ready.wss_port = json.at("wss").get<std::uint16_t>();
    if (!json.at("quic").is_null()) ready.quic_port = json.at("quic").get<std::uint16_t>();
    ready.fingerprint = json.at("fingerprint").get<std::string>();
    return ready;
  } catch (const nlohmann::json::exception& e) {
    return fail("not a ready line ({}): {}", e.what(), line);
  }
}

std::string default_relay_binary() { return CORVANE_TEST_RELAY_BINARY; }

Result<std::unique_ptr<RelayProcess>> RelayProcess::start(std::vector<std::string> args, std::string binary,
                                                         std::chrono::milliseconds ready_within) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return fail("can't make a pipe: {}", std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv{binary.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::unique_ptr<RelayProcess> p(new RelayProcess);
  const int rc = posix_spawn(&p->pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    p->pid_ = -1;
    return fail("can't start {}: {}", binary, std::strerror(rc));
  }
  p->stdout_fd_ = out[0];

  std::string line;
  const auto give_up = std::chrono::steady_clock::now() + ready_within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("the relay didn't get ready within {} ms", ready_within.count());
    pollfd pfd{p->stdout_fd_, POLLIN, 0};
    const int n = poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char c;
    const ssize_t got = read(p->stdout_fd_, &c, 1);
    if (got <= 0) return fail("the relay ended before it was ready");
    if (c == '\n') break;
    line.push_back(c);
  }
  auto ready = parse_ready_line(line);
  if (!ready) return fail(ready.error());
  p->ready_ = std::move(*ready);
  return p;
}

int RelayProcess::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

RelayProcess::~RelayProcess() { stop(); }

}  // namespace corvane::tools::relay
