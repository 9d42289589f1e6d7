// A tray written by hand for tests of the tray pipe's server: a blocking
// socket that writes raw text and reads whole lines.
#pragma once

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
#include "tests/support/lines.h"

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
  std::optional<std::string> line() { return lines_.next(std::chrono::seconds(10)); }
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
  corvane::testing::LineReader lines_{fd_.get()};
};

}  // namespace corvane::winsvc
