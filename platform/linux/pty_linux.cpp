// Shells in Linux ptys (openpty, TIOCSWINSZ), waited for and killed through
// their pidfd.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/pty.h"

namespace corvane::platform {
namespace {

winsize to_winsize(TerminalSize size) {
  winsize ws{};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  return ws;
}

Result<PtyShell> spawn(const PtyShellRequest& request) {
  auto words = split_command_line(request.command_line);
  if (!words) return fail(std::move(words.error()));
  const TerminalSize size = clamp_terminal_size(request.size.cols, request.size.rows);
  winsize ws = to_winsize(size);
  int master_fd = -1;
  int slave_fd = -1;
  if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &ws) < 0)
    return fail(errno_error(errno).context("openpty"));
  UniqueFd master(master_fd);
  UniqueFd slave(slave_fd);
  if (::fcntl(master.get(), F_SETFD, FD_CLOEXEC) < 0 || ::fcntl(slave.get(), F_SETFD, FD_CLOEXEC) < 0)
    return fail(errno_error(errno).context("fcntl"));
  UniqueFd writer(::fcntl(master.get(), F_DUPFD_CLOEXEC, 3));
  if (!writer) return fail(errno_error(errno).context("dup"));

  SpawnRequest process;
  process.argv = std::move(*words);
  process.env = request.env;
  process.cwd = request.cwd;
  process.stdin_fd = process.stdout_fd = process.stderr_fd = slave.get();
  process.new_session = true;
  process.controlling_terminal = slave.get();
  auto child = spawn_process(process);
  if (!child) return fail(std::move(child.error()));
  return PtyShell{std::move(master), std::move(writer),
                  std::make_shared<PtyControl>(std::move(slave), std::move(*child))};
}

}  // namespace

Result<PtyShell> spawn_shell_in_pty(const PtyShellRequest& request) {
  auto shell = spawn(request);
  if (!shell) return fail(Error(request.command_line + ": " + shell.error().chain()));
  return shell;
}

Result<void> PtyControl::resize(std::uint32_t cols, std::uint32_t rows) {
  std::lock_guard lock(mutex_);
  if (!slave_) return {};
  winsize ws = to_winsize(clamp_terminal_size(cols, rows));
  if (::ioctl(slave_.get(), TIOCSWINSZ, &ws) < 0) return fail(errno_error(errno));
  return {};
}

std::optional<std::uint32_t> PtyControl::wait() {
  // The session ends with its shell, as a closed pseudo console ends its
  // programs: whatever the shell left running (background jobs, programs
  // that ignore the hang-up) would otherwise keep the terminal's output
  // open. Its members are found before the shell is reaped, while its
  // session id can't name another session.
  shell_->wait_for_exit();
  end_session();
  auto code = shell_->wait();
  close_pseudo_terminal();
  std::lock_guard lock(mutex_);
  if (killed_) return 1;
  if (!code) return std::nullopt;
  return static_cast<std::uint32_t>(*code);
}

void PtyControl::close_pseudo_terminal() {
  UniqueFd taken;
  {
    std::lock_guard lock(mutex_);
    taken = std::move(slave_);
  }
}

void PtyControl::kill() {
  {
    std::lock_guard lock(mutex_);
    if (!shell_->exited()) killed_ = true;
  }
  end_session();
}

void PtyControl::end_session() {
  auto members = std::make_shared<std::vector<UniqueFd>>(shell_->open_session_members());
  if (members->empty() && shell_->exited()) return;
  shell_->signal(SIGHUP);
  ChildProcess::signal_members(*members, SIGHUP);
  auto finish = [shell = shell_, members] {
    shell->signal(SIGKILL);
    ChildProcess::signal_members(*members, SIGKILL);
  };
  try {
    std::thread([finish] {
      ::pthread_setname_np(::pthread_self(), "terminal-kill");
      // Whatever of the session ignored SIGHUP ends here.
      std::this_thread::sleep_for(kShellKillGrace);
      finish();
    }).detach();
  } catch (const std::system_error&) {
    finish();
  }
}

}  // namespace corvane::platform
