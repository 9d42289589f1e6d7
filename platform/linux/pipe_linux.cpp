#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/pipe.h"

namespace corvane::platform {
namespace {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;

std::filesystem::path folder_path() {
  if (const char* v = std::getenv("CORVANE_MACHINE_DIR"); v != nullptr && *v == '/') return v;
  return "/run/corvane";
}

Error pipe_error(PipeError kind, Error error) { return std::move(error).with_detail(kind); }

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) return fail("can't create {}: the path is too long", text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Locks the name's lock file `path` without waiting, for the life of the
// descriptor: null while another server holds it. A server removes its lock
// file as it ends; one that this process opened just before that is locked
// but no longer the name's, and is opened again.
Result<UniqueFd> lock_name(const std::filesystem::path& path) {
  for (;;) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(errno_error(errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) < 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return UniqueFd();
      return fail(errno_error(errno));
    }
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) < 0) return fail(errno_error(errno));
    if (::lstat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev) return fd;
  }
}

}  // namespace

Result<std::filesystem::path> machine_folder() {
  const auto folder = folder_path();
  if (::mkdir(folder.c_str(), 0755) < 0 && errno != EEXIST) {
    return fail(errno_error(errno).context("can't create " + folder.string()));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) < 0) return fail(errno_error(errno).context("can't read " + folder.string()));
  if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & 022) != 0) {
    return fail("{} isn't a folder of root or of this user that only its owner may write", folder.string());
  }
  return folder;
}

Result<PeerCredentials> peer_credentials(const PipeSocket& socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(const_cast<PipeSocket&>(socket).native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
    return fail(errno_error(errno).context("can't read the peer's credentials"));
  }
  return PeerCredentials{cred.pid, cred.uid};
}

Result<std::unique_ptr<PipeServer>> PipeServer::create_first(asio::any_io_executor executor, std::string_view name) {
  auto folder = machine_folder();
  if (!folder) return std::unexpected(folder.error());
  const auto path = *folder / std::string(name);
  // Bound here, listened on, then renamed to `path`; the kernel keeps it as
  // the socket's own name (/proc/net/unix lists it). The folder is root's
  // (or this user's) alone, so nobody else makes or replaces names in it.
  const auto fresh = *folder / (std::string(name) + ".new");
  auto addr = address_of(fresh);
  if (!addr) return std::unexpected(addr.error());
  auto failed = [&](int err) { return fail(errno_error(err).context(fmt::format("can't create {}", path.string()))); };

  // The name is the lock holder's: a live server holds it, and a socket
  // file at the name without a holder is left by a server that is gone.
  auto lock = lock_name(path.string() + ".lock");
  if (!lock) return fail(std::move(lock.error()).context(fmt::format("can't create {}", path.string())));
  if (!*lock) return failed(EADDRINUSE);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return failed(errno);
  ::unlink(fresh.c_str());  // a start that ended between its bind and its rename
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) < 0) return failed(errno);
  // Interactive users may connect; the folder keeps others from binding names.
  // Clients find the name only once it listens: the rename puts it in place
  // whole, over a gone server's socket file.
  if (::chmod(fresh.c_str(), 0666) < 0 || ::listen(fd.get(), SOMAXCONN) < 0 ||
      ::rename(fresh.c_str(), path.c_str()) < 0) {
    const int err = errno;
    ::unlink(fresh.c_str());
    return failed(err);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) < 0) return failed(errno);
  stream::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(stream(), fd.get(), ec);
  if (ec) {
    ::unlink(path.c_str());
    return failed(ec.value());
  }
  fd.release();
  return std::unique_ptr<PipeServer>(new PipeServer(std::move(acceptor), path, st.st_ino, std::move(*lock)));
}

PipeServer::~PipeServer() {
  // The name goes before the listener, so that no client finds a name
  // nobody listens on, and the lock file last, while it is still held.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
  boost::system::error_code ec;
  acceptor_.close(ec);
  const auto lock_path = path_.string() + ".lock";
  struct stat held {};
  if (::fstat(lock_.get(), &held) == 0 && ::lstat(lock_path.c_str(), &st) == 0 && st.st_ino == held.st_ino &&
      st.st_dev == held.st_dev) {
    ::unlink(lock_path.c_str());
  }
}

asio::awaitable<Result<PipeSocket>> PipeServer::accept() {
  auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(Error::from_code(ec));
  co_return std::move(socket);
}

PipeError pipe_error_kind(const Error& error) {
  const auto* kind = error.find_detail<PipeError>();
  return kind != nullptr ? *kind : PipeError::Other;
}

asio::awaitable<Result<PipeSocket>> connect_pipe(asio::any_io_executor executor, std::string_view name,
                                                 PipeOwner owner) {
  const auto path = folder_path() / std::string(name);
  PipeSocket socket(executor);
  auto [ec] = co_await socket.async_connect(stream::endpoint(path.string()), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    const bool missing = ec == boost::system::errc::no_such_file_or_directory ||
                         ec == boost::system::errc::connection_refused;
    co_return fail(pipe_error(missing ? PipeError::Missing : PipeError::Other,
                              Error::from_code(ec).context(fmt::format("can't open {}", path.string()))));
  }
  auto peer = peer_credentials(socket);
  if (!peer || peer->uid != owner.uid) {
    co_return fail(pipe_error(PipeError::AccessDenied,
                              Error(fmt::format("{} isn't served by its owner: access denied", path.string()))));
  }
  co_return std::move(socket);
}

}  // namespace corvane::platform
