// Internal: the answers that platform::testing::ScopedSystem replaces.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace corvane::platform::detail {

struct SystemOverrides {
  std::optional<std::optional<std::filesystem::path>> program_path;
  std::optional<std::uint16_t> ui_language;
  std::optional<std::string> computer_name;
  std::optional<std::string> os_description;
};

// Copies of the overrides in force (empty when none).
SystemOverrides system_overrides();

}  // namespace corvane::platform::detail
