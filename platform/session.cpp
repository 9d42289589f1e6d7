#include "platform/session.h"

#include <unistd.h>

#include <cstdlib>

namespace corvane::platform {

SessionProvider& session_provider() {
  static SessionProvider* provider = [] {
    const char* file = std::getenv("CORVANE_SIM_SESSIONS");
    if (file != nullptr && *file == '/') return sim::make_session_provider(file).release();
    return make_linux_session_provider().release();
  }();
  return *provider;
}

std::uint32_t current_session() {
  auto s = session_provider().process_session(static_cast<int>(::getpid()));
  return s ? *s : 0;
}

}  // namespace corvane::platform
