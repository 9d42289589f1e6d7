// Internal: the answers that platform::testing::ScopedSystem replaces.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace corvane::platform::detail {

struct SystemOverrides {
  std::optional<std::optional<std::filesystem::path>> program_path;
  std::optional<std::uint16_t> ui_language;
  // By name; a present entry without a value means absent.
  std::map<std::string, std::optional<std::string>, std::less<>> environment;
  std::map<std::string, std::optional<std::string>, std::less<>> windows_version;
};

// Copies of the overrides in force (empty when none).
SystemOverrides system_overrides();

}  // namespace corvane::platform::detail
