// A shell in a pseudo terminal: the Linux counterpart of a shell in a Windows
// pseudo console. The caller gets a reader and a writer of the pty master
// (two descriptors, so either can be closed alone) and a shared control.
//
// The control keeps its own descriptor of the pty's slave side, so the
// output doesn't end while the pseudo terminal is open, even after the shell
// exited: `wait` closes it once the shell has ended, and the reader then
// drains what is left and sees the end (EIO from the master).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "platform/shell.h"

namespace corvane::platform {

// How long a killed shell's session gets between SIGHUP and SIGKILL.
inline constexpr std::chrono::milliseconds kShellKillGrace{1000};

// Used from several threads at once: one blocks in `wait` while others
// resize and kill. The lock serialises resize against the close of the
// pseudo terminal and is never held across the wait.
class PtyControl {
 public:
  PtyControl(UniqueFd slave, std::shared_ptr<ChildProcess> shell) : slave_(std::move(slave)), shell_(std::move(shell)) {}
  // Closes the pseudo terminal if still open; does not end the shell.
  ~PtyControl() = default;

  // Clamps the size (platform/shell.h) and applies it; after the close it
  // succeeds and does nothing.
  Result<void> resize(std::uint32_t cols, std::uint32_t rows);
  // Blocks until the shell ends, ends the rest of its session as `kill`
  // does, then closes the pseudo terminal. Its exit code: 1 when `kill`
  // came first, else as ChildProcess::wait reports it.
  std::optional<std::uint32_t> wait();
  // SIGHUP to the shell's whole session now, SIGKILL to whatever of it is
  // left after kShellKillGrace (on a short-lived "terminal-kill" thread).
  // Never blocks; failures are ignored.
  void kill();
  void close_pseudo_terminal();

  int pid() const { return shell_->pid(); }

 private:
  void end_session();

  std::mutex mutex_;
  UniqueFd slave_;
  const std::shared_ptr<ChildProcess> shell_;
  bool killed_ = false;
};

struct PtyShell {
  UniqueFd reader;  // the master, for reading the shell's output
  UniqueFd writer;  // a second descriptor of the master, for its input
  std::shared_ptr<PtyControl> control;
};

struct PtyShellRequest {
  std::string command_line;       // split by split_command_line
  std::vector<std::string> env;   // exactly what the shell gets
  std::optional<std::string> cwd;
  TerminalSize size;              // clamped again here
};

// Fails with "<command line>: <error>" (the program isn't found, the command
// line can't be split, the pty can't be opened, ...); nothing is left behind.
Result<PtyShell> spawn_shell_in_pty(const PtyShellRequest& request);

}  // namespace corvane::platform
