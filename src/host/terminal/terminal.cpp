/*
 * Decides for each request to open a remote terminal whether it may start and where: in a pty of
 * this process or, in agent mode, through the helper as the user signed in on the console. The
 * agent flag, the switch and the registry are shared by the whole process, and the last two are
 * created on first use. The opener asks for the flag and the switch at each open, so a change
 * applies from the next one. Changing the switch saves the setting first, then stores the value,
 * ends running terminals when it is off, and publishes the result.
 */
#include "src/host/terminal/terminal.h"

#include <pthread.h>

#include <atomic>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "platform/process.h"
#include "platform/session.h"
#include "platform/system.h"
#include "src/config/settings.h"
#include "src/config/store.h"
#include "src/host/terminal/conpty.h"
#include "src/host/terminal/helper.h"

namespace corvane::host::terminal {
namespace {

constexpr std::string_view kTerminalLogTarget = "corvane_lib::host::terminal";
std::atomic<bool> g_agent_mode{false};

}  // namespace

void set_agent_mode() { g_agent_mode = true; }
bool agent_mode() { return g_agent_mode; }

Watch<bool>& remote_terminal_switch() {
  // The setting is read once, on the first call; after that the cell holds the value in force.
  static Watch<bool> cell(config::current_config()->remote_terminal);
  return cell;
}

std::optional<std::string> configured_shell(const std::optional<std::string>& terminal_shell) {
  if (!terminal_shell) return std::nullopt;
  if (terminal_shell->find_first_not_of(" \t\r\n\v\f") == std::string::npos) return std::nullopt;
  return terminal_shell;
}

SpawnerEnv process_spawner_env() {
  SpawnerEnv env;
  env.allowed = [] { return *remote_terminal_switch().get(); };
  // Unlike the callbacks around it, the command is a value, fixed when this environment is built.
  env.command = configured_shell(config::current_config()->terminal_shell);
  env.agent = [] { return agent_mode(); };
  env.helper_program = []() -> std::optional<std::string> {
    if (auto p = platform::program_path()) return p->string();
    return std::nullopt;
  };
  env.console_user = [] { return platform::own_session_user(); };
  return env;
}

std::expected<link::host::TerminalIo, link::host::TermFailure> TerminalSpawner::open(std::uint16_t cols,
                                                                                     std::uint16_t rows) {
  if (!env_.allowed()) return std::unexpected(link::host::TermFailure{proto::TermError::Unavailable, {}});
  if (env_.agent()) {
    // The user is looked up at each open, since who is signed in can change while the agent runs.
    auto user = env_.console_user();
    if (!user) return std::unexpected(link::host::TermFailure{proto::TermError::NoUser, {}});
    auto program = env_.helper_program();
    if (!program)
      return std::unexpected(link::host::TermFailure{proto::TermError::SpawnFailed, "current_exe: not found"});
    return start_terminal_helper(cols, rows, env_.command, HelperLaunch{*program, std::move(user)});
  }
  return spawn_shell_in_pseudo_console(cols, rows, env_.command);
}

std::shared_ptr<link::host::TerminalRegistry> terminal_registry() {
  // The context, its thread and the registry live for the whole process and
  // are never destroyed: the detached thread may still be running the
  // context while exit handlers run, so nothing it uses may go with them.
  struct Home {
    boost::asio::io_context context;
    // Keeps run() from returning while the context has nothing to do, for example before the
    // registry has set its first timer.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
    std::shared_ptr<link::host::TerminalRegistry> registry;
  };
  static Home* const home = [] {
    auto* h = new Home;
    std::thread([h] {
      ::pthread_setname_np(::pthread_self(), "corvane-terminal");
      h->context.run();
    }).detach();
    h->registry = link::host::TerminalRegistry::create(std::make_shared<TerminalSpawner>(process_spawner_env()),
                                                       h->context.get_executor(), Clock::system());
    return h;
  }();
  return home->registry;
}

void set_remote_terminal_allowed(link::host::HostStatusCell& ui, bool on, Watch<bool>& allowed,
                                 link::host::TerminalRegistry& registry) {
  // Without a config file path there is nothing to save, and the switch changes for this process
  // alone.
  bool saved = true;
  if (config::config_file_path()) {
    if (auto r = config::save_remote_terminal(on); !r) {
      log::get(kTerminalLogTarget)->warn("can't change whether remote terminals are allowed: {:#}", r.error());
      saved = false;
    }
  }
  if (saved) {
    // The switch is set before the terminals are ended, so an open that checks it from here on is
    // refused instead of starting a shell after end_all.
    allowed.set(on);
    if (!on) registry.end_all();
    log::get(kTerminalLogTarget)->info("remote terminals: changed on={}", on);
  }
  // Read back from the switch rather than taken from `on`: after a failed save this is still the
  // old value.
  const bool in_force = *allowed.get();
  link::host::publish_host_status(ui, [&](link::host::HostStatus& s) { s.remote_terminal = in_force; });
}

void set_remote_terminal_allowed(link::host::HostStatusCell& ui, bool on) {
  set_remote_terminal_allowed(ui, on, remote_terminal_switch(), *terminal_registry());
}

}  // namespace corvane::host::terminal
