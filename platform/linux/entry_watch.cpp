#include "platform/linux/entry_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace corvane::platform {

namespace {

// Every way an entry can change, and the folder's own end. Reads are left
// out: the caller's own reading of an entry would report itself.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Events after which the watch no longer follows the folder's path.
constexpr std::uint32_t kWatchGone = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

}  // namespace

EntryWatch::EntryWatch(std::filesystem::path folder, std::vector<std::string> names)
    : folder_(std::move(folder)), names_(std::move(names)) {}

bool EntryWatch::changed() {
  if (watch_ < 0) {
    (void)place();
    return true;
  }
  const bool touched = drain();
  struct stat st {};
  if (watch_ >= 0 && ::stat(folder_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) return touched;
  (void)place();
  return true;
}

bool EntryWatch::place() {
  if (!inotify_) inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_) return false;
  if (watch_ >= 0) {
    // Its last events (IN_IGNORED among them) carry its number, which
    // drain passes over from now on.
    (void)::inotify_rm_watch(inotify_.get(), watch_);
    watch_ = -1;
  }
  // The folder is opened first and watched through its descriptor, so the
  // watch and the identity kept for it are of one and the same folder.
  UniqueFd dir(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0) return false;
  const std::string through = "/proc/self/fd/" + std::to_string(dir.get());
  const int wd = ::inotify_add_watch(inotify_.get(), through.c_str(), kMask);
  if (wd < 0) return false;
  watch_ = wd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return true;
}

bool EntryWatch::drain() {
  alignas(inotify_event) std::array<char, 4096> buffer;
  bool touched = false;
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return touched;
    if (n <= 0) {
      // A queue that can't be read tells nothing any more: a new one is
      // made at the next call.
      inotify_.reset();
      watch_ = -1;
      return true;
    }
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buffer.data() + at, sizeof event);
      const std::string_view name(buffer.data() + at + sizeof event, event.len);
      at += static_cast<ssize_t>(sizeof event + event.len);
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        touched = true;
        continue;
      }
      if (event.wd != watch_ || watch_ < 0) continue;
      if ((event.mask & kWatchGone) != 0) {
        if ((event.mask & IN_IGNORED) == 0) (void)::inotify_rm_watch(inotify_.get(), watch_);
        watch_ = -1;
        touched = true;
        continue;
      }
      // The name is padded with NULs to the event's length.
      const std::string_view entry = name.substr(0, name.find('\0'));
      if (std::find(names_.begin(), names_.end(), entry) != names_.end()) touched = true;
    }
  }
}

}  // namespace corvane::platform
