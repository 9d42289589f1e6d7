#include "platform/desktop.h"

#include <atomic>

namespace corvane::platform::desk {

namespace detail {
Desktops& default_desktops();  // platform/linux
}

namespace {
std::atomic<Desktops*> g_replacement{nullptr};
}

Desktops& desktops() {
  if (auto* r = g_replacement.load()) return *r;
  return detail::default_desktops();
}

namespace testing {
ScopedDesktops::ScopedDesktops(Desktops& replacement) { g_replacement.store(&replacement); }
ScopedDesktops::~ScopedDesktops() { g_replacement.store(nullptr); }
}  // namespace testing

}  // namespace corvane::platform::desk
