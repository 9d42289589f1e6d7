// Taking on another user's file-system rights on the calling thread, the
// counterpart of impersonating a user's token on a Windows thread: until the
// guard goes, the thread's file-system calls are checked as that user's
// (their uid, gid and supplementary groups); the process and its other
// threads keep their own.
#pragma once

#include <memory>

#include "base/error.h"
#include "platform/shell.h"

namespace corvane::platform {

class ThreadImpersonation {
 public:
  virtual ~ThreadImpersonation() = default;  // reverts to the thread's own rights
};

// Fails with "can't act as {name}: <cause>" when the thread may not change
// its rights (a process that isn't root) or a step is refused.
Result<std::unique_ptr<ThreadImpersonation>> impersonate_on_thread(const UserAccount& user);

}  // namespace corvane::platform
