// Starting a child process safely from a multithreaded process, and waiting
// for it and signalling it through a pidfd, so that a pid the system has
// reused for another process is never signalled.
//
// Everything the child needs (program path, argv, environment, folder,
// descriptors, user) is built before the process is cloned; the child makes
// only async-signal-safe calls until exec: it starts a new session when asked,
// takes its controlling terminal, places its three standard descriptors,
// marks every other descriptor close-on-exec, resets signal dispositions and
// the signal mask, switches user, changes folder and execs. A failure before
// or at exec comes back through a close-on-exec pipe as this call's error, and
// the child is reaped.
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
#include "platform/shell.h"

namespace corvane::platform {

struct SpawnRequest {
  // argv[0] names the program; without a '/' it is looked up in the folders
  // of PATH (of `env` when it has one, else this process's).
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "NAME=value", exactly what the child gets
  // The child's folder; a folder it can't enter leaves it in this process's.
  std::optional<std::string> cwd;
  // The child's standard descriptors; -1 is /dev/null. Nothing else is
  // inherited.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The child leads a new session, with `controlling_terminal` (when not -1)
  // as its controlling terminal.
  bool new_session = false;
  int controlling_terminal = -1;
  // Switch to this user's uid, gid and groups before exec (needs root).
  std::optional<UserAccount> user;
  // A control group's cgroup.procs, open for writing: the child moves
  // itself there before anything else, so it never runs outside it.
  int cgroup_procs_fd = -1;
};

// A started child. Shared by the threads that wait for it and signal it; all
// members are thread-safe. Dropping the last reference does not end the
// process; a child nobody waited for is reaped by the destructor when it has
// already ended.
class ChildProcess {
 public:
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }

  // Blocks until the process ends and reaps it. Its exit status when it
  // exited, 128 + the signal when a signal ended it; none when the status
  // can't be read (it was reaped already, or the wait failed).
  std::optional<int> wait();
  // Waits up to `limit` for the process to end, without reaping it.
  bool wait_for_exit(std::chrono::milliseconds limit) const;
  // Blocks until the process ends, without reaping it.
  void wait_for_exit() const;
  bool exited() const { return wait_for_exit(std::chrono::milliseconds(0)); }

  // Sends `signal` to the process; does nothing once it was reaped. Failures
  // are ignored.
  void signal(int signal);
  // The other processes of the session this process leads (its job-control
  // groups and background children too, not only its own group), each opened
  // as a pidfd whose session was checked again after opening, so that later
  // signals reach exactly these processes. Empty once this process was reaped
  // (its session id may then belong to someone else).
  std::vector<UniqueFd> open_session_members() const;
  // Sends `signal` to each of `members`; failures are ignored.
  static void signal_members(const std::vector<UniqueFd>& members, int signal);

 private:
  friend Result<std::shared_ptr<ChildProcess>> spawn_process(const SpawnRequest& request);
  ChildProcess(int pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  const int pid_;
  UniqueFd pidfd_;
  mutable std::mutex mutex_;
  bool reaped_ = false;
};

// Makes a write to a pipe or socket whose reader has gone fail with EPIPE
// ("Broken pipe"), as such a write fails on Windows, instead of ending the
// whole process with SIGPIPE: the program's own writes, Asio's, and those of
// every library it loads (Xlib's, libpulse's, the log's on a closed standard
// error). A signal's disposition belongs to the process, not to a thread, so
// this is done once, first thing in main, before any thread starts; children
// started by spawn_process get SIGPIPE's default back before exec.
void ignore_broken_pipe_signal();

// Fails with the OS error of the failing step: "No such file or directory"
// for a program that isn't found, "setuid: Operation not permitted" for a
// user switch without the right, and so on.
Result<std::shared_ptr<ChildProcess>> spawn_process(const SpawnRequest& request);

// The folders of `path_var` searched for `name`: the first executable regular
// file; `name` itself when it holds a '/'.
Result<std::string> find_program(const std::string& name, std::string_view path_var);

// The user's password entry with their groups; fails with "no user {name}".
Result<UserAccount> lookup_user(std::string_view name);
Result<UserAccount> lookup_user(std::uint32_t uid);

}  // namespace corvane::platform
