#include "platform/linux/no_user_links.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include <fmt/format.h>

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// The kernel's own limit on the links one lookup follows.
constexpr int kMaxLinks = 40;

// A folder the walk went through.
struct WalkedFolder {
  UniqueFd fd;  // O_PATH
  struct stat st {};
  fs::path path;  // as walked, for messages
  // Root alone can have put it where it is or can change what it holds:
  // it and every folder above it are root's.
  bool root_only = false;
};

bool writable_by_others(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Whether root alone can have made `entry` in `folder` or can replace it.
bool root_only_entry(const WalkedFolder& folder, const struct stat& entry) {
  if (!folder.root_only || entry.st_uid != 0) return false;
  if (!writable_by_others(folder.st)) return true;
  // In a sticky folder others may add names but change none of root's;
  // a hard link to a link of root's would be a name they added.
  return (folder.st.st_mode & S_ISVTX) != 0 && (!S_ISLNK(entry.st_mode) || entry.st_nlink == 1);
}

}  // namespace

std::string descriptor_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

Result<std::optional<OpenedPath>> open_without_user_links(const fs::path& path) {
  const auto refuse = [&](std::string why) { return fail("can't open {}: {}", path.string(), why); };
  if (!path.is_absolute()) return refuse("not an absolute path");
  std::deque<std::string> ahead;
  for (const auto& part : path.relative_path()) {
    if (part == "..") return refuse("it climbs out of a folder");
    if (!part.empty() && part != ".") ahead.push_back(part.string());
  }
  std::vector<WalkedFolder> folders(1);
  folders[0].fd = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folders[0].fd || ::fstat(folders[0].fd.get(), &folders[0].st) < 0) return refuse(std::strerror(errno));
  folders[0].path = "/";
  folders[0].root_only = folders[0].st.st_uid == 0 && !writable_by_others(folders[0].st);
  int links = 0;
  while (!ahead.empty()) {
    const std::string part = std::move(ahead.front());
    ahead.pop_front();
    // Only a link's text of root's brings ".." here; it leads back the way
    // the walk came, as the kernel's lookup would.
    if (part == "..") {
      if (folders.size() > 1) folders.pop_back();
      continue;
    }
    const auto& at = folders.back();
    if (!S_ISDIR(at.st.st_mode)) return refuse(at.path.string() + " isn't a folder");
    WalkedFolder next;
    next.path = at.path / part;
    next.fd = UniqueFd(::openat(at.fd.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.fd) {
      if (errno == ENOENT) return std::optional<OpenedPath>();
      return refuse(fmt::format("can't open {}: {}", next.path.string(), std::strerror(errno)));
    }
    if (::fstat(next.fd.get(), &next.st) < 0) return refuse(std::strerror(errno));
    next.root_only = root_only_entry(at, next.st);
    if (!S_ISLNK(next.st.st_mode)) {
      folders.push_back(std::move(next));
      continue;
    }
    if (!next.root_only) return refuse(next.path.string() + " is a link");
    if (++links > kMaxLinks) return refuse(fmt::format("it passes more than {} links", kMaxLinks));
    char text[PATH_MAX];
    const auto n = ::readlinkat(next.fd.get(), "", text, sizeof text);
    if (n < 0) return refuse(fmt::format("can't read the link {}: {}", next.path.string(), std::strerror(errno)));
    if (n == 0 || static_cast<std::size_t>(n) == sizeof text) {
      return refuse(fmt::format("the link {} leads nowhere", next.path.string()));
    }
    const fs::path target(std::string(text, static_cast<std::size_t>(n)));
    if (target.is_absolute()) folders.resize(1);
    std::vector<std::string> parts;
    for (const auto& p : target.relative_path()) {
      if (!p.empty() && p != ".") parts.push_back(p.string());
    }
    ahead.insert(ahead.begin(), parts.begin(), parts.end());
  }
  if (folders.size() == 1) return refuse("it names no file");
  auto& end = folders.back();
  return std::optional<OpenedPath>(OpenedPath{std::move(end.fd), end.st});
}

Result<std::optional<std::string>> read_file_without_user_links(const fs::path& path, std::size_t max) {
  auto found = open_without_user_links(path);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<std::string>();
  const auto refuse = [&](std::string why) { return fail("can't read {}: {}", path.string(), why); };
  if (!S_ISREG((*found)->st.st_mode)) return refuse("not a regular file");
  if (static_cast<std::uint64_t>((*found)->st.st_size) > max) return refuse(fmt::format("larger than {} bytes", max));
  // Opening the descriptor's path checks the thread's rights to read it.
  UniqueFd file(::open(descriptor_path((*found)->fd.get()).c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return refuse(std::strerror(errno));
  std::string bytes(max + 1, '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const auto n = ::read(file.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(std::strerror(errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > max) return refuse(fmt::format("larger than {} bytes", max));
  bytes.resize(have);
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace corvane::platform
