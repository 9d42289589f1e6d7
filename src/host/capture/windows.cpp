#include "src/host/capture/windows.h"

#include <algorithm>
#include <array>

#include "base/encoding.h"

namespace corvane::host::capture {

namespace wnd = platform::wnd;

namespace {

bool is_white_space(char16_t c) {
  return c == u' ' || (c >= u'\t' && c <= u'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool on_default_input_desktop() {
  auto& system = wnd::windows();
  const auto input = system.input_desktop_name();
  if (!input || !equal_ignoring_ascii_case(*input, u"Default")) return false;
  const auto own = system.thread_desktop_name();
  return own && equal_ignoring_ascii_case(*own, *input);
}

bool window_target_is_valid(const WindowIdentity& target) {
  if (target.process_id == 0) return false;
  auto& system = wnd::windows();
  const auto [pid, tid] = system.window_thread_process_id(target.window);
  if (tid == 0 || pid != target.process_id || tid != target.thread_id) return false;
  if (!system.is_window_visible(target.window)) return false;
  if (target.window == system.shell_window()) return false;
  if ((system.window_ex_style(target.window) & wnd::kWsExToolWindow) != 0) return false;
  const auto cloaked = system.dwm_cloaked(target.window);
  if (!cloaked || *cloaked != 0) return false;
  const auto affinity = system.window_display_affinity(target.window);
  return !affinity || *affinity == wnd::kWdaNone;
}

std::optional<wnd::Rect> window_frame_rect(wnd::Hwnd window) {
  auto& system = wnd::windows();
  auto rect = system.dwm_extended_frame_bounds(window);
  if (!rect) rect = system.get_window_rect(window);
  if (!rect || rect->left >= rect->right || rect->top >= rect->bottom) return std::nullopt;
  return *rect;
}

std::optional<proto::AppWindow> describe_window(const WindowIdentity& target, std::uint32_t id) {
  if (!window_target_is_valid(target)) return std::nullopt;
  std::array<char16_t, kMaxTitleUnits + 1> buffer{};
  const int n = wnd::windows().get_window_text(target.window, buffer);
  std::u16string_view title(buffer.data(), static_cast<std::size_t>(std::clamp(n, 0, int{kMaxTitleUnits})));
  while (!title.empty() && is_white_space(title.front())) title.remove_prefix(1);
  while (!title.empty() && is_white_space(title.back())) title.remove_suffix(1);
  if (title.empty()) return std::nullopt;
  const auto frame = window_frame_rect(target.window);
  if (!frame) return std::nullopt;
  proto::AppWindow info;
  info.title = utf16_to_utf8(title);
  info.id = id;
  info.width = static_cast<std::uint32_t>(static_cast<std::int64_t>(frame->right) - frame->left);
  info.height = static_cast<std::uint32_t>(static_cast<std::int64_t>(frame->bottom) - frame->top);
  return info;
}

std::vector<ListedWindow> list_app_windows() {
  DpiAwareScope dpi;
  std::vector<ListedWindow> out;
  if (!on_default_input_desktop()) return out;
  auto& system = wnd::windows();
  const std::uint32_t own = system.current_process_id();
  // A failed enumeration keeps what it found.
  (void)system.enum_windows([&](wnd::Hwnd window) {
    const auto [pid, tid] = system.window_thread_process_id(window);
    if (pid == own) return true;
    const WindowIdentity target{window, pid, tid};
    if (auto info = describe_window(target, 0)) out.push_back(ListedWindow{target, std::move(*info)});
    return out.size() < kMaxListedWindows;
  });
  return out;
}

bool window_info_differs(const proto::AppWindow& a, const proto::AppWindow& b) {
  return a.id != b.id || a.width != b.width || a.height != b.height || a.title != b.title;
}

}  // namespace corvane::host::capture
