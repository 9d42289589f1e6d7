// The IPv4 TCP connection table with each connection's owning process, in
// the shape of GetExtendedTcpTable(TCP_TABLE_OWNER_PID_CONNECTIONS): rows of
// state, local and remote address and port, and owning process id. On Linux
// from /proc/net/tcp, the owner found through the processes' socket inodes
// (/proc/<pid>/fd); a socket no process holds (one the kernel took over) has
// no owner.
#pragma once

#include <cstdint>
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
};

Result<std::vector<TcpRow>> tcp_table_owner_pid();

}  // namespace corvane::platform
