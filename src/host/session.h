// One controller's session task on the host: from the relay's incoming
// session to its audit line. It has the controller admitted, runs the
// session loop, closes the session's link and appends the audit record;
// it never fails (every failure ends the session and is logged and audited).
//
// The session loop sits behind `SessionLoop`: until the host session's own
// loop is in place, `scripted_session_loop` stands in for it.
//
// Log targets "corvane_link::host::session" and "corvane_link::host::streams".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "link/host/admission.h"
#include "link/host/gate.h"
#include "link/host/main_loop.h"
#include "link/host/status.h"
#include "src/host/audit.h"

namespace corvane::host {

// The outcome of a session whose host link ended first.
inline constexpr std::string_view kHostLinkEnded = "the host link ended";

// Runs one admitted session until it is over: success when its end was asked
// for, else the error that ended it.
using SessionLoop =
    std::function<boost::asio::awaitable<Result<void>>(link::host::AdmittedSession&, const link::host::SessionStart&)>;

struct SessionEnv {
  std::shared_ptr<link::host::HostGate> gate;
  link::host::HostStatusCell* status = nullptr;
  SessionLoop loop;
  Clock* clock = &Clock::system();
  // Appends the audit line; the audit log's own by default.
  std::function<void(const SessionAuditRecord&)> audit;
};

// The stand-in loop: lists the controller as connected, then ends cleanly on
// the host link's next command (or when the link ends).
boost::asio::awaitable<Result<void>> scripted_session_loop(link::host::HostStatusCell& status,
                                                           link::host::AdmittedSession& session,
                                                           const link::host::SessionStart& start);

// The access mode's audit text: "hybrid", "assisted", "unattended".
std::string_view access_mode_text(link::host::AccessMode mode);

boost::asio::awaitable<void> run_host_session(link::host::SessionStart start, SessionEnv env);

}  // namespace corvane::host
