// Blocking TCP sockets for the USB/IP server, its device links and the test
// host: addresses, time-outs, whole reads and writes. A blocked receive is
// cancelled by shutting the socket down from another thread (through any
// descriptor of it), which makes the receive end.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/fd.h"

namespace corvane::dock {

class SocketAddress {
 public:
  SocketAddress() = default;
  static SocketAddress ipv4(std::uint32_t host_order_address, std::uint16_t port);
  static SocketAddress loopback_v4(std::uint16_t port) { return ipv4(INADDR_LOOPBACK, port); }
  static SocketAddress from(const sockaddr* sa, socklen_t length);

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t length() const { return length_; }
  int family() const { return storage_.ss_family; }
  bool is_v6() const { return family() == AF_INET6; }
  bool is_unspecified() const;
  std::uint16_t port() const;
  // Host order; 0 for IPv6.
  std::uint32_t v4_address() const;
  std::string host() const;
  // "127.0.0.1:47240", "[::1]:47240".
  std::string text() const;
  bool operator==(const SocketAddress& other) const { return text() == other.text(); }

 private:
  sockaddr_storage storage_{};
  socklen_t length_ = 0;
};

std::optional<SocketAddress> local_address(int fd);
std::optional<SocketAddress> peer_address(int fd);

// Whether an error means the peer went away (reset, aborted, not connected,
// broken pipe, the end of the stream).
bool is_peer_gone(const Error& e);

Result<void> set_no_delay(int fd);
// 0 means no time-out.
Result<void> set_receive_timeout(int fd, std::chrono::milliseconds limit);
Result<void> set_send_timeout(int fd, std::chrono::milliseconds limit);

// Reads exactly `buffer.size()` bytes. The end of the stream before that is
// a "connection reset" error; a time-out is "timed out".
Result<void> receive_exact(int fd, std::span<std::uint8_t> buffer);
// Sends every byte (never raising SIGPIPE).
Result<void> send_all(int fd, std::span<const std::uint8_t> bytes);

// A TCP connection to `to`, failing after `limit`.
Result<platform::UniqueFd> connect_with_timeout(const SocketAddress& to, std::chrono::milliseconds limit);

// Reads a socket through a buffer of its own.
class BufferedReader {
 public:
  BufferedReader(int fd, std::size_t capacity) : fd_(fd), buffer_(capacity) {}
  Result<void> read_exact(std::span<std::uint8_t> out);

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0, end_ = 0;
};

// Big-endian field access of the USB/IP wire format.
inline std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

}  // namespace corvane::dock
