// The process start and pidfd handling of platform/process.h on Linux:
// clone3 with CLONE_PIDFD, so the pidfd exists from the first moment and no
// other reaper can free the pid before we hold it.
#include <fcntl.h>
#include <grp.h>
#include <linux/sched.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/process.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace corvane::platform {
namespace {

int pidfd_open(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// What the child reports through the pipe when a step fails.
enum class Step : int { Cgroup, Setsid, ControllingTerminal, Descriptors, Setgroups, Setgid, Setuid, Exec };
const char* step_name(Step step) {
  switch (step) {
    case Step::Cgroup: return "joining the control group";
    case Step::Setsid: return "setsid";
    case Step::ControllingTerminal: return "TIOCSCTTY";
    case Step::Descriptors: return "dup2";
    case Step::Setgroups: return "setgroups";
    case Step::Setgid: return "setgid";
    case Step::Setuid: return "setuid";
    case Step::Exec: return "execve";
  }
  return "spawn";
}

struct ChildReport {
  int step;
  int err;
};

// Runs in the child: async-signal-safe calls only.
[[noreturn]] void child_main(const char* path, char* const* argv, char* const* envp, const char* cwd,
                             const int std_fds[3], bool new_session, int ctty, const UserAccount* user,
                             const gid_t* groups, std::size_t group_count, int cgroup_procs_fd, int report_fd,
                             int max_fd) {
  auto die = [report_fd](Step step) {
    ChildReport r{static_cast<int>(step), errno};
    [[maybe_unused]] auto n = ::write(report_fd, &r, sizeof r);
    ::_exit(127);
  };
  sigset_t none;
  ::sigemptyset(&none);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // "0" is the writing process itself.
  if (cgroup_procs_fd >= 0 && ::write(cgroup_procs_fd, "0", 1) != 1) die(Step::Cgroup);
  if (new_session && ::setsid() < 0) die(Step::Setsid);
  if (ctty >= 0 && ::ioctl(ctty, TIOCSCTTY, 0) < 0) die(Step::ControllingTerminal);
  for (int i = 0; i < 3; ++i) {
    if (::dup2(std_fds[i], i) < 0) die(Step::Descriptors);
  }
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) < 0) {
    for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // The system calls themselves, not glibc's setgroups/setgid/setuid: those
  // apply the change to every thread of the process and wait for threads
  // copied from the parent's list, which don't exist here, and for a lock a
  // parent's thread may have held while starting a thread at the moment of
  // the clone; the child would then wait for ever. It has one thread, so
  // the calling thread's credentials are the process's.
  if (user != nullptr) {
    if (::syscall(SYS_setgroups, group_count, groups) < 0) die(Step::Setgroups);
    if (::syscall(SYS_setgid, user->gid) < 0) die(Step::Setgid);
    if (::syscall(SYS_setuid, user->uid) < 0) die(Step::Setuid);
  }
  if (cwd != nullptr && ::chdir(cwd) < 0) {
    // Stays in the parent's folder.
  }
  ::execve(path, argv, envp);
  die(Step::Exec);
  ::_exit(127);
}

// A descriptor for the child's standard slot that is at least 3, so that
// placing it never collides with another slot.
Result<UniqueFd> high_copy(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return fail(errno_error(errno).context("can't copy a descriptor"));
  return UniqueFd(copy);
}

std::optional<int> read_session_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // pid (comm) state ppid pgrp session ...; comm may hold anything, so read
  // after its last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  if (!(rest >> state >> ppid >> pgrp >> session)) return std::nullopt;
  return static_cast<int>(session);
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

UserAccount account_from(const struct passwd& pw) {
  UserAccount user;
  user.uid = pw.pw_uid;
  user.gid = pw.pw_gid;
  user.name = pw.pw_name != nullptr ? pw.pw_name : "";
  user.home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  user.shell = pw.pw_shell != nullptr ? pw.pw_shell : "";
  int count = 64;
  std::vector<gid_t> groups(count);
  if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
    groups.resize(count);
    if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(count);
  if (groups.empty()) groups.push_back(user.gid);
  user.groups.assign(groups.begin(), groups.end());
  return user;
}

}  // namespace

void ignore_broken_pipe_signal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

ChildProcess::~ChildProcess() {
  std::lock_guard lock(mutex_);
  if (reaped_) return;
  siginfo_t info{};
  ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
}

std::optional<int> ChildProcess::wait() {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  std::lock_guard lock(mutex_);
  if (reaped_ || r < 0) return std::nullopt;
  info = {};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) < 0)
    return std::nullopt;
  reaped_ = true;
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

bool ChildProcess::wait_for_exit(std::chrono::milliseconds limit) const {
  pollfd p{pidfd_.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

void ChildProcess::wait_for_exit() const {
  pollfd p{pidfd_.get(), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

void ChildProcess::signal(int sig) {
  std::lock_guard lock(mutex_);
  if (!reaped_) pidfd_send_signal(pidfd_.get(), sig);
}

std::vector<UniqueFd> ChildProcess::open_session_members() const {
  std::vector<UniqueFd> members;
  std::lock_guard lock(mutex_);
  // While the leader is not reaped, its pid and so its session id can't be
  // given to another process.
  if (reaped_) return members;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid == pid_ || read_session_of(pid) != pid_) continue;
    UniqueFd member(pidfd_open(pid));
    if (!member) continue;
    // The pidfd names one process for good; the pid it was opened by may
    // have changed hands since the scan, so ask again.
    if (read_session_of(pid) != pid_) continue;
    members.push_back(std::move(member));
  }
  return members;
}

void ChildProcess::signal_members(const std::vector<UniqueFd>& members, int sig) {
  for (const auto& m : members) pidfd_send_signal(m.get(), sig);
}

Result<std::string> find_program(const std::string& name, std::string_view path_var) {
  auto usable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return name;
  std::string_view rest = path_var;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (usable(candidate)) return candidate;
  }
  return fail(errno_error(ENOENT));
}

Result<std::shared_ptr<ChildProcess>> spawn_process(const SpawnRequest& request) {
  if (request.argv.empty()) return fail("no program to start");
  std::string path_var = env_value(request.env, "PATH").value_or("");
  if (!env_value(request.env, "PATH")) {
    if (const char* p = std::getenv("PATH")) path_var = p;
  }
  auto path = find_program(request.argv[0], path_var);
  if (!path) return fail(std::move(path.error()));

  std::vector<char*> argv;
  for (const auto& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : request.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<gid_t> groups;
  if (request.user) groups.assign(request.user->groups.begin(), request.user->groups.end());

  UniqueFd dev_null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!dev_null) return fail(errno_error(errno).context("can't open /dev/null"));
  UniqueFd std_copies[3];
  int std_fds[3];
  const int given[3] = {request.stdin_fd, request.stdout_fd, request.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    auto copy = high_copy(given[i] >= 0 ? given[i] : dev_null.get());
    if (!copy) return fail(std::move(copy.error()));
    std_copies[i] = std::move(*copy);
    std_fds[i] = std_copies[i].get();
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) < 0) return fail(errno_error(errno).context("can't create a pipe"));
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  struct rlimit limit {};
  const int max_fd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                         ? static_cast<int>(limit.rlim_cur)
                         : 65536;

  int pidfd = -1;
  struct clone_args args {};
  args.flags = CLONE_PIDFD;
  args.pidfd = reinterpret_cast<std::uint64_t>(&pidfd);
  args.exit_signal = SIGCHLD;
  const long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid < 0) return fail(errno_error(errno).context("can't start a process"));
  if (pid == 0) {
    child_main(path->c_str(), argv.data(), envp.data(), request.cwd ? request.cwd->c_str() : nullptr, std_fds,
               request.new_session, request.controlling_terminal, request.user ? &*request.user : nullptr, groups.data(),
               groups.size(), request.cgroup_procs_fd, report_write.get(), max_fd);
  }
  std::shared_ptr<ChildProcess> child(new ChildProcess(static_cast<int>(pid), UniqueFd(pidfd)));
  report_write.reset();
  ChildReport r{};
  ssize_t n;
  do {
    n = ::read(report_read.get(), &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof r)) {
    child->wait();
    Error e = errno_error(r.err);
    if (static_cast<Step>(r.step) != Step::Exec) e = Error(fmt::format("{}: {}", step_name(static_cast<Step>(r.step)), e.message()));
    return fail(std::move(e));
  }
  return child;
}

Result<UserAccount> lookup_user(std::string_view name) {
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  const std::string n(name);
  if (::getpwnam_r(n.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return fail("no user {}", name);
  return account_from(pw);
}

Result<UserAccount> lookup_user(std::uint32_t uid) {
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return fail("no user {}", uid);
  return account_from(pw);
}

}  // namespace corvane::platform
