/*
 * Goes from the pipe's peer credentials to a process id and on to its session, turning a failure
 * at either step into nullopt.
 */
#include "src/winsvc/pipe_client.h"

namespace corvane::winsvc {

std::optional<std::uint32_t> pipe_client_session(const platform::PipeSocket& client,
                                                 platform::SessionProvider& sessions) {
  auto peer = platform::peer_credentials(client);
  if (!peer) return std::nullopt;
  auto id = sessions.process_session(peer->pid);
  if (!id || *id == platform::kNoSession) return std::nullopt;
  return *id;
}

}  // namespace corvane::winsvc
