// What a terminal's shell is started with, as pure functions: the clamped
// size, the default shell, the words of a command line and the environment.
// No system calls except `current_environment` and `default_shell_search`;
// the process start itself is in platform/pty.h and platform/process.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvane::platform {

inline constexpr std::uint16_t kMaxTerminalCols = 1000;
inline constexpr std::uint16_t kMaxTerminalRows = 500;

struct TerminalSize {
  std::uint16_t cols = 1;
  std::uint16_t rows = 1;
  bool operator==(const TerminalSize&) const = default;
};

// Per axis: 0 becomes 1, columns above 1000 become 1000, rows above 500
// become 500.
TerminalSize clamp_terminal_size(std::uint32_t cols, std::uint32_t rows);

// Where the default-shell search looks; the real one reads the environment
// and the file system.
struct ShellSearch {
  std::optional<std::string> path;   // $PATH
  std::optional<std::string> shell;  // $SHELL
  // True for an existing regular file that may be executed (a directory of
  // that name doesn't count).
  std::function<bool(const std::string&)> is_executable_file;
};
ShellSearch default_shell_search();

// The command line of a terminal's shell. A given command is trimmed of
// white space and used unchanged. Otherwise, Linux in place of the Windows
// search (PowerShell on PATH or under Program Files, then ComSpec, then
// cmd.exe): "pwsh" in a folder of PATH (split on ':', empty entries skipped)
// as "\"<path>\" -NoLogo"; else $SHELL when set and not blank, unchanged;
// else "/bin/bash" when it is an executable file; else "/bin/sh".
std::string choose_default_shell(std::optional<std::string_view> command, const ShellSearch& search);

// The words of a command line, split the way a POSIX shell splits a simple
// command without expansions: blanks separate words, single quotes keep
// everything up to the next single quote, double quotes group with `\"` and
// `\\` as escapes, and a backslash outside quotes keeps the next character.
// Fails with "the command line is empty" or "the command line has an
// unterminated quote".
Result<std::vector<std::string>> split_command_line(std::string_view command_line);

using EnvironmentPairs = std::vector<std::pair<std::string, std::string>>;

// This process's environment as name/value pairs; entries without '=' after
// their first character are skipped.
EnvironmentPairs current_environment();

// The environment of a terminal's shell: `inherited` without COLORTERM and
// TERM_PROGRAM (names compared ignoring ASCII case), then COLORTERM =
// "truecolor" and TERM_PROGRAM = "Corvane", TERM = "xterm-256color" when no
// TERM was inherited; sorted stably by name with ASCII letters compared as
// upper case (a prefix first). Entries are "NAME=value".
std::vector<std::string> build_shell_environment(EnvironmentPairs inherited);

// A signed-in user as the password database knows them.
struct UserAccount {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string name;
  std::string home;
  std::string shell;
  std::vector<std::uint32_t> groups;  // supplementary groups, the primary one included
};

// The environment a process started as `user` gets, built from the password
// entry alone: HOME, LOGNAME, PATH ("/usr/local/bin:/usr/bin:/bin"), SHELL
// (when the entry has one) and USER.
EnvironmentPairs user_environment(const UserAccount& user);

}  // namespace corvane::platform
