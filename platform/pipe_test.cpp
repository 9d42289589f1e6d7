// The local pipes' servers: a name that clients find only while its server
// listens, one server per name at a time, and nothing left once it ends.
#include "platform/pipe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

class PipeServerTest : public ::testing::Test {
 protected:
  PipeServerTest() {
    fs::permissions(machine_.path(), fs::perms(0755));
    ::setenv("CORVANE_MACHINE_DIR", machine_.path().c_str(), 1);
  }
  ~PipeServerTest() override { ::unsetenv("CORVANE_MACHINE_DIR"); }

  // A connect to the name as a client makes it: 0, or its errno.
  int connect_errno() const {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto path = (machine_.path() / kName).string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(machine_.path())) names.push_back(entry.path().filename());
    return names;
  }

  static constexpr std::string_view kName = "corvane-pipe-test";
  corvane::testing::ScratchDir machine_{"corvane-pipe"};
  boost::asio::io_context io_;
};

// A client that comes while the server starts finds either no name or a
// listener, never a name nobody listens on (a second start of the program
// took that for a running copy it couldn't reach). While the server ends, a
// connect that found the name just before it went may still be refused.
TEST_F(PipeServerTest, ClientsFindTheNameOnlyOnceItsServerListens) {
  // Odd while a server starts or listens, even while it ends or none runs.
  std::atomic<unsigned> phase{0};
  std::atomic<int> connected{0}, refused{0}, other{0};
  std::jthread client([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const unsigned before = phase;
      const int err = connect_errno();
      if (err == 0 || err == EAGAIN) {
        ++connected;
      } else if (err == ECONNREFUSED) {
        if (before % 2 == 1 && phase == before) ++refused;
      } else if (err != ENOENT) {
        ++other;
      }
    }
  });
  // Until the client has met a listener at least once, the rounds prove nothing.
  for (int round = 0; round < 300 || connected == 0; ++round) {
    ++phase;
    auto server = PipeServer::create_first(io_.get_executor(), kName);
    ASSERT_TRUE(server) << server.error().chain();
    ++phase;
  }
  client = {};
  EXPECT_EQ(refused.load(), 0) << "of " << connected.load() << " connections";
  EXPECT_EQ(other.load(), 0);
  // Neither the socket, its lock file nor the name it is bound to first stay.
  EXPECT_EQ(files(), std::vector<std::string>());
}

// Servers of the same name starting and ending side by side: while one
// lives, another's start fails and leaves the name to it, and one's end
// never takes another's name or lock away.
TEST_F(PipeServerTest, OneServerAtATimeHoldsTheNameWhateverTheOthersDo) {
  std::atomic<int> live{0}, both{0}, lost{0}, served{0};
  auto race = [&] {
    for (int i = 0; i < 300; ++i) {
      auto server = PipeServer::create_first(io_.get_executor(), kName);
      if (!server) continue;
      if (++live > 1) ++both;
      if (connect_errno() != 0) ++lost;
      ++served;
      --live;
    }
  };
  {
    std::jthread a(race), b(race);
  }
  EXPECT_EQ(both.load(), 0);
  EXPECT_EQ(lost.load(), 0);
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(files(), std::vector<std::string>());

  auto first = PipeServer::create_first(io_.get_executor(), kName);
  ASSERT_TRUE(first) << first.error().chain();
  auto second = PipeServer::create_first(io_.get_executor(), kName);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain(),
            "can't create " + (machine_.path() / kName).string() + ": " + std::strerror(EADDRINUSE));
  EXPECT_EQ(connect_errno(), 0);
}

}  // namespace
}  // namespace corvane::platform
