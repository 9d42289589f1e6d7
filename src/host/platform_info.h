// This computer's name and its operating system text, as the session hello,
// the console's app information and the relay registration show them.
// Computed once per process, on first use, then kept.
#pragma once

#include <optional>
#include <string>

namespace corvane::host {

struct HostPlatformInfo {
  std::string computer_name;
  std::string os;  // "Windows 11 Pro 24H2"
};

// What the text is made of: the environment variables COMPUTERNAME and
// HOSTNAME, and the version values ProductName, CurrentBuild and
// DisplayVersion (platform/system.h).
struct PlatformValues {
  std::optional<std::string> computer_name_variable;
  std::optional<std::string> hostname_variable;
  std::optional<std::string> product_name;
  std::optional<std::string> current_build;
  std::optional<std::string> display_version;
};

// The platform's answers now.
PlatformValues read_platform_values();

// The name: COMPUTERNAME, else HOSTNAME, else empty. The text: the product
// name (else "Windows"), with "Windows 10" read as "Windows 11" from build
// 22000 on, then a space and the display version when there is one.
HostPlatformInfo describe_host_platform(const PlatformValues& values);

// The first call computes the values; later calls, from any thread, return
// the same ones (concurrent first calls compute once, the others wait).
const HostPlatformInfo& host_platform_info();

namespace testing {
// The next call computes the values again.
void reset_host_platform_info();
}  // namespace testing

}  // namespace corvane::host
