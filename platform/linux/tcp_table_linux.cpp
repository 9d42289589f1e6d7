#include "platform/tcp_table.h"

#include <dirent.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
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

// Calls `each` with every decimal-named entry of `folder` (processes, tasks)
// while it answers true.
template <typename Each>
void for_each_numbered(const std::string& folder, Each&& each) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    int number = 0;
    const std::string_view name(e->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), number).ec != std::errc{}) continue;
    if (!each(number, name)) break;
  }
  ::closedir(dir);
}

// Counts what a look-up reads against its budget (none: no bound).
class Spending {
 public:
  explicit Spending(TcpOwnerBudget* budget) : budget_(budget) {
    if (budget_ != nullptr && budget_->clock->now() >= budget_->deadline) out_ = deadline_ = true;
  }

  // Takes one entry; false once the budget is spent or its time is up.
  bool take() {
    if (budget_ == nullptr) return true;
    if (out_) return false;
    if (budget_->entries == 0) {
      out_ = true;
      return false;
    }
    --budget_->entries;
    // Reading the clock costs more than most entries.
    if ((++read_ & 0xFF) == 0 && budget_->clock->now() >= budget_->deadline) {
      out_ = deadline_ = true;
      return false;
    }
    return true;
  }
  bool out() const { return out_; }

  Error error() const {
    return Error(fmt::format("can't tell which processes hold the sockets looked for: gave up after {} entries{}", read_,
                             deadline_ ? ", out of time" : ""))
        .with_detail(TcpOwnersUnknown{read_, deadline_});
  }

 private:
  TcpOwnerBudget* budget_;
  std::size_t read_ = 0;
  bool out_ = false, deadline_ = false;
};

// Socket inodes whose holder is looked for, with the first process found
// holding each.
struct Holders {
  std::map<unsigned long, std::optional<int>> of;
  std::size_t unknown = 0;

  void note(unsigned long inode, int pid) {
    if (auto it = of.find(inode); it != of.end() && !it->second) {
      it->second = pid;
      --unknown;
    }
  }
};

// Notes which of the looked-for sockets one descriptor table
// (/proc/<pid>/task/<tid>/fd) holds, until none is left to find.
void read_table(const std::string& fd_dir, int pid, Holders& holders, Spending& spending) {
  DIR* fds = ::opendir(fd_dir.c_str());
  if (fds == nullptr) return;  // gone, or not ours to look into
  while (holders.unknown > 0) {
    dirent* f = ::readdir(fds);
    if (f == nullptr) break;
    if (f->d_name[0] == '.') continue;
    if (!spending.take()) break;
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, target, sizeof target - 1);
    if (n <= 8) continue;
    const std::string_view t(target, static_cast<std::size_t>(n));
    if (!t.starts_with("socket:[")) continue;
    unsigned long inode = 0;
    if (std::from_chars(t.data() + 8, t.data() + t.size() - 1, inode).ec != std::errc{}) continue;
    holders.note(inode, pid);
  }
  ::closedir(fds);
}

// Whether two tasks share one descriptor table (the kernel compares its
// own pointers; false when it can't, e.g. for a task that ended).
bool same_table(int a, int b) { return ::syscall(SYS_kcmp, a, b, KCMP_FILES, 0, 0) == 0; }

// Every task, not only the process's own folder, but a shared table once:
// a task's table is read unless it is the one of its process's first task
// read or of the task read last (threads share their process's table, or
// the one of the thread that made them after it took a table of its own;
// processes made with a shared table mostly sit side by side). Should the
// task read last end and a new task take its id during the walk, the new
// task's table could pass for one already read; callers that decide by
// the answer look for sockets root made, which no other user holds unless
// a root process gave them one. That no task holds a socket is an answer,
// so the walk goes on until every looked-for socket has a holder.
void find_holders(Holders& holders, Spending& spending) {
  int last_read = 0;
  for_each_numbered("/proc", [&](int pid, std::string_view pid_name) {
    if (!spending.take()) return false;
    const std::string tasks = "/proc/" + std::string(pid_name) + "/task";
    int first_read = 0;
    for_each_numbered(tasks, [&](int tid, std::string_view tid_name) {
      if (!spending.take()) return false;
      const auto shares_with = [&](int other) { return other != 0 && spending.take() && same_table(tid, other); };
      if (shares_with(first_read) || (last_read != first_read && shares_with(last_read))) return true;
      if (spending.out()) return false;
      read_table(tasks + "/" + std::string(tid_name) + "/fd", pid, holders, spending);
      last_read = tid;
      if (first_read == 0) first_read = tid;
      return holders.unknown > 0 && !spending.out();
    });
    return holders.unknown > 0 && !spending.out();
  });
}

}  // namespace

Result<std::vector<TcpRow>> tcp_table_owner_pid(const std::function<bool(const TcpRow&)>& wanted,
                                                TcpOwnerBudget* budget) {
  Spending spending(budget);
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
    if (!spending.take()) return fail(spending.error());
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
  Holders holders;
  for (const auto& r : raw) {
    if (r.inode != 0 && (!wanted || wanted(r.row))) holders.of.emplace(r.inode, std::nullopt);
  }
  holders.unknown = holders.of.size();
  if (holders.unknown > 0) find_holders(holders, spending);
  if (holders.unknown > 0 && spending.out()) return fail(spending.error());
  std::vector<TcpRow> rows;
  rows.reserve(raw.size());
  for (auto& r : raw) {
    if (auto it = holders.of.find(r.inode); r.inode != 0 && it != holders.of.end()) r.row.owning_pid = it->second;
    rows.push_back(r.row);
  }
  return rows;
}

}  // namespace corvane::platform
