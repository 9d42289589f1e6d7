// In the host agent the signed-in user's files are reached through the
// user's tray: which files are copied, a source the controller may fetch
// them from, and the placing of the controller's offers. The agent installs
// its road to the tray at start-up; everywhere else there is none and the
// clipboard code works here. Blocking calls never run on an async worker.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/files/remote_clip.h"
#include "link/files/serve.h"
#include "src/clipboard/reader.h"

namespace corvane::clipboard {

class AgentTray {
 public:
  virtual ~AgentTray() = default;
  virtual bool connected() = 0;
  // Blocking, up to 35 s; none without a tray (the files are read here).
  virtual std::optional<TrayFilesAnswer> copied_files() = 0;
  // Blocking, up to 120 s; null when nothing can be offered.
  virtual std::shared_ptr<const link::files::ClipFileSource> register_copied(std::vector<std::string> paths) = 0;
  // The tray confirms the offer to the controller, or Ready goes at once.
  virtual void place(link::files::PeerOffer offer) = 0;
  virtual void withdraw(std::uint64_t key) = 0;
};

// Installed once, before the host starts.
void install_agent_tray(std::shared_ptr<AgentTray> tray);
std::shared_ptr<AgentTray> agent_tray();

}  // namespace corvane::clipboard
