#include "platform/tcp_table.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace corvane::platform {

namespace {

// Linux's TCP state numbers (include/net/tcp_states.h) in Windows' numbering.
std::uint32_t windows_state(unsigned linux_state) {
  switch (linux_state) {
    case 1: return 5;   // ESTABLISHED
    case 2: return 3;   // SYN_SENT
    case 3: return 4;   // SYN_RECV
    case 4: return 6;   // FIN_WAIT1
    case 5: return 7;   // FIN_WAIT2
    case 6: return 11;  // TIME_WAIT
    case 7: return 1;   // CLOSE
    case 8: return 8;   // CLOSE_WAIT
    case 9: return 9;   // LAST_ACK
    case 10: return 2;  // LISTEN
    case 11: return 10; // CLOSING
    default: return 0;
  }
}

// "0100007F:B888": the address as the kernel stores it (network order read
// as a host-order word), then the port in hex.
bool parse_endpoint(const std::string& text, std::uint32_t& address, std::uint16_t& port) {
  const auto colon = text.find(':');
  if (colon != 8) return false;
  std::uint32_t raw = 0;
  unsigned p = 0;
  if (std::from_chars(text.data(), text.data() + 8, raw, 16).ec != std::errc{}) return false;
  if (std::from_chars(text.data() + 9, text.data() + text.size(), p, 16).ec != std::errc{}) return false;
  address = __builtin_bswap32(raw);  // little-endian machines only, as x86-64 is
  port = static_cast<std::uint16_t>(p);
  return true;
}

// Calls `each` with every decimal-named entry of `folder` (processes, tasks).
template <typename Each>
void for_each_numbered(const std::string& folder, Each&& each) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    int number = 0;
    const std::string_view name(e->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), number).ec != std::errc{}) continue;
    each(number, name);
  }
  ::closedir(dir);
}

// Notes which of `wanted` (socket inode -> holder) one descriptor table
// (/proc/<pid>/task/<tid>/fd) holds.
void find_holders(const std::string& fd_dir, int pid, std::map<unsigned long, std::optional<int>>& wanted) {
  DIR* fds = ::opendir(fd_dir.c_str());
  if (fds == nullptr) return;  // gone, or not ours to look into
  while (dirent* f = ::readdir(fds)) {
    char target[64];
    const std::string link = fd_dir + "/" + f->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 8) continue;
    const std::string_view t(target, static_cast<std::size_t>(n));
    if (!t.starts_with("socket:[")) continue;
    unsigned long inode = 0;
    if (std::from_chars(t.data() + 8, t.data() + t.size() - 1, inode).ec != std::errc{}) continue;
    if (auto it = wanted.find(inode); it != wanted.end() && !it->second) it->second = pid;
  }
  ::closedir(fds);
}

// Every task, not only the process's own folder: threads that share the
// main thread's table are read again, which costs little beside what it
// catches. Always the whole walk: that no task holds a socket is an answer.
void find_holders(std::map<unsigned long, std::optional<int>>& wanted) {
  for_each_numbered("/proc", [&](int pid, std::string_view pid_name) {
    const std::string tasks = "/proc/" + std::string(pid_name) + "/task";
    for_each_numbered(tasks, [&](int, std::string_view tid_name) {
      find_holders(tasks + "/" + std::string(tid_name) + "/fd", pid, wanted);
    });
  });
}

}  // namespace

Result<std::vector<TcpRow>> tcp_table_owner_pid(const std::function<bool(const TcpRow&)>& wanted) {
  std::ifstream in("/proc/net/tcp");
  if (!in) return fail(errno_error("can't read /proc/net/tcp", errno));
  std::string line;
  std::getline(in, line);  // the heading
  struct Raw {
    TcpRow row;
    unsigned long inode = 0;
  };
  std::vector<Raw> raw;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    Raw r;
    std::uint32_t owner_uid = 0;
    if (std::from_chars(uid.data(), uid.data() + uid.size(), owner_uid).ec == std::errc{}) r.row.owner_uid = owner_uid;
    if (!parse_endpoint(local, r.row.local_address, r.row.local_port) ||
        !parse_endpoint(remote, r.row.remote_address, r.row.remote_port)) {
      continue;
    }
    r.row.state = windows_state(static_cast<unsigned>(std::strtoul(state.c_str(), nullptr, 16)));
    r.inode = inode;
    raw.push_back(r);
  }
  std::map<unsigned long, std::optional<int>> holders;
  for (const auto& r : raw) {
    if (r.inode != 0 && (!wanted || wanted(r.row))) holders.emplace(r.inode, std::nullopt);
  }
  if (!holders.empty()) find_holders(holders);
  std::vector<TcpRow> rows;
  rows.reserve(raw.size());
  for (auto& r : raw) {
    if (auto it = holders.find(r.inode); r.inode != 0 && it != holders.end()) r.row.owning_pid = it->second;
    rows.push_back(r.row);
  }
  return rows;
}

}  // namespace corvane::platform
