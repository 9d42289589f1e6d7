// The terminal helper: its arguments, its input loop against a recording
// writer and control, and the helper program itself started through the
// agent's side (a large paste, the start-failure text, the user switch).
#include "src/host/terminal/helper.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "src/config/test_support.h"
#include "tests/support/source_paths.h"

namespace corvane::host::terminal {
namespace {

using namespace std::chrono_literals;

// Checks the helper's arguments in both directions: the table covers reading them, and the last
// check covers building them.
TEST(HelperArgsTest, SizesAndCommand) {
  using A = std::vector<std::string>;
  struct Case {
    A args;
    HelperArgs want;
  };
  // Sizes are held to 1..1000 columns and 1..500 rows, so 2000 by 900 becomes 1000 by 500. Text
  // that isn't a number, a missing value and 70000, which is too big for 16 bits, all give 1. The
  // command is the argument after "--": it is trimmed, a blank one counts as none, and a "--"
  // inside its text is kept.
  const Case cases[] = {
      {A{}, {1, 1, std::nullopt}},
      {A{"0", "abc"}, {1, 1, std::nullopt}},
      {A{"2000", "900"}, {1000, 500, std::nullopt}},
      {A{"70000", "24"}, {1, 24, std::nullopt}},
      {A{"+80", "+24"}, {80, 24, std::nullopt}},
      {A{"+", "-3"}, {1, 1, std::nullopt}},
      {A{"80", "24", "--", "  bash -l  "}, {80, 24, "bash -l"}},
      {A{"80", "24", "--", "a -- b"}, {80, 24, "a -- b"}},
      {A{"80", "--", "sh"}, {80, 1, "sh"}},
      {A{"80", "24", "--", "   "}, {80, 24, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_helper_args(c.args), c.want) << ::testing::PrintToString(c.args);
  }
  // The building side applies the same bounds, so 0 by 9000 goes out as 1 by 500.
  EXPECT_EQ(helper_arguments(0, 9000, std::string("fish")),
            (A{"--terminal", "1", "500", "--", "fish"}));
}

// Joins the payloads of all writes into one string. It reports success each time, so a failed
// write is never what ends the loop under test.
struct RecordingWriter : link::host::TerminalWriter {
  std::string written;
  Result<void> write_all(std::span<const std::uint8_t> b) override {
    written.append(b.begin(), b.end());
    return {};
  }
};
// Counts kills instead of ending anything, so a test can tell that the loop closed the terminal
// exactly once.
struct RecordingControl : link::host::TerminalControl {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> sizes;
  int kills = 0;
  Result<void> resize(std::uint16_t c, std::uint16_t r) override {
    sizes.emplace_back(c, r);
    return {};
  }
  std::optional<std::uint32_t> wait() override { return 0; }
  void kill() override { ++kills; }
};

// Runs the input loop over `bytes` (then the end of the stream).
void run_input(const std::vector<std::uint8_t>& bytes, RecordingWriter& writer, RecordingControl& control) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The bytes are written from a second thread because a pipe holds a limited amount: a message of
  // about a mebibyte would block the writer forever if nobody were reading yet. Closing the write
  // end is what gives the loop its end of stream.
  std::thread feeder([&] {
    (void)platform::write_all(p[1], bytes);
    ::close(p[1]);
  });
  run_terminal_helper_input(p[0], writer, control);
  // The read end stays open until the feeder is done, so bytes the loop leaves unread don't hit a
  // broken pipe. Such leftovers have to fit in the pipe's buffer, or this join would not return.
  feeder.join();
  ::close(p[0]);
}

std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<std::uint8_t> input(std::string_view text) {
  return helper_message(HelperMessageKind::Input, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// Takes the kind as a plain number so that a test can also send kinds the loop doesn't know, such
// as 7.
std::vector<std::uint8_t> raw(std::uint8_t kind, std::vector<std::uint8_t> payload) {
  return helper_message(static_cast<HelperMessageKind>(kind), payload);
}

TEST(HelperInputTest, MessagesAreReadWholeAndActedOn) {
  RecordingWriter writer;
  RecordingControl control;
  // The 3-byte resize is ignored because its payload is too short. The next one is little-endian:
  // 0x2710 is 10000 columns with 0 rows, which is held to 1000 by 1. The unknown kind 7 is skipped
  // together with its 10 bytes, so "cd" is still found at the right place. Kind 3 ends the loop,
  // and "never" stays unread.
  run_input(input("ab") + raw(2, {3, 0, 4}) + raw(2, {0x10, 0x27, 0, 0}) + raw(7, std::vector<std::uint8_t>(10, 1)) +
                input("cd") + raw(3, {}) + input("never"),
            writer, control);
  EXPECT_EQ(writer.written, "abcd");
  EXPECT_EQ(control.sizes, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{1000, 1}}));
  EXPECT_EQ(control.kills, 1);
}

TEST(HelperInputTest, TheLimitIsInclusiveAndAnOversizedMessageEndsTheLoopUnread) {
  RecordingWriter writer;
  RecordingControl control;
  // The "b" after the largest allowed message shows that the loop goes on and is still at a
  // message boundary.
  run_input(input(std::string(kHelperMessageLimit, 'a')) + input("b"), writer, control);
  EXPECT_EQ(writer.written.size(), kHelperMessageLimit + 1);
  RecordingWriter second;
  RecordingControl second_control;
  // An empty input message is just its header, whose length starts at byte 1, lowest byte first.
  // Setting bytes 1 and 3 announces 1 + 16 * 65536 bytes, and the loop has to refuse it on the
  // header alone.
  auto oversized = raw(1, {});
  oversized[1] = 0x01;
  oversized[3] = 0x10;  // 1,048,577
  run_input(oversized + input("x"), second, second_control);
  EXPECT_EQ(second.written, "");
  EXPECT_EQ(second_control.kills, 1);
}

// Runs the built program itself as the helper, so the binary has to exist in the build tree.
struct HelperProcessSlow : ::testing::Test {
  std::string program = (corvane::testing::binary_dir() / "src" / "corvane").string();

  // Reads the helper's output until `needle` shows or the output ends.
  static std::string read_until(link::host::TerminalReader& reader, std::string_view needle) {
    std::string out;
    std::vector<std::uint8_t> buffer(65536);
    // The whole output so far is searched after each read, so a needle split over two reads is
    // found. Bytes that came after the needle in the same read are returned too and won't show up
    // in a later call.
    while (out.find(needle) == std::string::npos) {
      auto n = reader.read(buffer);
      // An error and the end of the output both stop the loop, so callers have to check that the
      // needle is really there.
      if (!n || *n == 0) break;
      out.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    return out;
  }
};

TEST_F(HelperProcessSlow, APasteOfThreeMebibytesArrivesWhole) {
  // Raw mode without echo passes the bytes on unchanged and keeps the paste out of the output.
  // READY is printed after stty, so waiting for it makes sure the mode is set before the paste
  // starts. The count given to head is 3 * 1024 * 1024: it stops there by itself, as the terminal
  // sends no end of file.
  auto io = start_terminal_helper(80, 24, std::string("/bin/sh -c 'stty raw -echo; echo READY; head -c 3145728 | cksum'"),
                                  HelperLaunch{program, std::nullopt});
  ASSERT_TRUE(io) << io.error().detail.value_or("");
  EXPECT_NE(read_until(*io->output, "READY").find("READY"), std::string::npos);
  std::string paste(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < paste.size(); ++i) paste[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(io->input->write_all(std::span(reinterpret_cast<const std::uint8_t*>(paste.data()), paste.size())));
  // cksum of the same bytes, computed by the same tool outside the pty.
  char path[] = "/tmp/corvane-paste-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_TRUE(platform::write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(paste.data()), paste.size())));
  ::close(fd);
  std::string want;
  // With its input redirected, cksum prints no file name, so its line matches the one from the
  // pipeline in the terminal.
  if (FILE* p = ::popen((std::string("cksum < ") + path).c_str(), "r")) {
    char line[128];
    if (std::fgets(line, sizeof line, p) != nullptr) want = line;
    ::pclose(p);
  }
  ::unlink(path);
  ASSERT_FALSE(want.empty());
  // Drops the newline, so the match doesn't depend on how the terminal ends its lines.
  want.pop_back();
  EXPECT_NE(read_until(*io->output, want).find(want), std::string::npos);
  EXPECT_EQ(io->control->wait(), 0u);
}

TEST_F(HelperProcessSlow, ResizeReachesTheShellAndCloseEndsItWithCodeOne) {
  auto io = start_terminal_helper(80, 24, std::nullopt, HelperLaunch{program, std::nullopt});
  ASSERT_TRUE(io);
  ASSERT_TRUE(io->control->resize(100, 30));
  // The terminal echoes the typed line, but that holds do''ne; "done" appears once the shell has
  // run the command. stty prints rows before columns, hence "30 100" for a resize to 100 by 30.
  const std::string command = "stty size; echo do''ne\n";
  ASSERT_TRUE(io->input->write_all(std::span(reinterpret_cast<const std::uint8_t*>(command.data()), command.size())));
  const auto out = read_until(*io->output, "done");
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
  io->control->kill();
  EXPECT_EQ(io->control->wait(), 1u);
}

TEST_F(HelperProcessSlow, AMissingProgramShowsTheCommandLineAndExitsWithOne) {
  // The helper itself starts, so opening succeeds; the missing shell shows up as terminal text and
  // exit code 1.
  auto io = start_terminal_helper(80, 24, std::string("/nonexistent/sh -i"), HelperLaunch{program, std::nullopt});
  ASSERT_TRUE(io);
  EXPECT_EQ(read_until(*io->output, "\n"), "\r\nCorvane: /nonexistent/sh -i: No such file or directory\r\n");
  EXPECT_EQ(io->control->wait(), 1u);
}

TEST_F(HelperProcessSlow, AMissingHelperFailsToStart) {
  // Here the helper can't be started at all, so the error comes back from the start call and there
  // is no terminal to read from.
  auto io = start_terminal_helper(80, 24, std::nullopt, HelperLaunch{"/nonexistent/helper", std::nullopt});
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind, proto::TermError::SpawnFailed);
  EXPECT_EQ(io.error().detail, "spawn: No such file or directory");
}

TEST_F(HelperProcessSlow, AsRootTheHelperRunsAsTheUserWithTheirEnvironmentOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  auto nobody = platform::lookup_user("nobody");
  ASSERT_TRUE(nobody);
  // The build tree may sit in a folder only its owner can enter (a clone in
  // a private temporary folder): the helper runs from a copy nobody reaches.
  namespace fs = std::filesystem;
  config::testing::TempDir reachable;
  const auto everyone = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(reachable.path, everyone);
  const fs::path copy = reachable.path / "corvane";
  fs::copy_file(program, copy);
  fs::permissions(copy, everyone);
  ::setenv("CORVANE_AGENT_ONLY", "1", 1);
  // The variable set just above stands for the agent's own environment. The shell prints "none"
  // for it unless it was passed on, and the ids and home folder show whose account the shell runs
  // under.
  auto io = start_terminal_helper(
      80, 24, std::string("/bin/sh -c 'echo ID=$(id -u):$(id -g) HOME=$HOME AGENT=${CORVANE_AGENT_ONLY:-none} END'"),
      HelperLaunch{copy.string(), *nobody});
  ::unsetenv("CORVANE_AGENT_ONLY");
  if (!io) GTEST_SKIP() << "the helper can't be started as nobody here: " << io.error().detail.value_or("");
  const auto out = read_until(*io->output, " END");
  if (out.find("Permission denied") != std::string::npos) GTEST_SKIP() << "the build tree isn't reachable by nobody";
  EXPECT_NE(out.find(fmt::format("ID={}:{} HOME={} AGENT=none END", nobody->uid, nobody->gid, nobody->home)),
            std::string::npos)
      << out;
  io->control->wait();
}

}  // namespace
}  // namespace corvane::host::terminal
