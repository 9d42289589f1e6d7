#include "platform/virtual_display.h"

#include <atomic>

namespace corvane::platform::vdd {

Error win32_error(std::string_view call, long win32) {
  const auto hr = win32 <= 0 ? static_cast<gfx::HResult>(win32)
                             : static_cast<gfx::HResult>((static_cast<std::uint32_t>(win32) & 0xFFFF) | 0x80070000);
  return gfx::call_error(call, hr);
}

namespace detail {
System& default_system();  // platform/linux
}

namespace {
std::atomic<System*> g_replacement{nullptr};
}

System& system() {
  if (auto* r = g_replacement.load()) return *r;
  return detail::default_system();
}

namespace testing {
namespace {
System g_installed;
}
ScopedSystem::ScopedSystem(System replacement) {
  g_installed = replacement;
  g_replacement.store(&g_installed);
}
ScopedSystem::~ScopedSystem() { g_replacement.store(nullptr); }
}  // namespace testing

}  // namespace corvane::platform::vdd
