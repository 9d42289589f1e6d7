/*
 * Registers, starts, stops and removes the service, and ends other running copies of this program.
 * Apart from installing, the work begins with open_corvane_service, which tells a missing service
 * from an error. The stop and uninstall modes then ask query_service_install whether they may
 * touch the registration or whether it belongs to another copy. Both deal with the service first
 * and the other copies after; uninstall does this in two calls, run_uninstall_service_mode and
 * finish_uninstall, which share g_uninstall_ours.
 */
#include "src/winsvc/service_control.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "platform/instance.h"
#include "platform/session.h"
#include "platform/system.h"
#include "platform/user_registry.h"
#include "src/config/settings.h"
#include "src/config/store.h"
#include "src/host/virtual_display/device.h"
#include "src/winsvc/service.h"
#include "src/winsvc/user.h"

namespace corvane::winsvc {
namespace {

namespace scm = platform::scm;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const auto& servicecontrol_logger() {
  static const auto l = log::get("corvane_lib::winsvc");
  return l;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

Result<fs::path> this_program() {
  auto p = platform::program_path();
  if (!p) return fail(errno_error(ENOENT).context("can't find this program's path"));
  return *p;
}

// The path is quoted so that program_of_command_line can take it back out whole, spaces included.
scm::ServiceConfig service_config(const fs::path& program, bool autostart) {
  return scm::ServiceConfig{fmt::format("\"{}\" --service", program.string()), std::string(kServiceDisplayName),
                            autostart ? scm::StartType::Automatic : scm::StartType::OnDemand, "LocalSystem"};
}

// Processes whose name is this program's: their pid and image path when readable.
struct OtherProcess {
  int pid = 0;
  std::optional<fs::path> image;
};

// Finds candidates by name only; callers compare image paths, since a different program whose name
// shares the first 15 bytes is found here too. If /proc can't be listed the result is empty, and
// callers give up quietly.
std::optional<std::vector<OtherProcess>> snapshot(const fs::path& program) {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return std::nullopt;
  // The kernel keeps 15 bytes of a process's name.
  const std::string name = lower(program.filename().string()).substr(0, 15);
  std::vector<OtherProcess> found;
  for (const auto& entry : it) {
    const auto pid_text = entry.path().filename().string();
    // all_of is true for an empty string, on which stoi would throw, so that case is ruled out
    // first.
    if (pid_text.empty() || !std::all_of(pid_text.begin(), pid_text.end(), ::isdigit)) continue;
    const int pid = std::stoi(pid_text);
    // Counting itself would keep wait_other_instances_exit from ever reaching 0.
    if (pid == ::getpid()) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string c;
    if (!std::getline(comm, c) || lower(c) != name) continue;
    found.push_back({pid, process_image_path(pid)});
  }
  return found;
}

// Set by run_uninstall_service_mode for finish_uninstall; once the service is removed,
// query_service_install would answer false.
bool g_uninstall_ours = false;

}  // namespace

// A service marked for delete counts as not installed. Callers so get three outcomes: a service,
// NotInstalled, or an error for anything else.
Result<OpenedService> open_corvane_service(scm::ServiceManager& manager) {
  auto service = manager.open(kServiceName);
  if (service) return OpenedService(std::move(*service));
  const auto code = scm::scm_code(service.error());
  if (code == scm::kErrorServiceDoesNotExist || code == scm::kErrorServiceMarkedForDelete) return OpenedService(NotInstalled{});
  return fail(service.error().context("OpenService"));
}

std::string program_of_command_line(std::string_view command_line) {
  const std::string text = trim(command_line);
  if (!text.empty() && text.front() == '"') {
    const auto close = text.find('"', 1);
    // The text is taken from index 1, so its length is close - 1: for "ab" close is 3 and the
    // length 2. Without a closing quote, everything after the first one is taken.
    return text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  // Cuts at the first space followed by two dashes, not at the first space, so an unquoted /opt/a
  // b/x --service gives /opt/a b/x.
  const auto args = text.find(" --");
  return trim(text.substr(0, args));
}

Result<std::string> query_service_binary_path(scm::Service& service) {
  auto config = service.query_config();
  if (!config) return fail(config.error().context("QueryServiceConfig"));
  return program_of_command_line(config->binary_path);
}

// True only if the service is registered and its program file exists. Errors are logged and read
// as false, where query_service_install passes them on.
bool corvane_service_installed(scm::ServiceManager& manager) {
  auto opened = open_corvane_service(manager);
  Result<std::string> path = fail("the Corvane service isn't installed");
  if (opened) {
    auto* service = std::get_if<std::unique_ptr<scm::Service>>(&*opened);
    if (service == nullptr) return false;
    path = query_service_binary_path(**service);
  }
  if (!opened || !path) {
    servicecontrol_logger()->warn("can't check the Corvane service: {}", (!opened ? opened.error() : path.error()).chain());
    return false;
  }
  std::error_code ec;
  return fs::exists(*path, ec);
}

Result<bool> query_service_install(scm::ServiceManager& manager) {
  auto opened = open_corvane_service(manager);
  if (!opened) return std::unexpected(opened.error());
  auto* service = std::get_if<std::unique_ptr<scm::Service>>(&*opened);
  if (service == nullptr) return false;
  auto path = query_service_binary_path(**service);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // A registration whose program is gone may be handled by this copy. With /a/x registered and
  // this program at /b/x, the answer is false while /a/x exists and true once it's deleted.
  if (!fs::exists(*path, ec)) return true;
  auto program = this_program();
  if (!program) return std::unexpected(program.error());
  return same_exe_path(*path, *program);
}

Result<void> start_corvane_service(scm::ServiceManager& manager) {
  auto opened = open_corvane_service(manager);
  if (!opened) return std::unexpected(opened.error());
  auto* service = std::get_if<std::unique_ptr<scm::Service>>(&*opened);
  if (service == nullptr) return fail("the Corvane service isn't installed");
  if (auto ok = (*service)->start(); !ok && scm::scm_code(ok.error()) != scm::kErrorServiceAlreadyRunning) {
    return fail(ok.error().context("StartService"));
  }
  return {};
}

// Can be run again: an existing service is reconfigured, not recreated. Nothing is rolled back, so
// a failure in a later step leaves the service registered, and the next run goes on from there
// through change_config.
Result<void> install_service(scm::ServiceManager& manager) {
  auto program = this_program();
  if (!program) return std::unexpected(program.error());
  if (auto ok = config::refresh_config_file(); !ok) return fail(ok.error().context("can't create config.toml"));
  const bool autostart = config::current_config()->autostart;
  const auto config = service_config(*program, autostart);
  std::unique_ptr<scm::Service> service;
  // Any failure to open leads to create, and only create's error is reported.
  if (auto opened = manager.open(kServiceName)) {
    service = std::move(*opened);
    if (auto ok = service->change_config(config); !ok) return fail(ok.error().context("ChangeServiceConfig"));
  } else {
    auto created = manager.create(kServiceName, config);
    if (!created) return fail(created.error().context("CreateService"));
    service = std::move(*created);
  }
  if (auto ok = service->set_description(std::string(kServiceDescription)); !ok) {
    return fail(ok.error().context("ChangeServiceConfig2(DESCRIPTION)"));
  }
  if (auto ok = service->set_failure_actions(scm::FailureActions{86400, {5000, 5000, 5000}}); !ok) {
    return fail(ok.error().context("ChangeServiceConfig2(FAILURE_ACTIONS)"));
  }
  if (auto ok = service->set_security(std::string(kServiceSddl)); !ok) {
    return fail(ok.error().context("SetServiceObjectSecurity"));
  }
  if (auto ok = set_machine_autostart(autostart); !ok) return ok;
  if (auto ok = service->start(); !ok && scm::scm_code(ok.error()) != scm::kErrorServiceAlreadyRunning) {
    return fail(ok.error().context("StartService"));
  }
  servicecontrol_logger()->info("the Corvane service is installed and running ({}, autostart {})", program->string(),
                 autostart ? "on" : "off");
  return {};
}

// A service that isn't active is no error at the first step; the polling then decides. The 20 s
// leave room for the 5 + 2 s that stop_agent_process may take over the agent.
Result<void> stop_service_and_wait(scm::Service& service, Clock& clock) {
  if (auto sent = service.control_stop(); !sent && scm::scm_code(sent.error()) != scm::kErrorServiceNotActive) {
    return fail(sent.error().context("ControlService(STOP)"));
  }
  const auto deadline = clock.now() + 20s;
  for (;;) {
    auto status = service.query_status();
    if (!status) return fail(status.error().context("QueryServiceStatus"));
    if (status->state == scm::State::Stopped) return {};
    if (clock.now() >= deadline) return fail("the service didn't stop in time");
    clock.wait_for(200ms, {});
  }
}

Result<void> set_service_start_type(bool on, scm::ServiceManager& manager) {
  auto opened = open_corvane_service(manager);
  if (!opened) return std::unexpected(opened.error());
  auto* service = std::get_if<std::unique_ptr<scm::Service>>(&*opened);
  if (service == nullptr) return fail("the Corvane service isn't installed");
  // The service's start type comes first; if it can't be changed, the machine's autostart isn't
  // touched.
  if (auto ok = (*service)->change_start_type(on ? scm::StartType::Automatic : scm::StartType::OnDemand); !ok) {
    return fail(ok.error().context("ChangeServiceConfig"));
  }
  return set_machine_autostart(on);
}

// The config is saved last, because the service applies the configured value when it starts: one
// that couldn't be applied mustn't be stored. Failing to delete the startup record is only logged
// and doesn't stop the save.
Result<void> apply_service_autostart(bool on, scm::ServiceManager& manager) {
  if (auto ok = set_service_start_type(on, manager); !ok) return ok;
  if (on) {
    if (auto ok = delete_startup_approved_record(platform::RegistryRoot::LocalMachine); !ok) {
      servicecontrol_logger()->warn("{}", ok.error().chain());
    }
  }
  return config::save_autostart(on);
}

// Empty when the link can't be read, as for a process that has ended or that this user may not
// inspect.
std::optional<fs::path> process_image_path(int pid) {
  std::error_code ec;
  auto target = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  if (ec) return std::nullopt;
  // A file replaced while the process runs reads " (deleted)" at its end.
  return target;
}

// Best effort: nothing tells the caller whether a copy got the signal. As root, each matching
// process is signalled by its pid and count stays 0. Otherwise count only tells whether this
// session has a copy at all, and a single signal goes through the instance folder.
void signal_quit_to_other_instances() {
  auto program = platform::program_path();
  if (!program) return;
  const std::uint32_t session = platform::current_session();
  auto processes = snapshot(*program);
  if (!processes) return;
  // Root's installer modes end the copies of every session: each tray is
  // reached through the socket it listens on, wherever its user keeps it.
  const bool every_session = ::geteuid() == 0;
  std::size_t count = 0;
  for (const auto& p : *processes) {
    if (!p.image || !same_exe_path(*p.image, *program)) continue;
    if (every_session) {
      (void)platform::send_instance_signal_to_process(p.pid, platform::InstanceSignal::Quit);
      continue;
    }
    auto s = platform::session_provider().process_session(p.pid);
    if (s && *s == session) ++count;
  }
  if (count == 0) return;
  if (auto folder = platform::instance_folder()) {
    (void)platform::send_instance_signal(*folder, platform::InstanceSignal::Quit);
  }
}

// Takes a new snapshot about every 200 ms for up to 8 s, so copies started meanwhile count too,
// whatever their session. With one matching image and two unreadable ones, count is 3 if
// count_unreadable is set and 1 if not. Running out of time only warns.
void wait_other_instances_exit(bool count_unreadable, Clock& clock) {
  const auto deadline = clock.now() + 8s;
  for (;;) {
    auto program = platform::program_path();
    if (!program) return;
    auto processes = snapshot(*program);
    if (!processes) return;
    std::size_t count = 0;
    for (const auto& p : *processes) {
      if (p.image) {
        count += same_exe_path(*p.image, *program) ? 1 : 0;
      } else {
        count += count_unreadable ? 1 : 0;
      }
    }
    if (count == 0) return;
    if (clock.now() >= deadline) {
      servicecontrol_logger()->warn("{} other Corvane process(es) are still running", count);
      return;
    }
    clock.wait_for(200ms, {});
  }
}

Result<int> run_install_mode(scm::ServiceManager& manager) {
  if (auto ok = install_service(manager); !ok) return std::unexpected(ok.error());
  return 0;
}

Result<int> run_stop_mode(scm::ServiceManager& manager, Clock& clock) {
  auto ours = query_service_install(manager);
  if (!ours) return std::unexpected(ours.error());
  // Another copy's service is left running, but other copies of this program are still told to
  // quit.
  if (*ours) {
    auto opened = open_corvane_service(manager);
    if (!opened) return std::unexpected(opened.error());
    if (auto* service = std::get_if<std::unique_ptr<scm::Service>>(&*opened)) {
      // Unlike in uninstall, a failed stop ends the mode here, before any other copy is signalled.
      if (auto ok = stop_service_and_wait(**service, clock); !ok) return std::unexpected(ok.error());
      host::virtual_display::repair_virtual_display_at_start();
    }
  }
  signal_quit_to_other_instances();
  wait_other_instances_exit(*ours, clock);
  return 0;
}

Result<int> run_uninstall_service_mode(scm::ServiceManager& manager, Clock& clock) {
  auto ours = query_service_install(manager);
  if (!ours) return std::unexpected(ours.error());
  g_uninstall_ours = *ours;
  if (!*ours) return 0;
  auto opened = open_corvane_service(manager);
  if (!opened) return std::unexpected(opened.error());
  if (auto* service = std::get_if<std::unique_ptr<scm::Service>>(&*opened)) {
    // A service that doesn't stop in time is still removed, so this only warns.
    if (auto ok = stop_service_and_wait(**service, clock); !ok) servicecontrol_logger()->warn("{}", ok.error().chain());
    if (auto ok = (*service)->remove(); !ok && scm::scm_code(ok.error()) != scm::kErrorServiceMarkedForDelete) {
      return fail(ok.error().context("DeleteService"));
    }
    servicecontrol_logger()->info("the Corvane service is removed");
  }
  // Runs even when the second open finds no service any more, so the machine's autostart is
  // switched off in that case too.
  if (auto ok = set_machine_autostart(false); !ok) return std::unexpected(ok.error());
  host::virtual_display::repair_virtual_display_at_start();
  return 0;
}

void finish_uninstall(bool) {
  signal_quit_to_other_instances();
  // Relies on run_uninstall_service_mode having run in this process; otherwise the flag is still
  // false and unreadable processes aren't waited for.
  wait_other_instances_exit(g_uninstall_ours);
}

// ---- the tray/UI process's view ----

namespace {

class ProgramCorvaneService final : public shell::CorvaneService {
 public:
  Result<std::optional<fs::path>> registered_program() override {
    auto opened = open_corvane_service();
    if (!opened) return std::unexpected(opened.error());
    auto* service = std::get_if<std::unique_ptr<scm::Service>>(&*opened);
    // Not registered is an empty optional, not an error. A path is returned without checking that
    // the file exists, which installed() does.
    if (service == nullptr) return std::optional<fs::path>();
    auto path = query_service_binary_path(**service);
    if (!path) return std::unexpected(path.error());
    return std::optional<fs::path>(*path);
  }
  bool installed() override { return corvane_service_installed(); }
  Result<void> start() override { return start_corvane_service(); }
  // Sends the stop and returns, without waiting as stop_service_and_wait does. A service that
  // isn't installed counts as stopped, whereas start() fails on it.
  Result<void> stop() override {
    auto opened = open_corvane_service();
    if (!opened) return std::unexpected(opened.error());
    auto* service = std::get_if<std::unique_ptr<scm::Service>>(&*opened);
    if (service == nullptr) return {};
    if (auto ok = (*service)->control_stop(); !ok && scm::scm_code(ok.error()) != scm::kErrorServiceNotActive) {
      return fail(ok.error().context("ControlService(STOP)"));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<shell::CorvaneService> program_corvane_service() { return std::make_shared<ProgramCorvaneService>(); }

// Missing also covers a service that can't be opened or queried. States other than the three named
// come out as Running, and the console session is returned whatever the service's state.
std::pair<ServiceState, std::uint32_t> query_service_state() {
  ServiceState state = ServiceState::Missing;
  if (auto opened = open_corvane_service()) {
    if (auto* service = std::get_if<std::unique_ptr<scm::Service>>(&*opened)) {
      if (auto status = (*service)->query_status()) {
        switch (status->state) {
          case scm::State::Stopped: state = ServiceState::Stopped; break;
          case scm::State::StartPending: state = ServiceState::Starting; break;
          case scm::State::StopPending: state = ServiceState::Stopping; break;
          default: state = ServiceState::Running; break;
        }
      }
    }
  }
  return {state, platform::session_provider().active_console_session()};
}

}  // namespace corvane::winsvc
