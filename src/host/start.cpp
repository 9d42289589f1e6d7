#include "src/host/start.h"
#include "src/host/session_loop.h"
#include "src/host/terminal/terminal.h"

#include "src/config/settings.h"
#include "src/host/capture/window_source.h"
#include "src/host/end_of_control.h"
#include "src/host/gate.h"
#include "src/host/input/windows.h"
#include "src/host/media_clock.h"
#include "src/host/settings.h"

namespace corvane::host {

namespace asio = boost::asio;
using link::host::HostStatus;
using link::host::HostStatusCell;

link::host::AccessMode configured_access_mode() {
  switch (config::current_config()->access_mode) {
    case config::AccessMode::Assisted: return link::host::AccessMode::Assisted;
    case config::AccessMode::Unattended: return link::host::AccessMode::Unattended;
    case config::AccessMode::Hybrid: break;
  }
  return link::host::AccessMode::Hybrid;
}

HostHandle start_host(std::shared_ptr<HostStatusCell> ui, std::shared_ptr<ControlCodeCell> code_cell,
                      asio::any_io_executor executor, HostStartEnv env) {
  media_clock_epoch();
  // A host killed before this one may have left keys down and the key
  // repeat off.
  input::release_left_over_input();
  const bool lock = lock_on_end();
  const bool terminals = remote_terminal_allowed();
  ui->update([&](const HostStatus& s) -> std::optional<HostStatus> {
    if (s.lock_on_end == lock && !s.prevent_sleep && s.remote_terminal == terminals) return std::nullopt;
    HostStatus next = s;
    next.lock_on_end = lock;
    next.prevent_sleep.reset();
    next.remote_terminal = terminals;
    return next;
  });

  link::host::GateRules rules;
  rules.access_mode = configured_access_mode();
  rules.terminals_allowed = [] { return remote_terminal_allowed(); };
  // Application sessions need window capture (on Linux an X server).
  rules.applications_available = [] { return capture::window_capture_supported(); };
  Clock& clock = *env.runner.clock;
  auto gate = load_host_gate(ui, std::move(rules), clock);

  auto commands = std::make_shared<link::host::HostCommandChannel>(executor, link::host::kHostCommandDepth);

  SessionEnv session;
  session.gate = gate;
  session.status = ui.get();
  session.clock = &clock;
  session.services = std::make_shared<EndOfControlServices>(ending_state());
  session.audit = std::move(env.audit);
  session.loop = env.loop ? std::move(env.loop) : make_session_loop(default_session_loop_env(*ui, clock));
  // The session tasks end with the link call that started them, before the
  // runner (which holds `ui` and the gate) goes.
  RunnerEnv runner_env = std::move(env.runner);
  runner_env.link_context.pairing = gate->pairing();
  // KickAll and NewCode end every remote terminal with the sessions.
  if (!runner_env.link_context.end_all_remote_terminals) {
    runner_env.link_context.end_all_remote_terminals = [] { terminal::terminal_registry()->end_all(); };
  }
  runner_env.link_context.run_session = [session](link::host::SessionStart s) {
    return run_host_session(std::move(s), session);
  };

  auto runner = std::make_shared<TaskSet>(executor, "corvane_lib::host");
  runner->spawn("host runner", [](std::shared_ptr<HostStatusCell> ui, std::shared_ptr<ControlCodeCell> cell,
                                  std::shared_ptr<link::host::HostCommandChannel> commands,
                                  RunnerEnv env) -> asio::awaitable<void> {
    co_await run_host(*ui, std::move(cell), *commands, std::move(env));
  }(ui, std::move(code_cell), commands, std::move(runner_env)));
  return HostHandle{std::move(runner), std::move(commands), std::move(gate)};
}

}  // namespace corvane::host
