// The service control manager in the shape of the calls the program makes:
// open, create, configure, start, stop, query and delete a service, and on
// the service's side the dispatcher with its status reports and control
// handler. Failures carry the Windows error code the caller tells apart
// (`scm_code`): a service that doesn't exist (1060) or is marked for
// deletion (1072), one already running (1056) or not active (1062), a
// process not started by the manager (1063).
//
// Two back ends: systemd (a unit file per service and systemctl) on a real
// machine, and the simulation (platform/sim/service_manager_sim.h) that
// supervises each service's process as its child, which a process uses when
// CORVANE_SIM_SCM names the simulation's socket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::platform::scm {

inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDisabled = 1058;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kErrorServiceExists = 1073;

// "<text> (0x00000424)", carrying the code.
Error scm_error(std::uint32_t code);
// The same, with the manager's own words as its cause.
Error scm_error(std::uint32_t code, Error cause);
// The Windows error code an error carries; 0 for none.
std::uint32_t scm_code(const Error& error);

enum class StartType : std::uint8_t { Automatic, OnDemand };

struct ServiceConfig {
  std::string binary_path;  // the command line: "\"<program>\" --service"
  std::string display_name;
  StartType start_type = StartType::OnDemand;
  std::string account;  // "LocalSystem"
  bool operator==(const ServiceConfig&) const = default;
};

struct FailureActions {
  std::uint32_t reset_period_s = 0;
  std::vector<std::uint32_t> restart_delays_ms;  // one restart action each
  bool operator==(const FailureActions&) const = default;
};

enum class State : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;
inline constexpr std::uint32_t kAcceptSessionChange = 0x80;

inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlSessionChange = 14;

struct ServiceStatus {
  State state = State::Stopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// An open service. Every call reports the manager's answer.
class Service {
 public:
  virtual ~Service() = default;
  virtual Result<void> change_config(const ServiceConfig& config) = 0;
  // Only the start type; every other setting stays.
  virtual Result<void> change_start_type(StartType type) = 0;
  virtual Result<void> set_description(const std::string& text) = 0;
  virtual Result<void> set_failure_actions(const FailureActions& actions) = 0;
  // The discretionary access list, as its text.
  virtual Result<void> set_security(const std::string& sddl) = 0;
  virtual Result<ServiceConfig> query_config() = 0;
  virtual Result<void> start() = 0;
  // ControlService(STOP): the status after the control was delivered.
  virtual Result<ServiceStatus> control_stop() = 0;
  virtual Result<ServiceStatus> query_status() = 0;
  // DeleteService: gone at once when no process runs, else marked.
  virtual Result<void> remove() = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Result<std::unique_ptr<Service>> open(std::string_view name) = 0;
  virtual Result<std::unique_ptr<Service>> create(std::string_view name, const ServiceConfig& config) = 0;
};

// The service process's side.
class ServiceDispatcher {
 public:
  virtual ~ServiceDispatcher() = default;
  // StartServiceCtrlDispatcher: connects to the manager and runs `service_main`
  // on this thread; returns once it returned. Fails with 1063 when the
  // process wasn't started by the manager.
  virtual Result<void> run(const std::function<void()>& service_main) = 0;
  // RegisterServiceCtrlHandlerEx: `handler` runs on the dispatcher's thread
  // for each control and answers a Windows error code.
  virtual Result<void> register_handler(std::function<std::uint32_t(std::uint32_t control)> handler) = 0;
  // SetServiceStatus; a failure is ignored.
  virtual void set_status(const ServiceStatus& status) = 0;
};

// The handler a dispatcher's back end delivers controls to: registered from
// the service's thread, called on the dispatcher's thread (never under the
// slot's lock, so a handler may register another).
class ControlHandlerSlot {
 public:
  void set(std::function<std::uint32_t(std::uint32_t control)> handler);
  // The handler's answer; ERROR_CALL_NOT_IMPLEMENTED while none is registered.
  std::uint32_t deliver(std::uint32_t control);

 private:
  std::mutex mutex_;
  std::function<std::uint32_t(std::uint32_t)> handler_;
};

// The process's manager: the simulation when CORVANE_SIM_SCM is set, else systemd.
ServiceManager& service_manager();
std::unique_ptr<ServiceDispatcher> make_service_dispatcher(std::string_view name);

// The program and arguments of a command line as the manager starts it: a
// first part in double quotes or up to a space, then words split at spaces.
std::vector<std::string> split_command_line(std::string_view command_line);

std::unique_ptr<ServiceManager> make_systemd_service_manager();
std::unique_ptr<ServiceDispatcher> make_systemd_service_dispatcher(std::string_view name);

}  // namespace corvane::platform::scm
