// One established controller session as the client's session table keeps it,
// and what the session task starts from. The task is cancelled through the
// entry; a task that ends by itself takes its entry out of the table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/task_set.h"
#include "link/controller/link.h"
#include "link/lane_conn.h"
#include "link/lanes.h"
#include "link/secure/keys.h"
#include "proto/relay.h"

namespace corvane::link::controller {

// The session table's entry. Its task runs on the client's executor.
struct ControllerSession {
  std::uint32_t sid = 0;
  std::uint64_t session_id = 0;  // the relay's id, carried by the lane headers
  std::unique_ptr<TaskSet> task;

  // Asks the task to stop at its next wait; no effect once it has ended.
  void cancel() {
    if (task) task->stop();
  }
};

// Everything the session task works with, handed over by a successful
// connect.
struct SessionStart {
  std::uint32_t sid = 0;
  proto::SessionGrant grant;
  std::weak_ptr<ControllerClient> client;
  std::shared_ptr<ServerLink> link;
  std::unique_ptr<LaneSet> lanes;
  std::unique_ptr<secure::SessionKeys> keys;
  // The controller's own lanes (the control lane after the confirmation).
  SendStreamPtr control_out;
  SendStreamPtr bulk_out;
  // The host's control lane, positioned at its first session message.
  RecvStreamPtr control_in;
};

// The session's body; returns when the session is over. May be cancelled at
// any suspension point.
using SessionRunner = std::function<boost::asio::awaitable<void>(SessionStart)>;

// The body used when the client's environment names none: holds the session
// until the host's control lane ends.
boost::asio::awaitable<void> hold_session_until_host_leaves(SessionStart start);

// Spawns `run` for `start` into a new entry. When the body ends by itself
// the entry leaves the client's table (after the body has finished).
std::shared_ptr<ControllerSession> spawn_session(ControllerClient& client, SessionRunner run, SessionStart start);

}  // namespace corvane::link::controller
