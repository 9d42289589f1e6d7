// The service "VantorelService": its main routine keeps one host agent
// running in the console's session, restarting it with a back-off (1, 2, 4,
// 8, 16, 30 s; a run over 60 s starts again at 1 s), moving it when the
// console's session changes and stopping it with the service; and its
// control handler. Log target corvane_lib::winsvc::service.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "platform/service_manager.h"

namespace corvane::winsvc {

inline constexpr std::string_view kServiceName = "VantorelService";

// The events the supervision loop waits on: the service's stop event
// (manual reset), its session-change event (auto reset) and the agent's exit.
class LoopSignals {
 public:
  enum class Woken : std::uint8_t { Stop, SessionChange, AgentExit, Timeout };
  void set_stop();
  void set_session_change();
  void agent_exited();
  // Waits on `clock` until one of them or `limit` has passed.
  Woken wait(Clock& clock, Clock::duration limit);
  // How many waits began (tests wait for the loop to get there).
  std::uint64_t waits() const;

 private:
  Woken take_locked();
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false, session_change_ = false, agent_exit_ = false;
  std::uint64_t waits_ = 0;
  std::stop_source waiting_;
};

// A running agent as the service tracks it.
class AgentProcess {
 public:
  virtual ~AgentProcess() = default;
  // Its process has ended (a wait that doesn't block).
  virtual bool exited() = 0;
  virtual void set_stop_event() = 0;
  // Waits up to `limit` for the process to end.
  virtual bool wait_exit(std::chrono::milliseconds limit) = 0;
  // Ends it with exit code 1.
  virtual void terminate() = 0;
};

struct SupervisorEnv {
  Clock* clock = &Clock::system();
  // The console's session: 0 and 0xFFFFFFFF mean nobody is at it.
  std::function<std::uint32_t()> console_session;
  // Starts the agent in `session`; it calls `signals.agent_exited()` when it ends.
  std::function<Result<std::unique_ptr<AgentProcess>>(std::uint32_t session, LoopSignals& signals)> start_agent;
};

// "62s", "850ms": the largest fitting unit, rounded.
std::string run_time_text(std::chrono::nanoseconds d);

// Sets the stop event, gives the agent 5 s, then ends it.
void stop_agent_process(AgentProcess& agent);

// The supervision loop; returns once the stop event is set.
void supervise_agents(SupervisorEnv& env, LoopSignals& signals);

// The service's main routine under `dispatcher`: reports RUNNING, applies the
// autostart setting (`apply_autostart`), supervises, reports STOPPED.
struct ServiceEnv {
  SupervisorEnv supervisor;
  std::function<Result<void>()> apply_autostart;
};
void service_main(platform::scm::ServiceDispatcher& dispatcher, ServiceEnv& env);

// The agent's command line: "\"<program>\" --agent --stop-event <h> --parent <pid>".
std::string agent_command_line(const std::string& program, std::uint64_t stop_event, std::uint32_t parent);

// The program's own environment: agents started from this executable in
// the console's session of the process's session provider.
ServiceEnv program_service_env();

// The `--service` mode: 0 after the service stopped, 1 when the process
// wasn't started by the service manager.
int run_service_mode();

}  // namespace corvane::winsvc
