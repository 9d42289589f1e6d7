#include "platform/window_system.h"

#include <atomic>

namespace corvane::platform::wnd {

namespace detail {
WindowSystem& default_window_system();  // platform/linux
}

namespace {
std::atomic<WindowSystem*> g_replacement{nullptr};
std::atomic<std::uint64_t> g_generation{0};
}

std::uint64_t windows_generation() { return g_generation.load(); }

WindowSystem& windows() {
  if (auto* r = g_replacement.load()) return *r;
  return detail::default_window_system();
}

namespace testing {
ScopedWindowSystem::ScopedWindowSystem(WindowSystem& system) {
  g_replacement.store(&system);
  g_generation.fetch_add(1);
}
ScopedWindowSystem::~ScopedWindowSystem() {
  g_replacement.store(nullptr);
  g_generation.fetch_add(1);
}
}  // namespace testing

}  // namespace corvane::platform::wnd
