/*
 * Keeps one process-wide tray pointer behind a mutex. Installing replaces it, and a caller gets
 * its own shared reference, null until a tray has been installed.
 */
#include "src/clipboard/agent_tray.h"

#include <mutex>

namespace corvane::clipboard {

namespace {
std::mutex tray_mutex;
std::shared_ptr<AgentTray>& installed() {
  static auto* tray = new std::shared_ptr<AgentTray>();  // the process's, never torn down
  return *tray;
}
}  // namespace

void install_agent_tray(std::shared_ptr<AgentTray> tray) {
  std::lock_guard lock(tray_mutex);
  installed() = std::move(tray);
}

std::shared_ptr<AgentTray> agent_tray() {
  std::lock_guard lock(tray_mutex);
  return installed();
}

}  // namespace corvane::clipboard
