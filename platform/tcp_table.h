// The IPv4 TCP connection table with each connection's owning process, in
// the shape of GetExtendedTcpTable(TCP_TABLE_OWNER_PID_CONNECTIONS): rows of
// state, local and remote address and port, and owning process id. On Linux
// from /proc/net/tcp, which also gives the uid the kernel keeps for each
// socket (its creator's; a user can't make a socket of another uid), and the
// owner found through the socket inodes in the descriptor tables of every
// task of every process (/proc/<pid>/task/<tid>/fd: a thread may hold a
// table of its own, or outlive its process's main thread, whose
// /proc/<pid>/fd is then empty); a table the threads of a process share is
// read once. A socket no task holds has no owner: one the kernel took over, or
// one in flight inside an SCM_RIGHTS message. Tasks this process may not look
// into (another user's, when it isn't root) are not seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace corvane::platform {

inline constexpr std::uint32_t kTcpStateEstablished = 5;  // MIB_TCP_STATE_ESTAB

struct TcpRow {
  std::uint32_t state = 0;
  std::uint32_t local_address = 0;  // host order
  std::uint16_t local_port = 0;
  std::uint32_t remote_address = 0;
  std::uint16_t remote_port = 0;
  std::optional<int> owning_pid;
  std::optional<std::uint32_t> owner_uid;  // Linux only
};

// What finding owners may cost, shared by every look-up it is given to: a
// number of entries (lines of the connection table, tasks, comparisons of
// two tasks' descriptor tables, descriptors) and a time. Any user can make
// the walk as long as they like (threads with tables of their own, each full
// of descriptors), so a caller that must answer gives it a bound.
struct TcpOwnerBudget {
  std::size_t entries = 0;
  Clock::time_point deadline = Clock::time_point::max();
  Clock* clock = &Clock::system();
};

// The detail of the error of a look-up whose budget ran out before it knew
// every owner it was asked for.
struct TcpOwnersUnknown {
  std::size_t entries_read = 0;
  bool deadline_passed = false;
};

// Owners are read for the rows `wanted` accepts (every row without it);
// the others have none. On Linux that reading walks every task of every
// process, which a caller interested in one connection can skip; it stops
// once every wanted row has an owner. With a budget, a walk that spends it
// first fails with a TcpOwnersUnknown detail.
Result<std::vector<TcpRow>> tcp_table_owner_pid(const std::function<bool(const TcpRow&)>& wanted = {},
                                                TcpOwnerBudget* budget = nullptr);

}  // namespace corvane::platform
