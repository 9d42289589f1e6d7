// A private PulseAudio server for tests (test code only): a daemon of its
// own with a runtime folder of its own in a new temporary folder, one null
// sink at 48 kHz stereo as the default sink, and the native protocol, which
// lets anybody in without a cookie, on a socket in that folder or where the
// options say. The constructor starts it (as another user when the options
// name one) and waits for its "startup complete" line; the destructor stops
// it and removes the folder. `server()` is what PULSE_SERVER names. Tests
// skip cleanly when pulseaudio is not installed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/quiet_child.h"

namespace corvane::platform::testing {

class PulseServer {
 public:
  static constexpr const char* kBinary = "/usr/bin/pulseaudio";
  static constexpr const char* kSink = "corvane_test";

  static bool installed() { return ::access(kBinary, X_OK) == 0; }

  struct Options {
    // The user the daemon runs as (its own folder is theirs), when not
    // this process's.
    std::optional<std::pair<uid_t, gid_t>> user;
    // Where it listens, in a folder the daemon may write; else in its own.
    std::filesystem::path socket;
  };

  PulseServer() : PulseServer(Options{}) {}
  explicit PulseServer(Options options) {
    if (!installed()) return;
    std::string dir_template = (std::filesystem::temp_directory_path() / "corvane-pulse-XXXXXX").string();
    if (::mkdtemp(dir_template.data()) == nullptr) return;
    dir_ = dir_template;
    std::filesystem::create_directories(dir_ / "run");
    const auto socket = options.socket.empty() ? dir_ / "native" : options.socket;
    server_ = "unix:" + socket.string();
    std::vector<std::string> args;
    if (options.user) {
      const auto [uid, gid] = *options.user;
      for (const auto& p : {dir_, dir_ / "run"}) {
        if (::chown(p.c_str(), uid, gid) != 0) return;
      }
      args = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
              "--clear-groups"};
    }
    args.insert(args.end(), {kBinary, "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                             "--disallow-exit", "--log-target=file:" + (dir_ / "log").string(), "--log-level=info",
                             "-L", std::string("module-null-sink sink_name=") + kSink + " rate=48000 channels=2",
                             "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()});
    std::vector<std::string> env{"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                 "PATH=/usr/bin:/bin"};
    const pid_t pid = start_quiet_child(std::move(args), {.env = std::move(env), .stdin_null = true});
    if (pid > 0) {
      pid_ = pid;
      if (!wait_ready()) stop();
    }
  }
  ~PulseServer() {
    stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool running() const { return pid_ > 0; }
  // "unix:/tmp/corvane-pulse-.../native"
  const std::string& server() const { return server_; }
  // What PULSE_COOKIE names for a client, so that it leaves the user's home
  // folder alone (the server lets anybody in).
  std::string cookie() const { return (dir_ / "cookie").string(); }

  // Runs a PulseAudio tool (pactl, pacat) against this server; its exit status.
  int run_tool(const std::string& command_line) const {
    const std::string line = "PULSE_SERVER=" + server_ + " PULSE_COOKIE=" + cookie() + " " + command_line + " >/dev/null 2>&1";
    return std::system(line.c_str());
  }

 private:
  // Reads the daemon's log file until it says it started, looking again
  // every 20 ms (the daemon has no readiness descriptor); gives up after 20 s
  // or when the daemon ends first.
  bool wait_ready() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      std::ifstream log(dir_ / "log");
      const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      if (text.find("Daemon startup complete") != std::string::npos) return true;
      ::usleep(20'000);
    }
    return false;
  }

  void stop() {
    stop_quiet_child(pid_);
    pid_ = 0;
  }

  std::filesystem::path dir_;
  std::string server_;
  pid_t pid_ = 0;
};

}  // namespace corvane::platform::testing
