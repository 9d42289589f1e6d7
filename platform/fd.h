// An owned file descriptor: closed when its owner goes, movable, never copied.
#pragma once

#include <unistd.h>

#include <utility>

namespace corvane::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace corvane::platform

#include <cstdint>
#include <span>

#include "base/error.h"

namespace corvane::platform {

// One read of up to `buffer.size()` bytes, retried when interrupted: the
// number read, 0 at the end of the stream. EIO, which a pty master gives once
// no slave is open any more, counts as the end.
Result<std::size_t> read_some(int fd, std::span<std::uint8_t> buffer);

// Writes every byte, retrying short and interrupted writes.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace corvane::platform
