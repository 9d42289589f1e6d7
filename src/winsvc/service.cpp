/*
 * Runs the service: the dispatcher calls service_main, which registers a control handler and then
 * stays in supervise_agents until a stop arrives. The handler and the agent's watcher thread reach
 * the loop by setting flags in LoopSignals. The loop alone owns the agent, and each pass reads the
 * console session and the agent's state afresh instead of acting on which event woke it. RealAgent
 * and start_program_agent are the implementation that program_service_env plugs into it.
 */
#include "src/winsvc/service.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "platform/session.h"
#include "platform/system.h"
#include "src/config/settings.h"
#include "src/shell/app_state.h"
#include "src/winsvc/service_control.h"

namespace corvane::winsvc {
namespace {

namespace scm = platform::scm;
using namespace std::chrono_literals;

const auto& service_logger() {
  static const auto l = log::get("corvane_lib::winsvc::service");
  return l;
}

bool no_console(std::uint32_t session) { return session == 0 || session == platform::kNoSession; }

}  // namespace

// ---- the loop's events ----

void LoopSignals::set_stop() {
  // The flag and the stop request change under the mutex that wait() holds while it checks the
  // flags and replaces waiting_. So an event is either seen before the sleep or cuts it short;
  // none falls in between.
  std::lock_guard lock(mutex_);
  stop_ = true;
  waiting_.request_stop();
}
void LoopSignals::set_session_change() {
  std::lock_guard lock(mutex_);
  session_change_ = true;
  waiting_.request_stop();
}
void LoopSignals::agent_exited() {
  std::lock_guard lock(mutex_);
  agent_exit_ = true;
  waiting_.request_stop();
}

// Hands out one event per call. With a session change and an agent exit both pending, the first
// call returns SessionChange and the next AgentExit; once stop_ is set, each call returns Stop.
LoopSignals::Woken LoopSignals::take_locked() {
  if (stop_) return Woken::Stop;  // manual reset: stays set
  if (session_change_) {
    session_change_ = false;
    return Woken::SessionChange;
  }
  if (agent_exit_) {
    agent_exit_ = false;
    return Woken::AgentExit;
  }
  return Woken::Timeout;
}

LoopSignals::Woken LoopSignals::wait(Clock& clock, Clock::duration limit) {
  std::stop_token token;
  const auto deadline = clock.now() + limit;
  {
    std::lock_guard lock(mutex_);
    if (auto w = take_locked(); w != Woken::Timeout) return w;
    // A stop request can't be withdrawn, so each sleep needs a new source; with a used one the
    // wait would end at once.
    waiting_ = std::stop_source();
    token = waiting_.get_token();
    ++waits_;
  }
  // Sleeps without the mutex, or the setters couldn't get in to wake it.
  clock.wait_until(deadline, token);
  std::lock_guard lock(mutex_);
  return take_locked();
}

std::uint64_t LoopSignals::waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

// ---- supervision ----

std::string run_time_text(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // The unit is picked before rounding: 61.6 s gives 62s, while 999.6 ms stays in milliseconds and
  // gives 1000ms.
  if (d >= 1s) return fmt::format("{}s", (d + 500ms) / 1s);
  if (d >= 1ms) return fmt::format("{}ms", (d + 500us) / 1ms);
  if (d >= 1us) return fmt::format("{}us", (d + 500ns) / 1us);
  return fmt::format("{}ns", d.count());
}

void stop_agent_process(AgentProcess& agent) {
  agent.set_stop_event();
  if (!agent.wait_exit(5000ms)) {
    service_logger()->warn("the host didn't exit in time, terminating it");
    agent.terminate();
    (void)agent.wait_exit(2000ms);
  }
}

void supervise_agents(SupervisorEnv& env, LoopSignals& signals) {
  Clock& clock = *env.clock;
  struct Tracked {
    std::unique_ptr<AgentProcess> process;
    Clock::time_point started_at;
    std::uint32_t session = 0;
  };
  std::optional<Tracked> agent;
  std::chrono::seconds delay(1);
  Clock::time_point next_start = clock.now();
  for (;;) {
    const std::uint32_t console = env.console_session();
    const auto now = clock.now();
    if (agent) {
      if (agent->process->exited()) {
        const auto ran = std::max(now - agent->started_at, Clock::duration::zero());
        service_logger()->warn("the host exited after {} session={}", run_time_text(ran), agent->session);
        const std::chrono::seconds this_delay = ran > 60s ? 1s : delay;
        next_start = now + this_delay;
        // Doubling from at most 15 caps the wait at 30 s: after 8 s comes 16, after 16 comes 2 *
        // 15 = 30, and 30 stays 30. After a run over 60 s the wait is 1 s and the next one 2.
        delay = 2 * std::min(this_delay, std::chrono::seconds(15));
        agent.reset();
      } else if (!no_console(console) && console != agent->session) {
        service_logger()->info("the console session changed, moving the host from={} to={}", agent->session, console);
        stop_agent_process(*agent->process);
        agent.reset();
        // Equal to the now tested below, so the new session gets its agent in this same pass,
        // without a back-off.
        next_start = now;
      }
    }
    if (!agent && !no_console(console) && now >= next_start) {
      auto started = env.start_agent(console, signals);
      if (started) {
        service_logger()->info("host started session={}", console);
        agent = Tracked{std::move(*started), clock.now(), console};
      } else {
        service_logger()->warn("can't start the host: {} session={}", started.error().chain(), console);
        // Failed starts and short runs share one delay. A successful start doesn't reset it; only
        // a run over 60 s does.
        next_start = now + delay;
        delay = 2 * std::min(delay, std::chrono::seconds(15));
      }
    }
    // No event marks the end of a back-off, so the 1 s limit is what makes the loop look again and
    // notice that next_start is due.
    if (signals.wait(clock, 1000ms) == LoopSignals::Woken::Stop) break;
  }
  if (agent) {
    service_logger()->info("stopping the host");
    stop_agent_process(*agent->process);
  }
}

std::string agent_command_line(const std::string& program, std::uint64_t stop_event, std::uint32_t parent) {
  return fmt::format("\"{}\" --agent --stop-event {} --parent {}", program, stop_event, parent);
}

void service_main(scm::ServiceDispatcher& dispatcher, ServiceEnv& env) {
  // Shared with the handler, which the dispatcher's thread may still call
  // after this routine returned.
  struct Control {
    LoopSignals signals;
    std::atomic<std::uint32_t> check_point{0};
    std::atomic<bool> set{false};
  };
  auto control = std::make_shared<Control>();
  auto handler = [control, &dispatcher](std::uint32_t code) -> std::uint32_t {
    if (!control->set.load()) return 0;
    switch (code) {
      case scm::kControlStop:
      case scm::kControlShutdown:
        // StopPending goes out before the loop is woken, because the loop's end leads to the final
        // status, which has to come after it. Repeated controls count the check point up: 0, 1, 2.
        dispatcher.set_status(
            scm::ServiceStatus{scm::State::StopPending, 0, 0, control->check_point.fetch_add(1), 10000});
        control->signals.set_stop();
        return 0;
      case scm::kControlInterrogate: return 0;
      case scm::kControlSessionChange: control->signals.set_session_change(); return 0;
      default: return scm::kErrorCallNotImplemented;
    }
  };
  if (auto ok = dispatcher.register_handler(handler); !ok) {
    service_logger()->error("can't start the service: {}", ok.error().context("RegisterServiceCtrlHandlerEx").chain());
    return;
  }
  // Opens the handler before Running is reported. That status announces the accepted controls, and
  // in the other order one sent right after it could be answered 0 and dropped.
  control->set = true;
  dispatcher.set_status(scm::ServiceStatus{scm::State::Running,
                                           scm::kAcceptStop | scm::kAcceptShutdown | scm::kAcceptSessionChange, 0, 0, 0});
  service_logger()->info("service started (version {})", shell::kVersion);
  if (env.apply_autostart) {
    if (auto ok = env.apply_autostart(); !ok) service_logger()->warn("can't apply the autostart setting: {}", ok.error().chain());
  }
  supervise_agents(env.supervisor, control->signals);
  service_logger()->info("service stopped");
  // The handler may still run on the dispatcher's thread until the process ends.
  dispatcher.set_status(scm::ServiceStatus{});
}

// ---- the program's agents ----

namespace {

// Owns one child process and a thread that waits for it. The thread uses signals by reference, so
// LoopSignals has to outlive this object; supervise_agents keeps to that by dropping its agent
// before it returns.
class RealAgent final : public AgentProcess {
 public:
  RealAgent(std::shared_ptr<platform::ChildProcess> child, platform::UniqueFd stop_event, LoopSignals& signals)
      : child_(std::move(child)), stop_event_(std::move(stop_event)) {
    watcher_ = std::thread([child = child_, &signals] {
      child->wait_for_exit();
      signals.agent_exited();
    });
  }
  ~RealAgent() override {
    // Forgotten only once it ended, or after it was stopped and ended.
    if (!child_->exited()) {
      // Without the kill, the join below would block for as long as the child runs on.
      child_->signal(SIGKILL);
    }
    watcher_.join();
  }
  bool exited() override { return child_->exited(); }
  void set_stop_event() override {
    // An eventfd takes eight-byte writes and adds the value to its counter, so it turns readable
    // and stays so until it's read.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_event_.get(), &one, sizeof one);
  }
  bool wait_exit(std::chrono::milliseconds limit) override { return child_->wait_for_exit(limit); }
  void terminate() override { child_->signal(SIGKILL); }

 private:
  std::shared_ptr<platform::ChildProcess> child_;
  platform::UniqueFd stop_event_;
  std::thread watcher_;
};

extern "C" char** environ;

Result<std::unique_ptr<AgentProcess>> start_program_agent(std::uint32_t session, LoopSignals& signals) {
  // What binds the agent to the session: its control group and its desktop.
  auto joining = platform::session_provider().prepare_start(session);
  if (!joining) return fail(joining.error().context("SetTokenInformation(TokenSessionId)"));
  platform::UniqueFd stop_event(::eventfd(0, EFD_CLOEXEC));
  if (!stop_event) return fail(errno_error(errno).context("CreateEvent"));
  auto program = platform::program_path();
  if (!program) return fail("can't find this program's path");
  if (!program->has_parent_path()) return fail("no parent directory");
  // The agent finds its stop event as its standard input: only the three
  // standard descriptors pass to a child.
  platform::SpawnRequest request;
  // The 0 is the descriptor number the event has in the child, given through stdin_fd below, not
  // its number in this process.
  request.argv = platform::scm::split_command_line(agent_command_line(program->string(), 0, static_cast<std::uint32_t>(::getpid())));
  // The service's environment, with the session's desktop in place of any
  // of its own.
  for (char** v = environ; *v != nullptr; ++v) {
    const std::string_view entry(*v);
    // The name keeps its '=', so A= doesn't match AB=2. An entry without '=' gives an empty name,
    // which matches anything, and is left out unless joining->env is empty.
    const auto name = entry.substr(0, entry.find('=') + 1);
    const bool replaced = std::any_of(joining->env.begin(), joining->env.end(),
                                      [&](const std::string& e) { return e.starts_with(name); });
    if (!replaced) request.env.emplace_back(entry);
  }
  request.env.insert(request.env.end(), joining->env.begin(), joining->env.end());
  request.cwd = program->parent_path().string();
  request.stdin_fd = stop_event.get();
  request.stderr_fd = 2;
  request.cgroup_procs_fd = joining->cgroup_procs.get();
  auto child = platform::spawn_process(request);
  if (!child) return fail(child.error().context("CreateProcessAsUser"));
  // With no control group to start in, the child is assigned by pid once it runs. If that fails it
  // is killed and waited for, so no agent runs on outside its session.
  if (!joining->cgroup_procs) {
    if (auto ok = platform::session_provider().assign_session((*child)->pid(), session); !ok) {
      (*child)->signal(SIGKILL);
      (void)(*child)->wait();
      return fail(ok.error().context("SetTokenInformation(TokenSessionId)"));
    }
  }
  return std::unique_ptr<AgentProcess>(new RealAgent(std::move(*child), std::move(stop_event), signals));
}

}  // namespace

ServiceEnv program_service_env() {
  ServiceEnv env;
  env.supervisor.console_session = [] { return platform::session_provider().active_console_session(); };
  env.supervisor.start_agent = start_program_agent;
  // Reads the setting when service_main calls it, not when the environment is built.
  env.apply_autostart = [] { return set_service_start_type(config::current_config()->autostart); };
  return env;
}

int run_service_mode() {
  auto dispatcher = scm::make_service_dispatcher(kServiceName);
  auto env = program_service_env();
  auto ran = dispatcher->run([&] { service_main(*dispatcher, env); });
  if (!ran) {
    service_logger()->error("--service is only for the service manager: {}", ran.error().chain());
    std::fprintf(stderr, "--service is only for the service manager (%s)\n", ran.error().chain().c_str());
    return 1;
  }
  return 0;
}

}  // namespace corvane::winsvc
