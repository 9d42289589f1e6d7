// Opening a path through folders a user may change (their home, their
// runtime folder) for a process with more rights than theirs: the walk goes
// one component at a time by descriptor, with the calling thread's rights
// (a root process puts its own down for it first), and follows a link only
// when root alone can have made it or can change it. A link of the user's
// could lead anywhere the process may go, /proc/self/fd among them; one
// that root made in root's folders (/home -> /var/home) leads where root
// meant it to.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/fd.h"

namespace corvane::platform {

// What a walk found at its end.
struct OpenedPath {
  UniqueFd fd;  // O_PATH
  struct stat st {};
};

// Opens `path` by descriptor (O_PATH). A link on the way is followed when it
// is root's and so is every folder it was reached through, none of them
// writable by anybody else; a root folder with the sticky bit (/tmp) may be,
// since only an entry's owner may rename or remove it there, but a link in
// it must have no second name (which anybody could have given it by a hard
// link). Every other link is refused, as are ".." in `path`, a path that
// isn't absolute and more than 40 links. None when a component is missing.
Result<std::optional<OpenedPath>> open_without_user_links(const std::filesystem::path& path);

// `fd`'s path under /proc, which leads to the very object the descriptor
// holds, for this process alone.
std::string descriptor_path(int fd);

// The bytes of the regular file at `path`, opened as above, at most `max` of
// them; none when it is missing. Anything but a regular file (a FIFO, a
// device) is refused before it is opened for reading.
Result<std::optional<std::string>> read_file_without_user_links(const std::filesystem::path& path, std::size_t max);

}  // namespace corvane::platform
