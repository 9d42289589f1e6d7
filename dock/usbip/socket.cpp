#include "dock/usbip/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::dock {

SocketAddress SocketAddress::ipv4(std::uint32_t host_order_address, std::uint16_t port) {
  SocketAddress a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage_);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(host_order_address);
  a.length_ = sizeof(sockaddr_in);
  return a;
}

SocketAddress SocketAddress::from(const sockaddr* sa, socklen_t length) {
  SocketAddress a;
  std::memcpy(&a.storage_, sa, std::min<std::size_t>(length, sizeof(a.storage_)));
  a.length_ = length;
  return a;
}

bool SocketAddress::is_unspecified() const {
  if (family() == AF_INET) return v4_address() == INADDR_ANY;
  if (family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
    return IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr);
  }
  return false;
}

std::uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

std::uint32_t SocketAddress::v4_address() const {
  if (family() != AF_INET) return 0;
  return ntohl(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr.s_addr);
}

std::string SocketAddress::host() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, text, sizeof text);
  } else if (family() == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, text, sizeof text);
  }
  return text;
}

std::string SocketAddress::text() const {
  if (is_v6()) return fmt::format("[{}]:{}", host(), port());
  return fmt::format("{}:{}", host(), port());
}

std::optional<SocketAddress> local_address(int fd) {
  sockaddr_storage s{};
  socklen_t length = sizeof s;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &length) != 0) return std::nullopt;
  return SocketAddress::from(reinterpret_cast<sockaddr*>(&s), length);
}

std::optional<SocketAddress> peer_address(int fd) {
  sockaddr_storage s{};
  socklen_t length = sizeof s;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&s), &length) != 0) return std::nullopt;
  return SocketAddress::from(reinterpret_cast<sockaddr*>(&s), length);
}

bool is_peer_gone(const Error& e) {
  const auto code = e.code();
  return code == std::errc::connection_reset || code == std::errc::connection_aborted ||
         code == std::errc::not_connected || code == std::errc::broken_pipe;
}

Result<void> set_no_delay(int fd) {
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return fail(errno_error("can't set TCP_NODELAY", errno));
  return {};
}

namespace {

Result<void> set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return fail(errno_error("can't set a socket time-out", errno));
  return {};
}

Error io_error(int err) {
  // A receive or send time-out shows as EAGAIN on a blocking socket.
  if (err == EAGAIN || err == EWOULDBLOCK) err = ETIMEDOUT;
  return errno_error(err);
}

}  // namespace

Result<void> set_receive_timeout(int fd, std::chrono::milliseconds limit) { return set_timeout(fd, SO_RCVTIMEO, limit); }
Result<void> set_send_timeout(int fd, std::chrono::milliseconds limit) { return set_timeout(fd, SO_SNDTIMEO, limit); }

Result<void> receive_exact(int fd, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::recv(fd, buffer.data() + done, buffer.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return fail(errno_error(ECONNRESET).context("unexpected end of data"));
    } else if (errno != EINTR) {
      return fail(io_error(errno));
    }
  }
  return {};
}

Result<void> send_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      return fail(io_error(errno));
    }
  }
  return {};
}

Result<platform::UniqueFd> connect_with_timeout(const SocketAddress& to, std::chrono::milliseconds limit) {
  platform::UniqueFd fd(::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(errno_error("can't create a socket", errno));
  if (::connect(fd.get(), to.get(), to.length()) != 0) {
    if (errno != EINPROGRESS) return fail(errno_error(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (r < 0 && errno == EINTR);
    if (r == 0) return fail(errno_error(ETIMEDOUT));
    int err = 0;
    socklen_t len = sizeof err;
    if (r < 0) return fail(errno_error(errno));
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(errno_error(err));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<void> BufferedReader::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (begin_ == end_) {
      const std::size_t wanted = out.size() - done;
      if (wanted >= buffer_.size()) {  // large payloads skip the buffer
        return receive_exact(fd_, out.subspan(done));
      }
      ssize_t n;
      do {
        n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n == 0) return fail(errno_error(ECONNRESET).context("unexpected end of data"));
      if (n < 0) return fail(io_error(errno));
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t take = std::min(end_ - begin_, out.size() - done);
    std::memcpy(out.data() + done, buffer_.data() + begin_, take);
    begin_ += take;
    done += take;
  }
  return {};
}

}  // namespace corvane::dock
