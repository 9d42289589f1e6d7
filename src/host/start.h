// The host start: turns a process into a host. It fixes the media clock's
// epoch, releases what a killed host left held on the desktop's input,
// publishes the host settings, loads or makes the end-to-end identity
// and the pairing state (the gate), creates the channel of the local user's
// commands and starts the host runner on the given executor.
//
// Called once per hosting process. Blocking (reads and may write
// config.toml); never fails: every problem is logged and replaced by a fresh
// value. Log target "corvane_lib::host::gate".
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/task_set.h"
#include "link/host/gate.h"
#include "link/host/main_loop.h"
#include "link/host/status.h"
#include "src/host/runner.h"
#include "src/host/session.h"

namespace corvane::host {

struct HostHandle {
  // Holds the runner task: stop() (or dropping the last copy) ends the host.
  std::shared_ptr<TaskSet> runner;
  // The local user's commands; may be shared (the agent does, for its trays).
  std::shared_ptr<link::host::HostCommandChannel> commands;
  std::shared_ptr<link::host::HostGate> gate;
};

// What a host starts with beyond the configuration; the defaults are the
// program's own (the process's relay settings and code store, the audit log,
// the host session loop).
struct HostStartEnv {
  RunnerEnv runner = default_runner_env();
  // Empty: the host session loop with the host's own parts.
  SessionLoop loop;
  // Empty: the session audit log beside config.toml.
  std::function<void(const SessionAuditRecord&)> audit;
};

// The host's access mode as config.toml sets it.
link::host::AccessMode configured_access_mode();

// `ui` and `code_cell` are the caller's, created beforehand (the cell not
// yet loaded: the runner loads it). The runner and every session run on
// `executor` (a strand or a one-thread context while the QUIC relay
// connection must be used from one thread).
HostHandle start_host(std::shared_ptr<link::host::HostStatusCell> ui, std::shared_ptr<ControlCodeCell> code_cell,
                      boost::asio::any_io_executor executor, HostStartEnv env = {});

}  // namespace corvane::host
