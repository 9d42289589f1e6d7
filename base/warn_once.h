// A warning that a peer or a busy system can repeat at will: the first of a
// run at WARN, every later one at DEBUG, so the log says it without drowning
// in it: `logger->log(once.level(), "...")`. What goes right again ends the
// run (`end_run()`), so the next failure is warned about again. Thread-safe.
#pragma once

#include <atomic>

#include "base/log.h"

namespace corvane::log {

class WarnOnce {
 public:
  Level level() { return said_.exchange(true, std::memory_order_relaxed) ? Level::debug : Level::warn; }
  void end_run() { said_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> said_{false};
};

}  // namespace corvane::log
