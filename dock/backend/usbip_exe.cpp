/*
 * Finds an external command-line tool, runs it under a deadline and reads a port number out of
 * what it printed. The search tries a configured path, then an install folder, then PATH, and
 * accepts less when the process is root. A run hands the child two pipes and empties both in one
 * poll loop, because exit and end of output can come in either order. The port parser sees only
 * the text, so a caller has to look at the outcome's success flag first.
 */
#include "dock/backend/usbip_exe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "base/log.h"
#include "base/log_limit.h"
#include "dock/utf8.h"
#include "platform/process.h"
#include "platform/system.h"

namespace corvane::dock::backend {

namespace {

auto tool_log() { return log::get("corvane_dock::backend::usbip_win2::imp"); }

// The child's exit is noticed by calling exited() between polls, not through a descriptor, so this
// bounds how late it is seen while both pipes are silent.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// Whether a root process may run `p`: absolute, owned by root, not writable
// by group or others.
bool safe_for_root(const std::filesystem::path& p) {
  struct stat st{};
  if (!p.is_absolute() || ::stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::optional<std::filesystem::path> locate_usbip_exe() { return locate_usbip_exe_as(::geteuid() == 0); }

std::optional<std::filesystem::path> locate_usbip_exe_as(bool root) {
  if (auto configured = platform::environment_variable("CORVANE_DOCK_USBIP_EXE")) {
    const std::filesystem::path p(*configured);
    // Returned without looking at the disk: a wrong path shows up later, when the spawn fails with
    // BackendUnavailable.
    if (!root) return p;
    if (safe_for_root(p)) return p;
    tool_log()->warn("ignoring CORVANE_DOCK_USBIP_EXE={}: running as root, the tool must be an absolute path to a file "
                     "owned by root that others cannot write",
                     log::cut(*configured));
  }
  // A configured path that was refused for root does not end the search; it goes on here.
  if (auto program_files = platform::environment_variable("ProgramFiles")) {
    const auto p = std::filesystem::path(*program_files) / "USBip" / "usbip.exe";
    if (regular_file(p) && (!root || safe_for_root(p))) return p;
  }
  if (root) {
    tool_log()->warn("not searching PATH for usbip.exe: running as root");
    return std::nullopt;
  }
  if (auto path = platform::environment_variable("PATH")) {
    std::string_view rest = *path;
    while (true) {
      const auto colon = rest.find(':');
      // Without a colon, find gives npos and substr takes all the rest, so the last entry goes
      // through the same body before the break. "/a::/b" yields "/a", an empty entry that is
      // skipped, and "/b".
      const std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) {
        const auto p = std::filesystem::path(std::string(dir)) / "usbip.exe";
        if (regular_file(p)) return p;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::nullopt;
}

DockResult<ToolOutcome> run_usbip_exe(const std::filesystem::path& path, const std::vector<std::string>& arguments,
                                      std::chrono::milliseconds limit) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC stops the child from inheriting the pipe ends under their own numbers. Each pair
  // goes into UniqueFd before the next call that can fail, so the early returns close it.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(DockError::from_os("I/O error", std::error_code(errno, std::generic_category())));
  platform::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(DockError::from_os("I/O error", std::error_code(errno, std::generic_category())));
  platform::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
  platform::SpawnRequest request;
  request.argv = {path.string()};
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  for (char** e = environ; *e != nullptr; ++e) request.env.emplace_back(*e);
  request.stdout_fd = out_write.get();
  request.stderr_fd = err_write.get();
  auto child = platform::spawn_process(request);
  if (!child) {
    return dock_fail(DockErrorKind::BackendUnavailable, fmt::format("cannot run {}", path.string()), child.error().code());
  }
  // The parent has to drop its write ends: a read reports end of file only once the last writer is
  // gone.
  out_write.reset();
  err_write.reset();
  // Both pipes are read while the tool runs, so one that writes more than a
  // pipe holds is not stalled into a time-out.
  std::string out, err;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true;
  // Reads once, at most 4096 bytes, after poll has reported the descriptor. An interrupted read
  // leaves the stream open for the next round; end of file or another error closes it.
  const auto drain = [](int fd, std::string& into, bool& open) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      open = false;
    }
  };
  while (!(*child)->exited() || out_open || err_open) {
    if (std::chrono::steady_clock::now() >= deadline) {
      (*child)->signal(SIGKILL);
      (void)(*child)->wait();
      return dock_fail(DockErrorKind::Timeout, "usbip.exe did not finish in time");
    }
    // poll ignores a negative descriptor, so a finished stream does not report its hang-up again
    // each round and make the loop spin. With both finished, the call is just a 10 ms sleep.
    pollfd fds[2] = {{out_open ? out_read.get() : -1, POLLIN, 0}, {err_open ? err_read.get() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(kPollInterval.count()));
    if (ready > 0) {
      // Tests for any event, not POLLIN alone: a hang-up without data also needs the read that
      // sees end of file.
      if (fds[0].revents != 0) drain(out_read.get(), out, out_open);
      if (fds[1].revents != 0) drain(err_read.get(), err, err_open);
    }
    // A tool that exited but left a child holding the pipes is done.
    if ((*child)->exited() && ready == 0) break;
  }
  const auto status = (*child)->wait();
  if (!status) return dock_fail(DockErrorKind::Io, "I/O error");
  ToolOutcome outcome;
  outcome.success = *status == 0;
  // Each stream is judged as a whole, so one invalid byte drops all of its text and leaves the
  // other stream's alone.
  if (is_valid_utf8(out)) outcome.output += out;
  if (is_valid_utf8(err)) outcome.output += err;
  return outcome;
}

std::optional<std::uint32_t> attach_port_of(const std::string& output) {
  // Scans backwards past non-digits, then to the start of that run: "port 12, done" stops after
  // the 2 and yields 12.
  std::size_t end = output.size();
  while (end > 0 && !(output[end - 1] >= '0' && output[end - 1] <= '9')) --end;
  if (end == 0) return std::nullopt;
  std::size_t begin = end;
  while (begin > 0 && output[begin - 1] >= '0' && output[begin - 1] <= '9') --begin;
  std::int32_t port = 0;
  // Parsing as a signed 32-bit number makes 99999999999 an out-of-range error rather than a
  // wrapped port.
  const auto [p, ec] = std::from_chars(output.data() + begin, output.data() + end, port);
  if (ec != std::errc{} || port < 1) return std::nullopt;
  return static_cast<std::uint32_t>(port);
}

}  // namespace corvane::dock::backend
