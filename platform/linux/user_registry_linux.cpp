#include <cstdlib>
#include <mutex>

#include "platform/graphics.h"
#include "platform/machine_paths.h"
#include "platform/user_registry.h"

namespace corvane::platform {
namespace {

std::filesystem::path user_root() {
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v != nullptr && *v == '/') {
    return std::filesystem::path(v) / "corvane" / "registry";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".config" / "corvane" / "registry";
  }
  return "/tmp/corvane-registry";
}

struct Roots {
  std::mutex mutex;
  std::unique_ptr<Registry> user;
  std::unique_ptr<Registry> machine;
  std::unique_ptr<Registry> test_user;
  std::unique_ptr<Registry> test_machine;
};

Roots& roots() {
  static Roots* r = new Roots();  // used by threads that may outlive static teardown
  return *r;
}

}  // namespace

Registry& registry(RegistryRoot root) {
  Roots& r = roots();
  std::lock_guard lock(r.mutex);
  if (root == RegistryRoot::CurrentUser) {
    if (r.test_user) return *r.test_user;
    if (!r.user) r.user = vdd::make_file_registry(user_root());
    return *r.user;
  }
  if (r.test_machine) return *r.test_machine;
  if (!r.machine) {
    r.machine = vdd::make_file_registry(machine_path(MachinePath::Registry));
  }
  return *r.machine;
}

namespace testing {
ScopedRegistry::ScopedRegistry(const std::filesystem::path& folder) {
  Roots& r = roots();
  std::lock_guard lock(r.mutex);
  r.test_user = vdd::make_file_registry(folder / "user");
  r.test_machine = vdd::make_file_registry(folder / "machine");
}
ScopedRegistry::~ScopedRegistry() {
  Roots& r = roots();
  std::lock_guard lock(r.mutex);
  r.test_user.reset();
  r.test_machine.reset();
}
}  // namespace testing

}  // namespace corvane::platform
