// Whose rights the remote file manager works with. A host started for every
// user (the agent, running as root) takes on, for each request, the rights of
// the person signed in to its own session, so an admitted controller can do
// no more there than that user (and nothing at a sign-in screen); a per-user
// host keeps its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "link/files/fs_manager.h"
#include "platform/shell.h"

namespace corvane::host {

class ConsoleUserFsRights final : public link::files::FsRights {
 public:
  using UserLookup = std::function<std::optional<platform::UserAccount>()>;
  explicit ConsoleUserFsRights(UserLookup console_user) : console_user_(std::move(console_user)) {}
  // The signed-in user's rights and home folder. Refused with "nenhum
  // usuário conectado a este computador" when nobody is signed in (a
  // sign-in screen is nobody), and with the failure's text when the rights
  // can't be taken.
  std::expected<Taken, std::string> enter() override;
  // The signed-in user's id; none when nobody is signed in.
  std::optional<std::uint32_t> holder() override;

 private:
  UserLookup console_user_;
};

// The rights of the user signed in to this process's own session, taken for
// each request (platform::own_session_user).
std::shared_ptr<link::files::FsRights> own_session_fs_rights();

// The rights for this process's file manager: in agent mode those of the
// user signed in to the agent's session, none (the process's own) otherwise.
std::shared_ptr<link::files::FsRights> session_fs_rights();

}  // namespace corvane::host
