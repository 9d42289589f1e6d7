// Which sign-in session the process at the other end of an agent's pipe
// belongs to: the one check by which the tray pipe and the clipboard-files
// pipe keep out clients of other sessions.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/pipe.h"
#include "platform/session.h"

namespace corvane::winsvc {

// The client's session; none when it can't be told (its credentials or its
// session can't be read, or it has no session). A client without a session
// shares none with anybody, an agent without one included.
std::optional<std::uint32_t> pipe_client_session(const platform::PipeSocket& client,
                                                 platform::SessionProvider& sessions);

}  // namespace corvane::winsvc
