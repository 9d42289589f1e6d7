#include "src/host/terminal/helper.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "src/host/terminal/conpty.h"

namespace corvane::host::terminal {
namespace {

constexpr std::string_view kTarget = "corvane_lib::host::terminal::helper";

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads exactly `buffer.size()` bytes; false at the end of the stream or on
// an error before that.
bool read_exactly(int fd, std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto n = platform::read_some(fd, buffer);
    if (!n || *n == 0) return false;
    buffer = buffer.subspan(*n);
  }
  return true;
}

link::host::TermFailure spawn_failure(std::string_view context, const Error& e) {
  return {proto::TermError::SpawnFailed, fmt::format("{}: {}", context, e.chain())};
}

}  // namespace

std::vector<std::uint8_t> helper_message(HelperMessageKind kind, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(kHelperHeaderSize + payload.size());
  out.push_back(static_cast<std::uint8_t>(kind));
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<void> HelperWriter::write_message(HelperMessageKind kind, std::span<const std::uint8_t> payload) {
  const auto message = helper_message(kind, payload);
  std::lock_guard lock(mutex_);
  return platform::write_all(fd_.get(), message);
}

Result<void> HelperInput::write_all(std::span<const std::uint8_t> bytes) {
  do {
    const auto part = bytes.first(std::min(bytes.size(), kHelperMessageLimit));
    if (auto r = writer_->write_message(HelperMessageKind::Input, part); !r) return r;
    bytes = bytes.subspan(part.size());
  } while (!bytes.empty());
  return {};
}

Result<void> HelperControl::resize(std::uint16_t cols, std::uint16_t rows) {
  const std::uint8_t payload[4] = {static_cast<std::uint8_t>(cols), static_cast<std::uint8_t>(cols >> 8),
                                   static_cast<std::uint8_t>(rows), static_cast<std::uint8_t>(rows >> 8)};
  return writer_->write_message(HelperMessageKind::Resize, payload);
}

std::optional<std::uint32_t> HelperControl::wait() {
  auto code = helper_->wait();
  std::lock_guard lock(mutex_);
  if (terminated_) return 1;
  if (!code) return std::nullopt;
  return static_cast<std::uint32_t>(*code);
}

void HelperControl::stop() {
  (void)writer_->write_message(HelperMessageKind::Close, {});
  if (helper_->wait_for_exit(close_wait_)) return;
  log::get(kTarget)->warn("the terminal helper didn't exit, terminating it");
  {
    std::lock_guard lock(mutex_);
    terminated_ = true;
  }
  helper_->signal(SIGKILL);
}

void HelperControl::kill() {
  try {
    std::thread([self = shared_from_this()] {
      ::pthread_setname_np(::pthread_self(), "terminal-kill");
      self->stop();
    }).detach();
  } catch (const std::system_error&) {
    // Nothing happens; the helper ends when its input pipe closes.
  }
}

std::vector<std::string> helper_arguments(std::uint16_t cols, std::uint16_t rows,
                                          const std::optional<std::string>& command) {
  const auto size = platform::clamp_terminal_size(cols, rows);
  std::vector<std::string> args{"--terminal", std::to_string(size.cols), std::to_string(size.rows)};
  if (command) {
    args.emplace_back("--");
    args.push_back(*command);
  }
  return args;
}

std::vector<std::string> helper_environment(const std::optional<platform::UserAccount>& user) {
  const auto pairs = user ? platform::user_environment(*user) : platform::current_environment();
  std::vector<std::string> env;
  env.reserve(pairs.size());
  for (const auto& [name, value] : pairs) env.push_back(name + "=" + value);
  return env;
}

std::expected<link::host::TerminalIo, link::host::TermFailure> start_terminal_helper(
    std::uint16_t cols, std::uint16_t rows, const std::optional<std::string>& command, const HelperLaunch& launch) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) < 0)
    return std::unexpected(spawn_failure("pipe2", errno_error(errno)));
  platform::UniqueFd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) < 0)
    return std::unexpected(spawn_failure("pipe2", errno_error(errno)));
  platform::UniqueFd out_read(out[0]), out_write(out[1]);

  platform::SpawnRequest request;
  request.argv.push_back(launch.program);
  for (auto& a : helper_arguments(cols, rows, command)) request.argv.push_back(std::move(a));
  const bool switch_user = launch.user && ::geteuid() == 0;
  request.env = helper_environment(switch_user ? launch.user : std::nullopt);
  if (switch_user) {
    request.user = launch.user;
    request.cwd = launch.user->home;
  }
  request.stdin_fd = in_read.get();
  request.stdout_fd = out_write.get();
  auto helper = platform::spawn_process(request);
  if (!helper) return std::unexpected(spawn_failure("spawn", helper.error()));
  in_read.reset();
  out_write.reset();
  log::get(kTarget)->info("started a terminal helper as the signed-in user pid={}", (*helper)->pid());
  auto writer = std::make_shared<HelperWriter>(std::move(in_write));
  return link::host::TerminalIo{std::make_unique<FdReader>(std::move(out_read)), std::make_unique<HelperInput>(writer),
                                std::make_shared<HelperControl>(writer, std::move(*helper))};
}

// ---- the helper's side

std::uint16_t parse_helper_size(std::optional<std::string_view> text, std::uint16_t most) {
  if (!text) return 1;
  std::string_view t = *text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.size() > 5) return 1;
  std::uint32_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 1;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return 1;
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(value, most));
}

HelperArgs parse_helper_args(std::span<const std::string> args) {
  std::size_t dashes = 0;
  while (dashes < args.size() && args[dashes] != "--") ++dashes;
  auto positional = [&](std::size_t i) -> std::optional<std::string_view> {
    if (i < dashes) return args[i];
    return std::nullopt;
  };
  HelperArgs parsed;
  parsed.cols = parse_helper_size(positional(0), platform::kMaxTerminalCols);
  parsed.rows = parse_helper_size(positional(1), platform::kMaxTerminalRows);
  if (dashes < args.size()) {
    std::string command;
    for (std::size_t j = dashes + 1; j < args.size(); ++j) {
      if (j > dashes + 1) command += ' ';
      command += args[j];
    }
    const auto first = command.find_first_not_of(" \t\r\n");
    if (first != std::string::npos) {
      const auto last = command.find_last_not_of(" \t\r\n");
      parsed.command = command.substr(first, last - first + 1);
    }
  }
  return parsed;
}

void run_terminal_helper_input(int in, link::host::TerminalWriter& writer, link::host::TerminalControl& control) {
  std::vector<std::uint8_t> payload;
  for (;;) {
    std::uint8_t header[kHelperHeaderSize];
    if (!read_exactly(in, header)) break;
    const std::uint32_t length = static_cast<std::uint32_t>(header[1]) | (static_cast<std::uint32_t>(header[2]) << 8) |
                                 (static_cast<std::uint32_t>(header[3]) << 16) |
                                 (static_cast<std::uint32_t>(header[4]) << 24);
    if (length > kHelperMessageLimit) break;
    payload.resize(length);
    if (!read_exactly(in, payload)) break;
    const auto kind = static_cast<HelperMessageKind>(header[0]);
    if (kind == HelperMessageKind::Input) {
      if (!writer.write_all(payload)) break;
    } else if (kind == HelperMessageKind::Resize) {
      if (payload.size() == 4) {
        const auto cols = static_cast<std::uint16_t>(payload[0] | (payload[1] << 8));
        const auto rows = static_cast<std::uint16_t>(payload[2] | (payload[3] << 8));
        const auto size = platform::clamp_terminal_size(cols, rows);
        (void)control.resize(size.cols, size.rows);
      }
    } else if (kind == HelperMessageKind::Close) {
      break;
    }
  }
  control.kill();
}

void pump_pty_output(link::host::TerminalReader& reader, int out) {
  std::vector<std::uint8_t> buffer(kHelperReadSize);
  for (;;) {
    auto n = reader.read(buffer);
    if (!n || *n == 0) return;
    if (!platform::write_all(out, std::span(buffer.data(), *n))) return;
  }
}

int run_terminal_helper(std::span<const std::string> args, int in, int out) {
  const HelperArgs parsed = parse_helper_args(args);
  auto shell = spawn_shell_in_pseudo_console(parsed.cols, parsed.rows, parsed.command);
  if (!shell) {
    const std::string text = fmt::format("\r\nCorvane: {}\r\n", shell.error().detail.value_or(""));
    (void)platform::write_all(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return 1;
  }
  auto control = shell->control;
  std::thread output([reader = std::move(shell->output), out]() { pump_pty_output(*reader, out); });
  std::thread([writer = std::move(shell->input), control, in]() {
    run_terminal_helper_input(in, *writer, *control);
  }).detach();
  const auto code = control->wait();
  output.join();
  return code ? static_cast<int>(*code) : 1;
}

}  // namespace corvane::host::terminal
