#include "platform/virtual_display.h"

#include <atomic>

namespace corvane::platform::vdd {

std::uint32_t hresult_from_win32(long win32) {
  // As HRESULT_FROM_WIN32: the code read as a 32-bit signed value.
  const auto code = static_cast<std::uint32_t>(win32);
  if (static_cast<std::int32_t>(code) <= 0) return code;
  return (code & 0xFFFF) | 0x80070000;
}

Error win32_error(std::string_view call, long win32) { return gfx::call_error(call, hresult_from_win32(win32)); }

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
