// The application windows a controller may pick, and the checks that tell
// whether a window can still be shown: the window listing, one window's
// description, and the input-desktop and target checks that window capture
// and the session's application logic share. Blocking calls on the window
// system (platform/window_system.h); they hold no locks and change the
// calling thread's DPI awareness only for their own duration.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/window_system.h"
#include "proto/host_msg.h"

namespace corvane::host::capture {

// Per-monitor DPI awareness (version 2) for the calling thread while it
// lives; the previous awareness comes back when it goes.
class DpiAwareScope {
 public:
  DpiAwareScope()
      : system_(platform::wnd::windows()), previous_(system_.set_thread_dpi_awareness_per_monitor_v2()) {}
  ~DpiAwareScope() { system_.restore_thread_dpi_awareness(previous_); }
  DpiAwareScope(const DpiAwareScope&) = delete;
  DpiAwareScope& operator=(const DpiAwareScope&) = delete;

 private:
  platform::wnd::WindowSystem& system_;
  std::intptr_t previous_;
};

// A window and its owner, together the identity a capture follows.
struct WindowIdentity {
  platform::wnd::Hwnd window = 0;
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
};

struct ListedWindow {
  WindowIdentity target;
  proto::AppWindow info;
};

// The list stops at this many windows.
inline constexpr std::size_t kMaxListedWindows = 96;
// Titles are cut to this many UTF-16 units.
inline constexpr std::size_t kMaxTitleUnits = 160;

// True when the input desktop is "Default" (ASCII case-insensitive) and the
// calling thread's desktop has the same name; false on any failure (the lock
// screen, the sign-in screen or an elevation prompt is showing).
bool on_default_input_desktop();

// True only when the window still belongs to that process and thread, is
// visible, is not the shell window nor a tool window, is not cloaked (the
// attribute must be readable) and has no display affinity against capture
// (an unreadable affinity counts as none). A process id of 0 is never valid.
bool window_target_is_valid(const WindowIdentity& target);

// The DWM extended frame bounds, else the window rectangle; none when both
// fail or the rectangle is empty.
std::optional<platform::wnd::Rect> window_frame_rect(platform::wnd::Hwnd window);

// The top-level windows of other processes that window capture can show, in
// the system's order, at most kMaxListedWindows, with id 0. Empty when
// another desktop is the input desktop. Never fails.
std::vector<ListedWindow> list_app_windows();

// The window's title (trimmed, at most kMaxTitleUnits UTF-16 units, never
// empty), `id` and frame size; none when the window can't be shown.
std::optional<proto::AppWindow> describe_window(const WindowIdentity& target, std::uint32_t id);

// True when the records differ in id, size or title.
bool window_info_differs(const proto::AppWindow& a, const proto::AppWindow& b);

}  // namespace corvane::host::capture
