// Installing and controlling the service "VantorelService": the operations
// the installer modes (--install, --stop, --uninstall), the tray/UI process
// and the agent use, over the service manager layer. The installer modes'
// failures are error values whose context names the failed call. Log target
// corvane_lib::winsvc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/clock.h"
#include "base/error.h"
#include "platform/service_manager.h"
#include "src/shell/all_users.h"
#include "src/winsvc/ipc.h"

namespace corvane::winsvc {

inline constexpr std::string_view kServiceDisplayName = "Vantorel";
inline constexpr std::string_view kServiceSddl =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPWPLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)";
inline constexpr std::string_view kServiceDescription =
    "Serviço de acesso remoto do Vantorel: permite que este computador seja controlado a distância, "
    "incluindo a tela de entrada e os pedidos de elevação.";

struct NotInstalled {};
using OpenedService = std::variant<NotInstalled, std::unique_ptr<platform::scm::Service>>;

// Not installed covers a service that doesn't exist and one marked for deletion.
Result<OpenedService> open_corvane_service(platform::scm::ServiceManager& manager = platform::scm::service_manager());

// The program of a registered command line: the quoted part, else the text
// before " --" (trimmed).
std::string program_of_command_line(std::string_view command_line);

Result<std::string> query_service_binary_path(platform::scm::Service& service);
bool corvane_service_installed(platform::scm::ServiceManager& manager = platform::scm::service_manager());
// Whether the service starts this program (or one whose file is gone).
Result<bool> query_service_install(platform::scm::ServiceManager& manager = platform::scm::service_manager());
Result<void> start_corvane_service(platform::scm::ServiceManager& manager = platform::scm::service_manager());

// --install: creates or updates the service with its settings, sets the
// machine's autostart and starts it.
Result<void> install_service(platform::scm::ServiceManager& manager = platform::scm::service_manager());
// Sends the stop control and waits up to 20 s (200 ms polls on `clock`).
Result<void> stop_service_and_wait(platform::scm::Service& service, Clock& clock = Clock::system());
// The start type follows `on`, then the machine's autostart value.
Result<void> set_service_start_type(bool on, platform::scm::ServiceManager& manager = platform::scm::service_manager());
// The agent's autostart change: start type, Task Manager record, config.toml.
Result<void> apply_service_autostart(bool on, platform::scm::ServiceManager& manager = platform::scm::service_manager());

// The image path of a process; none when it can't be read.
std::optional<std::filesystem::path> process_image_path(int pid);
// Asks the tray/UI process of this session to quit when one runs; run by
// root, the tray/UI process of every session.
void signal_quit_to_other_instances();
// Waits up to 8 s (200 ms polls on `clock`) for the other processes of this program.
void wait_other_instances_exit(bool count_unreadable, Clock& clock = Clock::system());

// The modes.
Result<int> run_install_mode(platform::scm::ServiceManager& manager = platform::scm::service_manager());
Result<int> run_stop_mode(platform::scm::ServiceManager& manager = platform::scm::service_manager(),
                          Clock& clock = Clock::system());
// The service part of --uninstall (the per-user part follows it).
Result<int> run_uninstall_service_mode(platform::scm::ServiceManager& manager = platform::scm::service_manager(),
                                       Clock& clock = Clock::system());
// What --uninstall does after the per-user removal.
void finish_uninstall(bool ours);

// The service as the tray/UI process sees it.
std::shared_ptr<shell::CorvaneService> program_corvane_service();
// The service's state and the console's session, for the tray pipe client.
std::pair<ServiceState, std::uint32_t> query_service_state();

}  // namespace corvane::winsvc
