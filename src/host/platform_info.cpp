/*
 * Builds the computer name and system text in two steps. read_platform_values asks the platform,
 * and describe_host_platform turns the answers into text without asking it anything, so it can be
 * run on made-up values. host_platform_info joins the two under g_mutex and keeps the result in
 * g_info until reset_host_platform_info empties it.
 */
#include "src/host/platform_info.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/system.h"

namespace corvane::host {

namespace {

// First build number of Windows 11, whose product name still reads "Windows 10".
constexpr std::uint32_t kWindows11Build = 22000;

std::mutex g_mutex;
std::unique_ptr<const HostPlatformInfo> g_info;

// An unsigned 32-bit decimal number with an optional leading plus sign.
std::optional<std::uint32_t> parse_build(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // A sign still in front after one plus was removed, as in "++22000", means no number.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Overflow, as with "4294967296", sets ec; trailing text, as in "22000a", leaves end short.
  // Either way the caller keeps the product name as it is.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // can't loop forever.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

PlatformValues read_platform_values() {
  return PlatformValues{
      .computer_name_variable = platform::environment_variable("COMPUTERNAME"),
      .hostname_variable = platform::environment_variable("HOSTNAME"),
      .product_name = platform::windows_version_value("ProductName"),
      .current_build = platform::windows_version_value("CurrentBuild"),
      .display_version = platform::windows_version_value("DisplayVersion"),
  };
}

HostPlatformInfo describe_host_platform(const PlatformValues& values) {
  HostPlatformInfo info;
  // Only an unset variable falls through: an empty COMPUTERNAME still wins over HOSTNAME.
  info.computer_name = values.computer_name_variable.value_or(values.hostname_variable.value_or(""));
  info.os = values.product_name.value_or("Windows");
  const auto build = values.current_build ? parse_build(*values.current_build) : std::nullopt;
  if (build && *build >= kWindows11Build) replace_all(info.os, "Windows 10", "Windows 11");
  if (values.display_version) info.os += " " + *values.display_version;
  return info;
}

const HostPlatformInfo& host_platform_info() {
  std::lock_guard lock(g_mutex);
  if (!g_info) g_info = std::make_unique<const HostPlatformInfo>(describe_host_platform(read_platform_values()));
  // The reference is used after the lock is gone, so it must not be kept across a reset, which
  // frees the object.
  return *g_info;
}

namespace testing {
void reset_host_platform_info() {
  std::lock_guard lock(g_mutex);
  g_info.reset();
}
}  // namespace testing

}  // namespace corvane::host
