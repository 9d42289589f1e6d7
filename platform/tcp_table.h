// The IPv4 TCP connection table with each connection's owning process, in
// the shape of GetExtendedTcpTable(TCP_TABLE_OWNER_PID_CONNECTIONS): rows of
// state, local and remote address and port, and owning process id. On Linux
// from /proc/net/tcp, which also gives the uid the kernel keeps for each
// socket (its creator's; a user can't make a socket of another uid), and the
// owner found through the socket inodes in the descriptor table of every
// task of every process (/proc/<pid>/task/<tid>/fd: a thread may hold a
// table of its own, or outlive its process's main thread, whose
// /proc/<pid>/fd is then empty). A socket no task holds has no owner: one
// the kernel took over, or one in flight inside an SCM_RIGHTS message. Tasks
// this process may not look into (another user's, when it isn't root) are
// not seen.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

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

// Owners are read for the rows `wanted` accepts (every row without it);
// the others have none. On Linux that reading walks every task of every
// process, which a caller interested in one connection can skip.
Result<std::vector<TcpRow>> tcp_table_owner_pid(const std::function<bool(const TcpRow&)>& wanted = {});

}  // namespace corvane::platform
