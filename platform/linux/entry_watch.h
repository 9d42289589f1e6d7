// Whether some entries of a folder may have changed since they were last
// looked at, told by the kernel (inotify on the folder) instead of by reading
// them: asking costs a stat of the folder and one read that doesn't block.
// Made for records that a system service rewrites now and then and that a
// caller reads far more often (logind's record of a session, the account
// files): the caller keeps what it read last and reads again only when told.
//
// The kernel queues an event before the call that caused it (a write, a
// rename over an entry, an unlink) returns, so a change made before a call
// to `changed` is always reported by it. Not thread-safe: one caller at a
// time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace corvane::platform {

class EntryWatch {
 public:
  // Watches the entries `names` of `folder`; nothing is placed until the
  // first call.
  EntryWatch(std::filesystem::path folder, std::vector<std::string> names);

  // True on the first call; when one of the entries was created, written,
  // truncated, renamed, replaced, removed or had its attributes changed
  // since the last call; when the folder was removed, renamed, or is no longer what its
  // path names (something mounted or moved over it); when the kernel dropped
  // events; and on every call while the watch can't be placed (a missing
  // folder), so a caller that keeps what it read never keeps it unwatched.
  bool changed();

 private:
  // Places the watch on what `folder_` names now; false when it can't.
  bool place();
  // Reads every queued event; true when one may concern an entry.
  bool drain();

  std::filesystem::path folder_;
  std::vector<std::string> names_;
  UniqueFd inotify_;
  int watch_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace corvane::platform
