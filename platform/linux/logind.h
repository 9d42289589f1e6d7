// logind (org.freedesktop.login1) over D-Bus: the session's lock screen and
// inhibitor locks, the Linux facilities behind LockWorkStation and power
// requests. Each call opens a connection of its own, so an object may be
// used from any thread; a call waits at most kCallTimeout for logind.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/desktop.h"
#include "platform/fd.h"
#include "platform/power.h"

namespace corvane::platform::logind {

inline constexpr auto kCallTimeout = std::chrono::seconds(5);

class Logind {
 public:
  // `bus_address` empty: the system bus.
  explicit Logind(std::string bus_address = {}) : bus_address_(std::move(bus_address)) {}

  // LockSession of this process's session: $XDG_SESSION_ID, else the one
  // logind finds for the caller ("auto").
  Result<void> lock_session() const;
  // Inhibit(what, who, why, "block"): the lock holds while the descriptor
  // is open.
  Result<UniqueFd> inhibit(std::string_view what, std::string_view who, std::string_view why) const;

 private:
  std::string bus_address_;
};

// Power requests held as logind inhibitor locks: the system-required,
// away-mode and execution types block sleep, the display-required type
// blocks idling (the screen saver and blanking). Handles are this process's
// own; an unknown or closed one fails with ERROR_INVALID_HANDLE.
std::unique_ptr<power::PowerRequests> make_power_requests(Logind logind);

// The one desktop, "Default", whose LockWorkStation asks logind to lock the
// session.
std::unique_ptr<desk::Desktops> make_desktops(Logind logind);

}  // namespace corvane::platform::logind
