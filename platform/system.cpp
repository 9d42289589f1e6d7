#include "platform/system.h"

#include "platform/system_overrides.h"

namespace corvane::platform {
namespace {

std::mutex g_mutex;
detail::SystemOverrides g_overrides;

}  // namespace

detail::SystemOverrides detail::system_overrides() {
  std::lock_guard lock(g_mutex);
  return g_overrides;
}

namespace testing {

ScopedSystem::ScopedSystem() {
  std::lock_guard lock(g_mutex);
  g_overrides = {};
}
ScopedSystem::~ScopedSystem() {
  std::lock_guard lock(g_mutex);
  g_overrides = {};
}
ScopedSystem& ScopedSystem::program_path(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(g_mutex);
  g_overrides.program_path = std::move(path);
  return *this;
}
ScopedSystem& ScopedSystem::ui_language(std::uint16_t langid) {
  std::lock_guard lock(g_mutex);
  g_overrides.ui_language = langid;
  return *this;
}
ScopedSystem& ScopedSystem::environment(std::string name, std::optional<std::string> value) {
  std::lock_guard lock(g_mutex);
  g_overrides.environment.insert_or_assign(std::move(name), std::move(value));
  return *this;
}
ScopedSystem& ScopedSystem::windows_version(std::string name, std::optional<std::string> value) {
  std::lock_guard lock(g_mutex);
  g_overrides.windows_version.insert_or_assign(std::move(name), std::move(value));
  return *this;
}
ScopedSystem& ScopedSystem::computer_name(std::string name) { return environment("COMPUTERNAME", std::move(name)); }
ScopedSystem& ScopedSystem::os_description(std::string text) {
  windows_version("CurrentBuild", std::nullopt);
  windows_version("DisplayVersion", std::nullopt);
  return windows_version("ProductName", std::move(text));
}

}  // namespace testing
}  // namespace corvane::platform
