#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/instance.h"

namespace corvane::platform {
namespace {

// The socket's name, and the name it is bound to first: it is listened on
// there, then renamed, so that the name appears only once it listens. The
// kernel keeps the bound name as the socket's own.
constexpr std::string_view kSocketName = "instance.sock";
constexpr std::string_view kBoundName = "instance.sock.new";

Result<sockaddr_un> socket_address(const std::filesystem::path& folder, std::string_view name = kSocketName) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (folder / name).string();
  if (path.size() >= sizeof addr.sun_path) return fail("the runtime folder's path {} is too long", folder.string());
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

constexpr std::string_view kActivate = "activate";
constexpr std::string_view kQuit = "quit";

}  // namespace

Result<std::filesystem::path> instance_folder() {
  std::filesystem::path folder;
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v != nullptr && *v == '/') {
    folder = std::filesystem::path(v) / "corvane";
  } else {
    folder = fmt::format("/tmp/corvane-{}", ::getuid());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(errno_error(fmt::format("can't create {}", folder.string()), errno));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(errno_error(fmt::format("can't read {}", folder.string()), errno));
  // Anybody may make a name in /tmp first: one that isn't this user's own
  // is refused, never used.
  if (st.st_uid != ::geteuid()) {
    return fail("{} belongs to another user (uid {}): remove it, or set XDG_RUNTIME_DIR", folder.string(),
                st.st_uid);
  }
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0077) != 0) {
    return fail("{} isn't a private folder of this user: make it a folder with mode 0700", folder.string());
  }
  return folder;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& folder) {
  const auto path = folder / "instance.lock";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(errno_error(fmt::format("can't open {}", path.string()), errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unique_ptr<SingleInstance>();
    return fail(errno_error(fmt::format("can't lock {}", path.string()), errno));
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(folder, std::move(fd)));
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    const char byte = 0;
    (void)!::write(wake_.get(), &byte, 1);
    thread_.join();
  }
  if (socket_.get() >= 0) {
    std::error_code ec;
    std::filesystem::remove(folder_ / kSocketName, ec);
  }
}

Result<void> SingleInstance::listen(std::function<void(InstanceSignal)> handler) {
  auto addr = socket_address(folder_, kBoundName);
  if (!addr) return std::unexpected(addr.error());
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fail(errno_error("can't create the instance socket", errno));
  // The lock is ours, so socket files left there belong to a process that is
  // gone; the rename replaces the named one whole. The folder is this user's
  // alone.
  ::unlink(addr->sun_path);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(sock.get(), 8) != 0 || ::rename(addr->sun_path, (folder_ / kSocketName).c_str()) != 0) {
    const int err = errno;
    ::unlink(addr->sun_path);
    return fail(errno_error("can't listen on the instance socket", err));
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(errno_error("can't create a pipe", errno));
  UniqueFd wake_read(pipe_fds[0]);
  wake_.reset(pipe_fds[1]);
  socket_ = std::move(sock);
  thread_ = std::thread([listen_fd = socket_.get(), wake = std::move(wake_read), handler = std::move(handler)] {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      UniqueFd conn(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) continue;
      // Only the same user may signal (the folder is private already), and
      // root, whose installer modes end every user's copy.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
          (cred.uid != ::geteuid() && cred.uid != 0)) {
        continue;
      }
      pollfd in{conn.get(), POLLIN, 0};
      if (::poll(&in, 1, 1000) <= 0) continue;
      char buf[16];
      const auto n = ::read(conn.get(), buf, sizeof buf);
      if (n <= 0) continue;
      const std::string_view text(buf, static_cast<std::size_t>(n));
      if (text == kActivate) handler(InstanceSignal::Activate);
      if (text == kQuit) handler(InstanceSignal::Quit);
    }
  });
  return {};
}

namespace {

// How long one copy may keep a signal waiting. A copy whose backlog is full
// (stopped, or flooded by its user) would hold a connect() for ever, and
// root's --stop and --uninstall signal every user's copy one after another.
constexpr auto kSignalDeadline = std::chrono::milliseconds(250);

// Connects to the instance socket at `addr`; with `listener`, only when that
// process listens on it. Connecting and writing wait at most kSignalDeadline.
Result<void> send_to(const sockaddr_un& addr, InstanceSignal signal, std::optional<int> listener) {
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fail(errno_error("can't create a socket", errno));
  // A Unix socket's connect() waits for room in the listener's backlog no
  // longer than its send timeout.
  const timeval limit{0, static_cast<suseconds_t>(std::chrono::microseconds(kSignalDeadline).count())};
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    return fail(errno_error("can't limit the wait for the running copy", errno));
  }
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EAGAIN) return fail("can't reach the running copy: it takes no connection");
    return fail(errno_error("can't reach the running copy", errno));
  }
  if (listener) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid != *listener) {
      return fail("{} is no longer the copy's socket", addr.sun_path);
    }
  }
  const std::string_view text = signal == InstanceSignal::Activate ? kActivate : kQuit;
  if (::send(sock.get(), text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    return fail(errno_error("can't signal the running copy", errno));
  }
  return {};
}

// The socket inodes among the descriptors of process `pid`.
std::vector<std::string> socket_inodes(int pid) {
  std::vector<std::string> inodes;
  std::error_code ec;
  // The process may end while it's read: every step takes an error code.
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(it->path(), link_ec).string();
    constexpr std::string_view prefix = "socket:[";
    if (link_ec || !target.starts_with(prefix) || !target.ends_with(']')) continue;
    inodes.push_back(target.substr(prefix.size(), target.size() - prefix.size() - 1));
  }
  return inodes;
}

}  // namespace

Result<void> send_instance_signal(const std::filesystem::path& folder, InstanceSignal signal) {
  auto addr = socket_address(folder);
  if (!addr) return std::unexpected(addr.error());
  return send_to(*addr, signal, std::nullopt);
}

Result<void> send_instance_signal_to_process(int pid, InstanceSignal signal) {
  const auto inodes = socket_inodes(pid);
  if (inodes.empty()) return fail("process {} holds no socket this process can see", pid);
  // The kernel's table of Unix sockets: "Num RefCount Protocol Flags Type St
  // Inode Path"; a listening socket has the flag __SO_ACCEPTCON (0x10000).
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, path;
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode)) continue;
    std::getline(fields >> std::ws, path);  // the rest: a path may hold spaces
    // Listed under the name it was bound to.
    if (std::filesystem::path(path).filename() != kBoundName ||
        std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) {
      continue;
    }
    unsigned long bits = 0;
    if (std::from_chars(flags.data(), flags.data() + flags.size(), bits, 16).ec != std::errc() || (bits & 0x10000) == 0) {
      continue;
    }
    auto addr = socket_address(std::filesystem::path(path).parent_path());
    if (!addr) continue;
    return send_to(*addr, signal, pid);
  }
  return fail("process {} holds no instance socket", pid);
}

}  // namespace corvane::platform
