#include "platform/module.h"

#include <atomic>

namespace corvane::platform {

namespace detail {
ModuleSystem& default_modules();  // platform/linux
}

namespace {
std::atomic<ModuleSystem*> g_replacement{nullptr};
}

ModuleSystem& modules() {
  if (auto* r = g_replacement.load()) return *r;
  return detail::default_modules();
}

namespace testing {
ScopedModules::ScopedModules(ModuleSystem& replacement) { g_replacement.store(&replacement); }
ScopedModules::~ScopedModules() { g_replacement.store(nullptr); }
}  // namespace testing

}  // namespace corvane::platform
