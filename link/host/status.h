// The host's part of the shared UI state: the relay connection state, the
// control code, the connected controllers and the pairing status, as the
// tray and the web UI show them. One watched cell per process: every
// published change advances its version and wakes every watcher. Safe from
// any thread; no other lock is taken while its write lock is held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/watch.h"
#include "link/problem.h"
#include "proto/relay.h"

namespace corvane::link::host {

struct ServerState {
  enum class Kind : std::uint8_t { Disconnected, Connecting, Connected };
  Kind kind = Kind::Connecting;
  Problem problem;  // Disconnected only

  static ServerState connecting() { return {Kind::Connecting, {}}; }
  static ServerState connected() { return {Kind::Connected, {}}; }
  static ServerState disconnected(Problem p) { return {Kind::Disconnected, std::move(p)}; }
  friend bool operator==(const ServerState&, const ServerState&) = default;
};

// A controller whose session confirmed its handshake. The person at the host
// compares `safety` with the code the controller shows: equal codes mean
// nobody sits between them.
struct ConnectedController {
  std::uint64_t session_id = 0;
  proto::Peer peer;    // the controller as the relay announced it
  std::string safety = {};  // "ddd-ddd"
  // The session's kind; all false for a full desktop session.
  bool terminal = false;
  bool application = false;
  bool view_only = false;
  friend bool operator==(const ConnectedController&, const ConnectedController&) = default;
};

struct HostStatus {
  ServerState server;
  std::optional<std::uint32_t> code;
  std::vector<ConnectedController> controllers;
  std::optional<bool> lock_on_end;
  std::optional<bool> prevent_sleep;
  std::optional<bool> remote_terminal;
  std::optional<std::string> pairing;
  std::size_t paired = 0;
  bool pairing_locked = false;
  friend bool operator==(const HostStatus&, const HostStatus&) = default;
};

using HostStatusCell = Watch<HostStatus>;

// Replaces the server state; publishes only a change of category, or of the
// problem between two disconnected states. Answers whether it published.
inline bool set_server_state(HostStatusCell& cell, ServerState state) {
  return cell.update([&](const HostStatus& s) -> std::optional<HostStatus> {
    if (s.server == state) return std::nullopt;
    HostStatus next = s;
    next.server = std::move(state);
    return next;
  });
}

// Runs `change` on a copy and publishes it, also when nothing changed (a
// version step that wakes every watcher).
template <class F>
void publish_host_status(HostStatusCell& cell, F&& change) {
  cell.update([&](const HostStatus& s) -> std::optional<HostStatus> {
    HostStatus next = s;
    change(next);
    return next;
  });
}

}  // namespace corvane::link::host
