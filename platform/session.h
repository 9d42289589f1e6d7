// Sign-in sessions, in place of the Windows session ids: which session a
// process belongs to (ProcessIdToSessionId), which session owns the physical
// console (WTSGetActiveConsoleSessionId), and starting a process in a
// session (CreateProcessAsUser with a token of that session).
//
// Where systemd-logind keeps its state (/run/systemd/seats/seat0), sessions
// are logind's, read through sd-login: the console's session is seat0's
// active one, a process's session is the one whose control group it is in
// (which it can't leave or forge without root), a process outside every
// session (a desktop's app scope below user@<uid>.service) that is the
// console session's user's is in that user's display session, and a
// process started in a session joins the session's control group before it
// runs, with the environment that reaches the session's desktop (its X
// display, its logind id, and its user and runtime folder, where the process
// takes the authority and the sound server with that user's rights:
// platform/session_user_files.h). logind names sessions by the kernel's audit
// session id where there is one ("7" is 7); its other names ("c3") are
// 0x80000000 + their number.
//
// Elsewhere a process's session is the kernel's audit session id
// (/proc/<pid>/sessionid), which a process can't change for itself and
// inherits from its parent; no process can be put into another one. Nothing
// is taken from a process's environment.
//
// The simulation (CORVANE_SIM_SESSIONS names its file) keeps the console's
// session and the sessions given to processes in one file shared by every
// process of a test: a process without an entry has its parent's session.
// Who is signed in to a session is logind's record of it in every case.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/fd.h"
#include "platform/shell.h"

namespace corvane::platform {

// No session: what the console reports when nobody is at it, and what a
// process whose session can't be found belongs to.
inline constexpr std::uint32_t kNoSession = 0xFFFFFFFF;

// What a process started in a session gets before it runs.
struct SessionStart {
  // "NAME=value" entries that bind it to the session's desktop.
  std::vector<std::string> env;
  // The session's control group (its cgroup.procs, open for writing), which
  // the process joins before exec; none where the session is given with
  // `assign_session` once the process started.
  UniqueFd cgroup_procs;
};

class SessionProvider {
 public:
  virtual ~SessionProvider() = default;
  // The session of process `pid`; an error when it can't be found.
  virtual Result<std::uint32_t> process_session(int pid) = 0;
  // The console's session; kNoSession when nobody is at it.
  virtual std::uint32_t active_console_session() = 0;
  // Puts a process just started into `session` (what starting it with a
  // token of that session does). Under audit sessions it can't: it fails.
  virtual Result<void> assign_session(int pid, std::uint32_t session) = 0;
  // What a process about to start in `session` needs; an error when the
  // session isn't there.
  virtual Result<SessionStart> prepare_start(std::uint32_t) { return SessionStart{}; }
};

// The process's provider: the simulation when CORVANE_SIM_SESSIONS is set.
SessionProvider& session_provider();

// This process's session; 0 when it can't be found (as the pipe names take it).
std::uint32_t current_session();

// The person signed in to `session`, as logind records the session of that
// name: its user, unless it is a sign-in screen's or a lock screen's (its
// class isn't "user"), is being closed, or belongs to a system account.
// None when nobody is signed in there, or logind keeps no record of it.
std::optional<UserAccount> session_user(std::uint32_t session);
// The person signed in to this process's own session: for the agent, the
// session the service started it in, whichever is at the console now. Cheap
// enough for every request of a remote user: the answer is kept and read
// again only once logind's record of the session has changed (the kernel
// tells of the change), and the session itself is taken once.
std::optional<UserAccount> own_session_user();

// logind's sessions where logind keeps its state, else the audit sessions.
std::unique_ptr<SessionProvider> make_linux_session_provider();

namespace sim {
// The simulated sessions kept in `file` (created when missing).
std::unique_ptr<SessionProvider> make_session_provider(std::filesystem::path file);
// Writes the console's session into `file`.
Result<void> set_console_session(const std::filesystem::path& file, std::uint32_t session);
}  // namespace sim

}  // namespace corvane::platform
