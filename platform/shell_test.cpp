#include "platform/shell.h"

#include <gtest/gtest.h>

#include <set>

namespace corvane::platform {
namespace {

TEST(ShellTest, SizesAreClampedPerAxis) {
  struct Case {
    std::uint32_t cols, rows;
    TerminalSize want;
  };
  for (const auto& c : {Case{0, 0, {1, 1}}, Case{5000, 5000, {1000, 500}}, Case{1000, 500, {1000, 500}},
                        Case{1001, 501, {1000, 500}}, Case{80, 24, {80, 24}}, Case{70000, 1, {1000, 1}}}) {
    EXPECT_EQ(clamp_terminal_size(c.cols, c.rows), c.want) << c.cols << "x" << c.rows;
  }
}

ShellSearch search_with(std::set<std::string> files, std::optional<std::string> path,
                        std::optional<std::string> shell) {
  ShellSearch s;
  s.path = std::move(path);
  s.shell = std::move(shell);
  s.is_executable_file = [files = std::move(files)](const std::string& p) { return files.contains(p); };
  return s;
}

TEST(ShellTest, DefaultShellSearchOrder) {
  struct Case {
    std::string name;
    ShellSearch search;
    std::optional<std::string_view> command;
    std::string want;
  };
  const Case cases[] = {
      {"given command trimmed", search_with({"/bin/bash"}, "/usr/bin", "/bin/zsh"), "  fish -l \n", "fish -l"},
      {"blank command searches", search_with({"/bin/bash"}, std::nullopt, std::nullopt), "   ", "/bin/bash"},
      {"first pwsh on PATH", search_with({"/b/pwsh", "/c/pwsh"}, "/a::/b:/c", "/bin/zsh"), std::nullopt,
       "\"/b/pwsh\" -NoLogo"},
      {"a folder named pwsh doesn't count", search_with({}, "/a", "/bin/zsh"), std::nullopt, "/bin/zsh"},
      {"SHELL unchanged", search_with({"/bin/bash"}, "/usr/bin", "/usr/bin/fish"), std::nullopt, "/usr/bin/fish"},
      {"blank SHELL skipped", search_with({"/bin/bash"}, "/usr/bin", " "), std::nullopt, "/bin/bash"},
      {"nothing else: sh", search_with({}, std::nullopt, std::nullopt), std::nullopt, "/bin/sh"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_default_shell(c.command, c.search), c.want) << c.name;
}

TEST(ShellTest, CommandLinesSplitLikeASimpleShellCommand) {
  using V = std::vector<std::string>;
  struct Case {
    std::string_view line;
    V want;
  };
  for (const auto& c : {Case{"/bin/sh", V{"/bin/sh"}}, Case{"  sh  -c 'echo  a b'  ", V{"sh", "-c", "echo  a b"}},
                        Case{"\"/opt/my shell/pwsh\" -NoLogo", V{"/opt/my shell/pwsh", "-NoLogo"}},
                        Case{R"(a\ b "c\"d" e'f'g)", V{"a b", "c\"d", "efg"}}}) {
    auto words = split_command_line(c.line);
    ASSERT_TRUE(words) << c.line;
    EXPECT_EQ(*words, c.want) << c.line;
  }
  EXPECT_EQ(split_command_line("  ").error().message(), "the command line is empty");
  EXPECT_EQ(split_command_line("sh 'x").error().message(), "the command line has an unterminated quote");
  EXPECT_EQ(split_command_line("sh \"x").error().message(), "the command line has an unterminated quote");
}

TEST(ShellTest, EnvironmentReplacesColourVariablesAddsTermAndSorts) {
  auto env = build_shell_environment({{"path", "/bin"}, {"colorterm", "24bit"}, {"Term_Program", "x"},
                                      {"HOME", "/h"}, {"PATH", "/usr/bin"}, {"A", "1"}, {"AB", "2"}});
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "AB=2", "COLORTERM=truecolor", "HOME=/h", "path=/bin",
                                           "PATH=/usr/bin", "TERM=xterm-256color", "TERM_PROGRAM=Corvane"}));
  auto kept = build_shell_environment({{"TERM", "vt100"}});
  EXPECT_EQ(kept, (std::vector<std::string>{"COLORTERM=truecolor", "TERM=vt100", "TERM_PROGRAM=Corvane"}));
}

TEST(ShellTest, UserEnvironmentComesFromThePasswordEntryAlone) {
  UserAccount user{1000, 1000, "ann", "/home/ann", "/bin/bash", {1000}};
  EXPECT_EQ(user_environment(user), (EnvironmentPairs{{"HOME", "/home/ann"},
                                                      {"LOGNAME", "ann"},
                                                      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                                      {"SHELL", "/bin/bash"},
                                                      {"USER", "ann"}}));
}

}  // namespace
}  // namespace corvane::platform
