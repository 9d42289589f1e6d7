/*
 * Matches the first argument against the known mode names and turns the outcome into an exit code.
 * The long-running modes are tested one by one and return from their own branch; the rest sit in a
 * table that is searched afterwards. Logging is set up only after a match, so an unknown argument
 * comes back with handled false and logging untouched.
 */
#include "src/winsvc/modes.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/log.h"
#include "base/log_modes.h"
#include "src/host/terminal/helper.h"
#include "src/winsvc/user.h"

namespace corvane::winsvc {
namespace {

enum class Logging { OneShot, LongRunning };

// Passes a mode's own exit code through without printing; an error becomes one line on stderr and
// 1.
int report(std::string_view mode, const Result<int>& result) {
  if (result) return *result;
  std::fprintf(stderr, "%s\n", fmt::format("{} failed: {}", mode, result.error().chain()).c_str());
  return 1;
}

Result<int> unavailable(std::span<const std::string>) { return fail("this build has no all-users service"); }

}  // namespace

ModeOutcome run_command_line_mode(std::span<const std::string> args, const ServiceModes& service) {
  if (args.empty()) return {};
  const std::string& mode = args[0];
  const auto rest = args.subspan(1);
  // Swaps an unset entry for unavailable, because calling an empty std::function would throw
  // std::bad_function_call instead of giving an error to print.
  auto or_unavailable = [](const ServiceModes::Mode& m) { return m ? m : ServiceModes::Mode(unavailable); };

  if (mode == "--terminal") {
    log::init_long_running();
    return {true, host::terminal::run_terminal_helper(rest)};
  }
  if (mode == "--service") {
    log::init_long_running();
    if (service.service) return {true, service.service()};
    // No service manager starts programs here.
    const std::string why = "the program wasn't started by the service manager";
    log::get("corvane_lib::winsvc::service")->error("--service is only for the service manager: {}", why);
    std::fprintf(stderr, "--service is only for the service manager (%s)\n", why.c_str());
    return {true, 1};
  }
  if (mode == "--agent") {
    log::init_long_running();
    return {true, report(mode, or_unavailable(service.agent)(rest))};
  }
  struct OneShot {
    std::string_view name;
    ServiceModes::Mode run;
  };
  const OneShot one_shots[] = {
      {"--stop", or_unavailable(service.stop)},
      {"--install", or_unavailable(service.install)},
      {"--uninstall",
       [&](std::span<const std::string> a) -> Result<int> {
         // The service goes first: if its removal fails, the per-user install stays and
         // uninstall_finish isn't run. With no service entry set, --uninstall still does the
         // per-user part.
         if (service.uninstall_service) {
           auto done = service.uninstall_service(a);
           if (!done) return done;
         }
         if (auto ok = remove_user_install(); !ok) return std::unexpected(ok.error());
         if (service.uninstall_finish) service.uninstall_finish();
         return 0;
       }},
      {"--install-vdd", or_unavailable(service.install_vdd)},
      {"--install-user",
       [](std::span<const std::string>) -> Result<int> {
         if (auto ok = install_user(); !ok) return std::unexpected(ok.error());
         return 0;
       }},
      {"--uninstall-vdd", or_unavailable(service.uninstall_vdd)},
  };
  for (const auto& m : one_shots) {
    if (mode != m.name) continue;
    log::init_oneshot();
    return {true, report(mode, m.run(rest))};
  }
  return {};
}

}  // namespace corvane::winsvc
