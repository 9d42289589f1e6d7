// The files of the console session's user that a root agent hands to its
// libraries: the user's X authority, and the sound server with the user's
// sound cookie. They live in that user's home and runtime folders, which
// the user may change at any moment, so the agent never lets a library open
// them with root's rights: it reads each with the user's rights, refusing
// every link in the path but one only root can have made or change
// (/home -> /var/home) and anything but a regular file of a bounded size,
// into a copy in a folder of its own that only root may read, and it names
// those copies to Xlib (XAUTHORITY) and libpulse (PULSE_COOKIE). The sound
// server it connects to is the socket found the same way, held open by
// descriptor, whose server runs as the session's user (its peer credentials
// say so); libpulse is handed that descriptor's /proc/self/fd path, which
// nothing outside this process can make lead elsewhere.
//
// The service names the session's user and runtime folder to its agent in
// the agent's environment (kSessionUidVariable, kSessionRuntimeVariable);
// a process started without them serves no session, and its libraries use
// its own user's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "platform/fd.h"
#include "platform/shell.h"

namespace corvane::platform {

inline constexpr const char* kSessionUidVariable = "CORVANE_SESSION_UID";
inline constexpr const char* kSessionRuntimeVariable = "CORVANE_SESSION_RUNTIME";

// A sound server of the session's user, checked.
struct SessionSoundServer {
  // The server's socket, open by descriptor (O_PATH) for as long as a
  // client may connect through `address`.
  UniqueFd socket;
  // What to give libpulse as the server: "unix:/proc/self/fd/<socket>".
  std::string address;
  // Where the session keeps it, for messages.
  std::filesystem::path path;
};

class SessionUserFiles {
 public:
  // Takes the files of the session the environment names: makes the
  // private folder `<machine folder>/session-user-files` (a stale one from
  // an agent that was killed is emptied first), copies the session's X
  // authority into it and points XAUTHORITY and PULSE_COOKIE at the copies
  // (PULSE_SERVER is removed: the server is given to libpulse per
  // connection). Changes the environment, so it runs before the process
  // starts threads. None when the environment names no session; an error
  // when the folder can't be made or the session's user isn't known.
  static Result<std::shared_ptr<SessionUserFiles>> take_from_environment();

  // Removes the private folder with its copies.
  ~SessionUserFiles();
  SessionUserFiles(const SessionUserFiles&) = delete;
  SessionUserFiles& operator=(const SessionUserFiles&) = delete;

  // The session's sound server (<runtime>/pulse/native) with the user's
  // cookie (~/.config/pulse/cookie, 256 bytes) copied afresh for libpulse,
  // or a random one when the user has none (their server lets clients in
  // without one, or they couldn't connect either); an error saying why when
  // the server isn't the user's own or the cookie is there but can't be had
  // as the user's own. Any thread.
  Result<SessionSoundServer> sound_server();

  const UserAccount& user() const { return user_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  SessionUserFiles(UserAccount user, std::filesystem::path runtime, std::filesystem::path folder)
      : user_(std::move(user)), runtime_(std::move(runtime)), folder_(std::move(folder)) {}

  UserAccount user_;
  std::filesystem::path runtime_;
  std::filesystem::path folder_;
  std::mutex cookie_lock_;  // one copy of the cookie at a time
};

// The session user's files this process took (`take_from_environment`);
// none when it serves no session or what it took has gone.
std::shared_ptr<SessionUserFiles> session_user_files();

}  // namespace corvane::platform
