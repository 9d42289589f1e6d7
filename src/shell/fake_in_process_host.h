// A host for tests of what drives an in-process host (the shell, the tray
// pipe, the agent): it records each call by its request name.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/shell/app_state.h"

namespace corvane::shell {

class FakeInProcessHost final : public InProcessHost {
 public:
  void send(Command c) override { record(c == Command::KickAll ? "kickAll" : "newCode"); }
  void reset_pairing_code() override { record("newPairingCode"); }
  void forget_paired_controllers() override { record("forgetPaired"); }
  void set_lock_on_end(bool on) override { record(fmt::format("lockOnEnd {}", on)); }
  void set_remote_terminal(bool on) override { record(fmt::format("remoteTerminal {}", on)); }
  void set_prevent_sleep(bool on) override { record(fmt::format("preventSleep {}", on)); }
  // Not a call of its own in calls().
  void stop() override { stopped.store(true); }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::atomic<bool> stopped{false};

 private:
  void record(std::string c) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(c));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace corvane::shell
