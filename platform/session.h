// Sign-in sessions, in place of the Windows session ids: which session a
// process belongs to (ProcessIdToSessionId) and which session owns the
// physical console (WTSGetActiveConsoleSessionId).
//
// On Linux a process's session is the kernel's audit session id
// (/proc/<pid>/sessionid), which a process can't change for itself and
// inherits from its parent; the console's session is the audit session of
// the active sign-in on seat0 as systemd-logind records it. Nothing is taken
// from a process's environment.
//
// The simulation (CORVANE_SIM_SESSIONS names its file) keeps the console's
// session and the sessions given to processes in one file shared by every
// process of a test: a process without an entry has its parent's session.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/error.h"

namespace corvane::platform {

// No session: what the console reports when nobody is at it, and what a
// process whose session can't be found belongs to.
inline constexpr std::uint32_t kNoSession = 0xFFFFFFFF;

class SessionProvider {
 public:
  virtual ~SessionProvider() = default;
  // The session of process `pid`; an error when it can't be found.
  virtual Result<std::uint32_t> process_session(int pid) = 0;
  // The console's session; kNoSession when nobody is at it.
  virtual std::uint32_t active_console_session() = 0;
  // Puts a process just started into `session` (what starting it with a
  // token of that session does). The real system can't: it fails.
  virtual Result<void> assign_session(int pid, std::uint32_t session) = 0;
};

// The process's provider: the simulation when CORVANE_SIM_SESSIONS is set.
SessionProvider& session_provider();

// This process's session; 0 when it can't be found (as the pipe names take it).
std::uint32_t current_session();

std::unique_ptr<SessionProvider> make_linux_session_provider();

namespace sim {
// The simulated sessions kept in `file` (created when missing).
std::unique_ptr<SessionProvider> make_session_provider(std::filesystem::path file);
// Writes the console's session into `file`.
Result<void> set_console_session(const std::filesystem::path& file, std::uint32_t session);
}  // namespace sim

}  // namespace corvane::platform
