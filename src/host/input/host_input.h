// The host's input side as a session uses it: the desktop input thread
// behind the session's InputThread, and the application window's input
// thread behind SessionInputThread, and the controller's virtual gamepads
// through the device dock.
#pragma once

#include <memory>

#include "src/host/host_msg_sender.h"
#include "src/host/session_input.h"
#include "src/host/session_parts.h"

namespace corvane::host::input {

std::unique_ptr<SessionInput> make_host_input(std::uint64_t session_id, const std::array<std::uint8_t, 32>& controller,
                                             HostMsgSender send);

// Starts the input thread of an application-window stream; a thread that
// can't start gives a handle that drops everything (logged).
std::unique_ptr<SessionInputThread> start_app_input(const std::shared_ptr<capture::WindowTarget>& window);

}  // namespace corvane::host::input
