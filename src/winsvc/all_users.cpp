#include "src/winsvc/all_users.h"

#include "platform/session.h"
#include "src/clipfiles/worker.h"
#include "src/config/relay.h"
#include "src/host/virtual_display/driver_install.h"
#include "src/winsvc/agent.h"
#include "src/winsvc/clip/tray.h"
#include "src/winsvc/ipc.h"
#include "src/winsvc/service.h"
#include "src/winsvc/service_control.h"

namespace corvane::winsvc {

void wire_all_users(shell::StartupEnv& env) {
  auto& modes = env.service_modes;
  modes.install = [](std::span<const std::string>) { return run_install_mode(); };
  modes.stop = [](std::span<const std::string>) { return run_stop_mode(); };
  modes.uninstall_service = [](std::span<const std::string>) { return run_uninstall_service_mode(); };
  modes.uninstall_finish = [] { finish_uninstall(true); };
  modes.agent = [](std::span<const std::string> args) -> Result<int> { return run_agent(args, program_agent_env()); };
  modes.service = [] { return run_service_mode(); };
  modes.install_vdd = [](std::span<const std::string>) { return host::virtual_display::run_install_vdd_mode(); };
  modes.uninstall_vdd = [](std::span<const std::string>) { return host::virtual_display::run_uninstall_vdd_mode(); };
  env.service = program_corvane_service();
  env.start_agent_pipe = [](shell::UiHandle ui, boost::asio::any_io_executor executor,
                            std::function<void(int)> request_exit) -> std::shared_ptr<shell::AgentPipe> {
    TrayClientEnv client;
    client.session = platform::current_session();
    client.query_service = [] { return query_service_state(); };
    client.request_exit = std::move(request_exit);
    client.apply_server = [](const ServerChoice& choice) {
      config::apply_relay_server_settings(choice.server, choice.fingerprint);
    };
    // The user's clipboard files for the agent, for the whole process.
    static auto* clip_client = new clip::TrayClipClient([] {
      clip::TrayClipEnv clip_env;
      clip_env.session = platform::current_session();
      // The controller's files the agent hands over go on this user's
      // clipboard as virtual files.
      clip_env.place = [](std::shared_ptr<link::files::RemoteClipFiles> source) {
        clipfiles::send_clip_files_request(clipfiles::clip_files_request::Place{std::move(source)});
      };
      clip_env.withdraw = [](std::uint64_t key) {
        clipfiles::send_clip_files_request(clipfiles::clip_files_request::Withdraw{key});
      };
      return clip_env;
    }());
    (void)clip_client;
    return spawn_tray_ipc_client(std::move(ui), std::move(executor), std::move(client));
  };
}

}  // namespace corvane::winsvc
