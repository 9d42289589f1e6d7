// The terminal helper: when the host runs as the service's agent (root), each
// terminal's shell runs in a helper process started as the user signed in on
// the console, which owns the pty and relays bytes over its standard input
// and output.
//
// Helper pipe protocol, agent to helper on the helper's standard input: a
// stream of messages, each a kind byte, a u32 little-endian payload length
// and the payload. 1 Input (at most 1,048,576 bytes), 2 Resize (exactly 4
// bytes: u16 columns, u16 rows, little-endian), 3 Close (empty); a message of
// another kind is skipped whole. Helper to agent on its standard output: the
// pty's raw output, or the start-failure text "\r\nCorvane: {}\r\n". The
// helper's exit code is the shell's, or 1.
//
// The helper's command line: "<program> --terminal <cols> <rows>", then "--"
// and the shell command as one argument when one is configured.
//
// Log target "corvane_lib::host::terminal::helper" (the agent's side).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/host/terminal.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "platform/shell.h"

namespace corvane::host::terminal {

enum class HelperMessageKind : std::uint8_t { Input = 1, Resize = 2, Close = 3 };
inline constexpr std::size_t kHelperMessageLimit = 1'048'576;
inline constexpr std::size_t kHelperHeaderSize = 5;
inline constexpr std::size_t kHelperReadSize = 32'768;
inline constexpr std::chrono::milliseconds kHelperCloseWait{3000};

// One whole message of the protocol.
std::vector<std::uint8_t> helper_message(HelperMessageKind kind, std::span<const std::uint8_t> payload);

// ---- the agent's side

// The write end of a helper's input pipe, shared by the terminal's writer and
// its control; one whole message at a time under its lock.
class HelperWriter {
 public:
  explicit HelperWriter(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  Result<void> write_message(HelperMessageKind kind, std::span<const std::uint8_t> payload);

 private:
  std::mutex mutex_;
  platform::UniqueFd fd_;
};

// Input bytes as Input messages of at most kHelperMessageLimit bytes each, so
// that a large paste never exceeds what the helper accepts.
class HelperInput final : public link::host::TerminalWriter {
 public:
  explicit HelperInput(std::shared_ptr<HelperWriter> writer) : writer_(std::move(writer)) {}
  Result<void> write_all(std::span<const std::uint8_t> bytes) override;

 private:
  std::shared_ptr<HelperWriter> writer_;
};

class HelperControl final : public link::host::TerminalControl,
                            public std::enable_shared_from_this<HelperControl> {
 public:
  HelperControl(std::shared_ptr<HelperWriter> writer, std::shared_ptr<platform::ChildProcess> helper,
                std::chrono::milliseconds close_wait = kHelperCloseWait)
      : writer_(std::move(writer)), helper_(std::move(helper)), close_wait_(close_wait) {}
  // One Resize message.
  Result<void> resize(std::uint16_t cols, std::uint16_t rows) override;
  // The helper's exit code (1 when it had to be terminated).
  std::optional<std::uint32_t> wait() override;
  // Starts a "terminal-kill" thread running `stop` and returns at once.
  void kill() override;
  // Close, up to `close_wait` for the helper to end, then SIGKILL with the
  // warning "the terminal helper didn't exit, terminating it".
  void stop();

 private:
  std::shared_ptr<HelperWriter> writer_;
  std::shared_ptr<platform::ChildProcess> helper_;
  const std::chrono::milliseconds close_wait_;
  std::mutex mutex_;
  bool terminated_ = false;
};

struct HelperLaunch {
  std::string program;                       // the helper's executable
  std::optional<platform::UserAccount> user;  // switched to when running as root
};

// The helper's arguments after the program name.
std::vector<std::string> helper_arguments(std::uint16_t cols, std::uint16_t rows,
                                          const std::optional<std::string>& command);

// The helper's environment: the user's, from the password entry alone, when
// a user is given (never the agent's own); else this process's.
std::vector<std::string> helper_environment(const std::optional<platform::UserAccount>& user);

// Starts the helper with its standard input and output on two new pipes,
// standard error on /dev/null and nothing else open, as `launch.user` when
// this process is root. Fails with SpawnFailed and "pipe2: {}" or
// "spawn: {}".
std::expected<link::host::TerminalIo, link::host::TermFailure> start_terminal_helper(
    std::uint16_t cols, std::uint16_t rows, const std::optional<std::string>& command, const HelperLaunch& launch);

// ---- the helper's side

// A size argument: decimal digits with one leading '+' allowed, up to 65535;
// missing, empty, malformed, too large or 0 gives 1; above `most` gives `most`.
std::uint16_t parse_helper_size(std::optional<std::string_view> text, std::uint16_t most);

struct HelperArgs {
  std::uint16_t cols = 1;
  std::uint16_t rows = 1;
  std::optional<std::string> command;
  bool operator==(const HelperArgs&) const = default;
};
// `args` are the arguments after "--terminal". The command is everything
// after the first "--" joined by blanks and trimmed; none when blank.
HelperArgs parse_helper_args(std::span<const std::string> args);

// The input loop: reads messages from `in` until the end of the stream, a
// short read, an oversized message, a failed write or Close; then kills the
// shell.
void run_terminal_helper_input(int in, link::host::TerminalWriter& writer, link::host::TerminalControl& control);

// Copies the shell's output to `out` in reads of kHelperReadSize bytes until
// its end or a failed write.
void pump_pty_output(link::host::TerminalReader& reader, int out);

// The body of the `--terminal` mode: `args` follow "--terminal"; `in` and
// `out` are the pipes to the agent. Returns the process exit code.
int run_terminal_helper(std::span<const std::string> args, int in = 0, int out = 1);

}  // namespace corvane::host::terminal
