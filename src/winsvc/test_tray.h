// A tray written by hand for tests of the tray pipe's server: a blocking
// socket that writes raw text and reads whole lines.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/fd.h"
#include "src/winsvc/ipc_messages.h"

namespace corvane::winsvc {

class TestTray {
 public:
  explicit TestTray(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool connected() const { return connected_; }
  void close_write() { ::shutdown(fd_.get(), SHUT_WR); }
  void write(std::string_view text) {
    ASSERT_EQ(::write(fd_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next line; none at the end of the stream or after 10 s.
  std::optional<std::string> line() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
      char chunk[4096];
      const auto n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  AgentStatus status() {
    auto l = line();
    EXPECT_TRUE(l);
    auto s = read_agent_status(l.value_or(""));
    EXPECT_TRUE(s) << l.value_or("");
    return s.value_or(AgentStatus{});
  }

 private:
  platform::UniqueFd fd_;
  bool connected_ = false;
  std::string buffer_;
};

}  // namespace corvane::winsvc
