// The usbip tool back end's tool: finding it and running it with a time-out.
// The dock uses it when the installed usbip-win2 driver speaks a request
// layout it does not know.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dock/error.h"

namespace corvane::dock::backend {

inline constexpr auto kToolTimeout = std::chrono::seconds(10);

struct ToolOutcome {
  bool success = false;  // exit code 0
  std::string output;    // standard output, then standard error
};

// First match: $CORVANE_DOCK_USBIP_EXE, then $ProgramFiles/USBip/usbip.exe,
// then usbip.exe in each folder of $PATH. A process running as root takes
// only an absolute path to a file owned by root and not writable by others,
// and never searches PATH (logged as a warning).
std::optional<std::filesystem::path> locate_usbip_exe();
// The same, as a process that runs as root (`root`) or not.
std::optional<std::filesystem::path> locate_usbip_exe_as(bool root);

// Runs the tool with standard input from the null device, reading its
// standard output and error while it runs. BackendUnavailable "cannot run {}"
// when it can't start; Timeout "usbip.exe did not finish in time" after
// `limit` (the tool is killed).
DockResult<ToolOutcome> run_usbip_exe(const std::filesystem::path& path, const std::vector<std::string>& arguments,
                                      std::chrono::milliseconds limit = kToolTimeout);

// The controller port an attach printed: the last run of ASCII digits, at least 1.
std::optional<std::uint32_t> attach_port_of(const std::string& output);

}  // namespace corvane::dock::backend
