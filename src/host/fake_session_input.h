// A SessionInputThread that records what the session asked of it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/host/session_input.h"

namespace corvane::host::testing {

// What the recording threads of one test saw, in order: "release_all" and
// "stopped" (the handle was destroyed), each prefixed with the thread's name.
struct InputLog {
  std::vector<std::string> events;
  int count(const std::string& event) const {
    int n = 0;
    for (const auto& e : events) n += e == event ? 1 : 0;
    return n;
  }
};

class RecordingInputThread final : public SessionInputThread {
 public:
  RecordingInputThread(std::shared_ptr<InputLog> log, std::string name)
      : log_(std::move(log)), name_(std::move(name)) {}
  ~RecordingInputThread() override { log_->events.push_back(name_ + " stopped"); }
  void release_all() override { log_->events.push_back(name_ + " release_all"); }

 private:
  std::shared_ptr<InputLog> log_;
  std::string name_;
};

}  // namespace corvane::host::testing
