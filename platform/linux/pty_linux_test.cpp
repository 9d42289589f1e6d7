// Real shells in real ptys: /bin/sh, its output, exit codes, resizes and the
// end of a killed shell's whole session.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>

#include "platform/pty.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

struct PtyShellTest : ::testing::Test {
  PtyShell start(std::string command_line, TerminalSize size = {80, 24}) {
    PtyShellRequest request;
    request.command_line = std::move(command_line);
    request.env = build_shell_environment({{"PATH", "/usr/bin:/bin"}, {"PS1", "$ "}});
    request.size = size;
    auto shell = spawn_shell_in_pty(request);
    EXPECT_TRUE(shell) << shell.error().chain();
    return std::move(*shell);
  }
  void type(PtyShell& shell, std::string_view text) {
    ASSERT_TRUE(write_all(shell.writer.get(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  }
  // Reads until `done(output)` or the end of the output; gives up after 20 s
  // so that a broken shell fails the test instead of hanging it.
  template <class Done>
  bool read_until(PtyShell& shell, Done done) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    std::uint8_t buffer[4096];
    while (!done(output)) {
      pollfd p{shell.reader.get(), POLLIN, 0};
      if (std::chrono::steady_clock::now() > limit) return false;
      if (::poll(&p, 1, 100) <= 0) continue;
      auto n = read_some(shell.reader.get(), buffer);
      if (!n || *n == 0) {
        ended = true;
        return done(output);
      }
      output.append(reinterpret_cast<const char*>(buffer), *n);
    }
    return true;
  }
  bool read_to_end(PtyShell& shell) { return read_until(shell, [&](const std::string&) { return ended; }); }
  bool saw(PtyShell& shell, std::string_view text) {
    return read_until(shell, [&](const std::string& o) { return o.find(text) != std::string::npos; });
  }

  std::string output;
  bool ended = false;
};

TEST_F(PtyShellTest, EchoRoundTripAndExitCode) {
  auto shell = start("/bin/sh");
  type(shell, "echo round''trip; exit 3\n");
  EXPECT_TRUE(saw(shell, "roundtrip"));
  EXPECT_EQ(shell.control->wait(), 3u);
  EXPECT_TRUE(read_to_end(shell));
}

TEST_F(PtyShellTest, ResizeIsSeenByTheShellAndClamped) {
  auto shell = start("/bin/sh", {80, 24});
  type(shell, "stty size; echo do''ne1\n");
  ASSERT_TRUE(saw(shell, "done1"));
  EXPECT_NE(output.find("24 80"), std::string::npos) << output;
  ASSERT_TRUE(shell.control->resize(120, 40));
  type(shell, "stty size; echo do''ne2\n");
  ASSERT_TRUE(saw(shell, "done2"));
  EXPECT_NE(output.find("40 120"), std::string::npos) << output;
  ASSERT_TRUE(shell.control->resize(5000, 0));
  type(shell, "stty size; exit\n");
  EXPECT_EQ(shell.control->wait(), 0u);
  EXPECT_TRUE(read_to_end(shell));
  EXPECT_NE(output.find("1 1000"), std::string::npos) << output;
  EXPECT_TRUE(shell.control->resize(10, 10)) << "a resize after the close does nothing";
}

TEST_F(PtyShellTest, OutputOfAShellThatExitedAtOnceIsReadBeforeTheEnd) {
  auto shell = start("/bin/sh -c 'printf quick-output; exit 0'");
  EXPECT_EQ(shell.control->wait(), 0u);
  EXPECT_TRUE(read_to_end(shell));
  EXPECT_NE(output.find("quick-output"), std::string::npos) << output;
}

// A process of the test's shells, killed when the test ends whatever its
// outcome, so that a failed case leaves nothing running.
class Process {
 public:
  explicit Process(int pid) : pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Process() {
    if (pidfd_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
  }
  bool running() const {
    pollfd p{pidfd_.get(), POLLIN, 0};
    return pidfd_ && ::poll(&p, 1, 0) == 0;
  }
  // Waits up to 20 s for the process to end (a zombie has ended).
  bool ends() const {
    pollfd p{pidfd_.get(), POLLIN, 0};
    return !pidfd_ || ::poll(&p, 1, 20'000) == 1;
  }

 private:
  UniqueFd pidfd_;
};

TEST_F(PtyShellTest, OutputDoesNotEndWhileThePseudoTerminalIsOpen) {
  auto shell = start("/bin/sh -c 'printf x'");
  ASSERT_TRUE(saw(shell, "x"));
  ASSERT_TRUE(Process(shell.control->pid()).ends());
  pollfd p{shell.reader.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0) << "no end while the slave side is kept";
  shell.control->wait();
  EXPECT_TRUE(read_to_end(shell));
}

// The background job the shell reported as "BG=<pid>".
std::optional<int> background_of(const std::string& output) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex("BG=([0-9]+)\\s"))) return std::nullopt;
  return std::stoi(m[1]);
}

TEST_F(PtyShellTest, KillEndsTheShellAndItsBackgroundJobsWithCodeOne) {
  auto shell = start("/bin/sh");
  type(shell, "sleep 1000 & echo BG=$!\n");
  ASSERT_TRUE(read_until(shell, [](const std::string& o) { return background_of(o).has_value(); }));
  const Process background(*background_of(output));
  ASSERT_TRUE(background.running());
  shell.control->kill();
  EXPECT_EQ(shell.control->wait(), 1u);
  EXPECT_TRUE(read_to_end(shell));
  EXPECT_TRUE(background.ends());
}

TEST_F(PtyShellTest, AShellThatEndsTakesItsSessionWithIt) {
  struct Case {
    std::string_view typed;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"sleep 7777 & echo BG=$!; exit 0", 0},
      // Ignores the hang-up: ends when the grace is over.
      {"(trap '' HUP; exec sleep 7777) & echo BG=$!; exit 5", 5},
      // The shell killed from outside.
      {"sleep 7777 & echo BG=$!; kill -9 $$", 137},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    output.clear();
    ended = false;
    auto shell = start("/bin/sh");
    type(shell, std::string(c.typed) + "\n");
    ASSERT_TRUE(read_until(shell, [](const std::string& o) { return background_of(o).has_value(); }));
    const Process background(*background_of(output));
    EXPECT_EQ(shell.control->wait(), c.code);
    EXPECT_TRUE(read_to_end(shell)) << "nothing keeps the terminal open";
    EXPECT_TRUE(background.ends());
  }
}

TEST_F(PtyShellTest, TheShellInheritsOnlyItsThreeStandardDescriptors) {
  const int leak = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leak, 0);
  auto shell = start("/bin/sh -c 'echo FDS; ls -1 /proc/$$/fd; echo END; true'");
  ::close(leak);
  ASSERT_TRUE(saw(shell, "END\r\n"));
  EXPECT_NE(output.find("FDS\r\n0\r\n1\r\n2\r\nEND\r\n"), std::string::npos) << output;
  shell.control->wait();
}

TEST_F(PtyShellTest, AMissingProgramFailsWithTheCommandLineAndTheError) {
  PtyShellRequest request;
  request.command_line = "/nonexistent/shell -l";
  auto shell = spawn_shell_in_pty(request);
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error().message(), "/nonexistent/shell -l: No such file or directory");
  request.command_line = "sh 'unterminated";
  EXPECT_EQ(spawn_shell_in_pty(request).error().message(), "sh 'unterminated: the command line has an unterminated quote");
}

}  // namespace
}  // namespace corvane::platform
