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
ScopedSystem& ScopedSystem::computer_name(std::string name) {
  std::lock_guard lock(g_mutex);
  g_overrides.computer_name = std::move(name);
  return *this;
}
ScopedSystem& ScopedSystem::os_description(std::string text) {
  std::lock_guard lock(g_mutex);
  g_overrides.os_description = std::move(text);
  return *this;
}

}  // namespace testing
}  // namespace corvane::platform
