/*
 * Looks up the signed-in user anew for each request and takes that user's rights on the calling
 * thread, so a change of user takes effect with the next request.
 */
#include "src/host/fs_rights.h"

#include <fmt/format.h>

#include "platform/impersonation.h"
#include "platform/process.h"
#include "platform/session.h"
#include "src/host/terminal/terminal.h"

namespace corvane::host {

// The impersonation guard moves into the shared_ptr<void> of Taken, so the rights last until its
// last copy is gone.
std::expected<link::files::FsRights::Taken, std::string> ConsoleUserFsRights::enter() {
  auto user = console_user_();
  if (!user) return std::unexpected(std::string("nenhum usuário conectado a este computador"));
  auto guard = platform::impersonate_on_thread(*user);
  if (!guard) return std::unexpected(fmt::format("{:#}", guard.error()));
  return Taken{std::shared_ptr<void>(std::move(*guard)), user->home, user->uid};
}

std::optional<std::uint32_t> ConsoleUserFsRights::holder() {
  auto user = console_user_();
  if (!user) return std::nullopt;
  return user->uid;
}

std::shared_ptr<link::files::FsRights> own_session_fs_rights() {
  return std::make_shared<ConsoleUserFsRights>([] { return platform::own_session_user(); });
}

std::shared_ptr<link::files::FsRights> session_fs_rights() {
  // Null outside agent mode: no rights are switched.
  if (!terminal::agent_mode()) return nullptr;
  return own_session_fs_rights();
}

}  // namespace corvane::host
