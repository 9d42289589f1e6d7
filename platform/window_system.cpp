/*
 * Picks the window system that windows() answers with, an installed replacement before the
 * platform's default, and gives the optional pointer and foreground calls bodies that report
 * failure.
 */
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

Result<void> WindowSystem::set_cursor_pos(std::int32_t, std::int32_t) {
  return std::unexpected(gfx::call_error("SetCursorPos", gfx::kEFail));
}
Result<Point> WindowSystem::get_cursor_pos() { return std::unexpected(gfx::call_error("GetCursorPos", gfx::kEFail)); }
Hwnd WindowSystem::root_window_from_point(std::int32_t, std::int32_t) { return 0; }
bool WindowSystem::show_window_async_restore(Hwnd) { return false; }
bool WindowSystem::set_foreground_window(Hwnd) { return false; }

std::uint64_t windows_generation() { return g_generation.load(); }

WindowSystem& windows() {
  if (auto* r = g_replacement.load()) return *r;
  return detail::default_window_system();
}

namespace testing {
ScopedWindowSystem::ScopedWindowSystem(WindowSystem& system) {
  // Only the address is kept, so `system` must outlive this object. It is stored before the
  // generation moves, so a thread that sees the new generation also gets the new system from
  // windows().
  g_replacement.store(&system);
  g_generation.fetch_add(1);
}
ScopedWindowSystem::~ScopedWindowSystem() {
  g_replacement.store(nullptr);
  g_generation.fetch_add(1);
}
}  // namespace testing

}  // namespace corvane::platform::wnd
