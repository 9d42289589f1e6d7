#include "src/winsvc/agent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/log.h"
#include "platform/fd.h"
#include "platform/pipe.h"
#include "platform/session_user_files.h"
#include "src/config/identity.h"
#include "src/config/relay.h"
#include "src/config/settings.h"
#include "src/config/store.h"
#include "src/devices/devices.h"
#include "src/host/capture/hybrid.h"
#include "src/host/end_of_control.h"
#include "src/host/terminal/terminal.h"
#include "src/host/virtual_display/device.h"
#include "src/shell/commands.h"
#include "src/shell/startup.h"
#include "src/winsvc/service_control.h"

namespace corvane::winsvc {
namespace {

namespace asio = boost::asio;

const auto& agent_logger() {
  static const auto l = log::get("corvane_lib::winsvc::agent");
  return l;
}

// The process-wide "Global\Corvane.Host": an exclusive lock on a file in
// the machine's folder, held until the process ends.
bool take_host_lock() {
  auto folder = platform::machine_folder();
  if (!folder) return false;
  const auto path = *folder / "Corvane.Host.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
    ::close(fd);
    return false;
  }
  return true;  // never closed: the process keeps it
}

// The process's async runtime: two threads, joined when it goes.
class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(ctx_)) {
    for (auto& t : threads_) t = std::thread([this] { ctx_.run(); });
  }
  ~Runtime() {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread threads_[2];
};

class ProgramAgentSettings final : public AgentSettings {
 public:
  Result<void> apply_autostart(bool on) override { return apply_service_autostart(on); }
  Result<void> save_devices(const std::vector<devices::Device>& list) override {
    // The tray sends the codes in clear; they are protected for this account.
    auto prepared = devices::prepare_saved_devices(list);
    if (!prepared) return std::unexpected(prepared.error());
    return devices::write_saved_devices(*prepared);
  }
  Result<void> save_console_identity(const std::string& key) override { return config::save_controller_key(key); }
  Result<void> save_language(config::UiLanguage lang) override { return config::save_language(lang); }
  Result<void> save_theme(config::Theme theme) override { return config::save_theme(theme); }
  Result<void> save_update(config::UpdateChannel channel, bool check) override {
    return config::save_update_settings(channel, check);
  }
  Result<void> apply_server(const std::string& server, const std::string& fingerprint) override {
    auto pair = shell::parse_server_address(server, fingerprint);
    if (!pair) return std::unexpected(pair.error());
    return config::save_relay_server_settings(pair->first, pair->second);
  }
};

}  // namespace

std::shared_ptr<AgentSettings> program_agent_settings() { return std::make_shared<ProgramAgentSettings>(); }

std::optional<std::uint64_t> agent_option(std::span<const std::string> args, std::string_view option, std::uint64_t max) {
  auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  std::string_view text = *std::next(it);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

int run_agent(std::span<const std::string> args, AgentEnv env) {
  // Before anything else: from here on terminals and files run with the
  // console user's rights, never this root process's.
  host::terminal::set_agent_mode();
  host::virtual_display::set_running_as_host_agent(true);
  host::capture::patch_hybrid_gpu_preference();
  if (!take_host_lock()) {
    agent_logger()->warn("another Corvane host is already running");
    return 1;
  }
  // The console session's X authority and sound cookie, as copies of its
  // user's read with that user's rights; before any thread, as it sets the
  // environment the libraries read. The copies go when the agent ends.
  auto user_files = platform::SessionUserFiles::take_from_environment();
  if (!user_files) agent_logger()->warn("{}", user_files.error().chain());
  // The wait list: the stop event (an inherited descriptor), then the service process.
  std::vector<platform::UniqueFd> waits;
  if (auto handle = agent_option(args, "--stop-event", INT32_MAX)) {
    waits.emplace_back(static_cast<int>(*handle));
  }
  if (auto pid = agent_option(args, "--parent", UINT32_MAX)) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*pid), 0));
    if (pidfd < 0) {
      agent_logger()->warn("the service process is gone ({}), exiting", errno_error(errno).chain());
      for (auto& w : waits) (void)w.release();  // not ours to close before exit
      return 1;
    }
    waits.emplace_back(pidfd);
  }
  // The signals that end a process politely, as the last entry of the wait
  // list: set by the runtime's handler, so that they end the agent as its
  // stop event does.
  const int stop_signal = ::eventfd(0, EFD_CLOEXEC);
  if (stop_signal < 0) agent_logger()->warn("can't wait for signals: {}", errno_error(errno).chain());
  waits.emplace_back(stop_signal);
  agent_logger()->info("host started version={}", shell::kVersion);
  if (auto ok = config::refresh_config_file(); !ok) agent_logger()->warn("can't create config.toml: {}", ok.error().chain());
  config::spawn_config_watcher();
  auto ui = shell::UiState::create();
  {
    Runtime runtime;
    asio::signal_set signals(runtime.executor(), SIGTERM, SIGINT, SIGHUP);
    signals.async_wait([stop_signal](const boost::system::error_code& ec, int) {
      if (ec || stop_signal < 0) return;
      const std::uint64_t one = 1;
      (void)!::write(stop_signal, &one, sizeof one);
    });
    auto host = env.start_host(ui, runtime.executor());
    TrayPipeShared shared{ui, host, std::make_shared<Watch<bool>>(config::current_config()->autostart), env.settings,
                          &config::relay_settings_cell(), nullptr};
    asio::post(runtime.executor(), [&runtime, shared] { spawn_tray_pipe_server(runtime.executor(), shared); });
    auto clip_server = env.spawn_clip_pipe_server ? env.spawn_clip_pipe_server() : nullptr;
    if (env.started) env.started(shared);

    std::vector<pollfd> fds;
    for (const auto& w : waits) fds.push_back({w.get(), POLLIN, 0});
    // Any result, a failure included, ends the wait.
    while (::poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {
    }

    agent_logger()->info("stopping the host");
    if (host) host->stop();
    host.reset();
    host::ending_state().end_remote_control_at_exit();
    host::ending_state().wait_virtual_display_restored();
    // Its trays' connections end, and its socket and lock file go; the tray
    // pipe's go with the runtime.
    clip_server.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return 0;
}

AgentEnv program_agent_env() {
  AgentEnv env;
  env.start_host = shell::start_in_process_host;
  env.settings = program_agent_settings();
  env.spawn_clip_pipe_server = [] { return clip::spawn_clip_pipe_server(); };
  return env;
}

}  // namespace corvane::winsvc
