// Every look at the session user's folders runs on the calling thread with
// that user's file-system rights (a root process's own are put down for
// it) and walks the path by descriptor, following no link but root's own
// (no_user_links.h): what a user may replace leads nowhere the user
// couldn't go.
#include "platform/session_user_files.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/log.h"
#include "platform/atomic_file.h"
#include "platform/impersonation.h"
#include "platform/linux/no_user_links.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// libpulse's cookie is this long; it replaces a shorter one with its own.
constexpr std::size_t kSoundCookieBytes = 256;
// An authority file holds a few entries per display a user reached; this is
// far beyond any real one.
constexpr std::size_t kXAuthorityMaxBytes = 1 << 20;

const auto& files_logger() {
  static const auto l = log::get("corvane_platform");
  return l;
}

// The session user's file-system rights on this thread while it lives. A
// process that isn't root has nobody else's rights to put down and keeps
// its own (a null guard).
Result<std::unique_ptr<ThreadImpersonation>> as_session_user(const UserAccount& user) {
  if (::geteuid() != 0) return std::unique_ptr<ThreadImpersonation>();
  return impersonate_on_thread(user);
}

// `bytes` as `folder`/`name`, replaced whole so that a reader never sees
// part of it.
Result<void> write_private_copy(const fs::path& folder, std::string_view name, std::string_view bytes) {
  return replace_file(folder / std::string(name), bytes,
                      {.temporary = folder / (std::string(name) + ".new"), .mode = 0600});
}

// A folder only this process's user may enter, made afresh.
Result<void> make_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return fail("can't empty {}: {}", folder.string(), ec.message());
  if (::mkdir(folder.c_str(), 0700) < 0) return fail(errno_error(errno).context("can't create " + folder.string()));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) < 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return fail("can't create {}: it isn't a folder of this user's alone", folder.string());
  }
  return {};
}

std::mutex registered_lock;
std::weak_ptr<SessionUserFiles> registered;

}  // namespace

Result<std::shared_ptr<SessionUserFiles>> SessionUserFiles::take_from_environment() {
  const char* uid_text = std::getenv(kSessionUidVariable);
  if (uid_text == nullptr || *uid_text == '\0') return std::shared_ptr<SessionUserFiles>();
  const auto refuse = [](Error e) { return fail(std::move(e).context("can't take the console session user's files")); };
  std::uint32_t uid = 0;
  const std::string_view text(uid_text);
  if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
      ec != std::errc() || end != text.data() + text.size()) {
    return refuse(Error(fmt::format("{} isn't a user id", text)));
  }
  auto user = lookup_user(uid);
  if (!user) return refuse(std::move(user.error()));
  fs::path runtime;
  if (const char* r = std::getenv(kSessionRuntimeVariable); r != nullptr && *r == '/') runtime = r;
  auto machine = machine_folder();
  if (!machine) return refuse(std::move(machine.error()));
  const auto folder = *machine / "session-user-files";
  if (auto made = make_private_folder(folder); !made) return refuse(std::move(made.error()));
  std::shared_ptr<SessionUserFiles> files(new SessionUserFiles(std::move(*user), std::move(runtime), folder));

  // The display manager's authority for the session, else the user's own.
  const auto& home = files->user_.home;
  std::vector<fs::path> authorities;
  if (!files->runtime_.empty()) authorities.push_back(files->runtime_ / "gdm" / "Xauthority");
  if (!home.empty()) authorities.push_back(fs::path(home) / ".Xauthority");
  for (const auto& candidate : authorities) {
    std::optional<std::string> bytes;
    {
      auto rights = as_session_user(files->user_);
      if (!rights) return refuse(std::move(rights.error()));
      auto read = read_file_without_user_links(candidate, kXAuthorityMaxBytes);
      if (!read) {
        files_logger()->warn("the console session's X authority is refused: {}", read.error().chain());
        continue;
      }
      bytes = std::move(*read);
    }
    if (!bytes) continue;
    if (auto copied = write_private_copy(folder, "Xauthority", *bytes); !copied) return refuse(std::move(copied.error()));
    files_logger()->info("using the console session's X authority from {}", candidate.string());
    break;
  }
  // Xlib and libpulse read only the copies; a missing copy is no authority
  // and no cookie, never a file of someone else's.
  ::setenv("XAUTHORITY", (folder / "Xauthority").c_str(), 1);
  ::setenv("PULSE_COOKIE", (folder / "pulse-cookie").c_str(), 1);
  ::unsetenv("PULSE_SERVER");
  std::lock_guard lock(registered_lock);
  registered = files;
  return files;
}

SessionUserFiles::~SessionUserFiles() {
  std::error_code ec;
  fs::remove_all(folder_, ec);
  if (ec) files_logger()->warn("can't remove {}: {}", folder_.string(), ec.message());
}

Result<SessionSoundServer> SessionUserFiles::sound_server() {
  if (runtime_.empty()) return fail("the console session has no runtime folder, so no sound server");
  SessionSoundServer server;
  server.path = runtime_ / "pulse" / "native";
  const auto refuse = [&](std::string why) {
    return fail("can't use the console session's sound server {}: {}", server.path.string(), why);
  };
  std::optional<std::string> cookie;
  const auto cookie_path = fs::path(user_.home) / ".config" / "pulse" / "cookie";
  {
    auto rights = as_session_user(user_);
    if (!rights) return fail(std::move(rights.error()));
    auto found = open_without_user_links(server.path);
    if (!found) return refuse(found.error().chain());
    if (!*found) return refuse("there is none");
    if (!S_ISSOCK((*found)->st.st_mode)) return refuse("not a socket");
    server.socket = std::move((*found)->fd);
    const auto via = descriptor_path(server.socket.get());
    server.address = "unix:" + via;
    // A listener's credentials are fixed when it begins to listen, and the
    // descriptor keeps libpulse on this same listener. The probe doesn't
    // wait: a listener that takes no connection now is refused.
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!probe) return refuse(std::strerror(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, via.c_str(), via.size() + 1);
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
      return refuse(fmt::format("can't connect: {}", std::strerror(errno)));
    }
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) < 0) return refuse(std::strerror(errno));
    if (peer.uid != user_.uid) {
      return refuse(fmt::format("its server runs as user {}, not as {} ({})", peer.uid, user_.name, user_.uid));
    }
    auto read = read_file_without_user_links(cookie_path, kSoundCookieBytes);
    if (!read) return fail(read.error().context("can't take the console session's sound cookie"));
    cookie = std::move(*read);
  }
  if (!cookie) {
    // A server that lets the user in without a cookie (anonymous access,
    // or one that checks none) lets the agent in too: a cookie of the
    // agent's own, which proves nothing, keeps libpulse from looking for
    // one elsewhere. The peer check above vouches for the server.
    cookie.emplace(kSoundCookieBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(cookie->data()), static_cast<int>(cookie->size())) != 1) {
      return fail("can't make a sound cookie: no random bytes");
    }
    files_logger()->debug("the console session's user has no sound cookie at {}; offering one of the agent's own",
                            cookie_path.string());
  } else if (cookie->size() != kSoundCookieBytes) {
    return fail("can't take the console session's sound cookie: {} holds {} bytes, not {}", cookie_path.string(),
                cookie->size(), kSoundCookieBytes);
  }
  std::lock_guard lock(cookie_lock_);
  if (auto copied = write_private_copy(folder_, "pulse-cookie", *cookie); !copied) return std::unexpected(copied.error());
  return server;
}

std::shared_ptr<SessionUserFiles> session_user_files() {
  std::lock_guard lock(registered_lock);
  return registered.lock();
}

}  // namespace corvane::platform
