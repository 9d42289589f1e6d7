// A simulated window system for tests of window listing and window capture:
// top-level windows with owners, titles, frames and states, the input
// desktop, and Windows.Graphics.Capture over them.
//
// Frames come from a real worker thread, as on Windows: present() queues a
// picture of the window (the display world's pattern, frame n of that
// window, in the window's current size) into every started capture session
// of the window, at most as many as the pool has buffers (further pictures
// are dropped until a frame is taken), and then calls the pool's
// FrameArrived handlers on the worker. Destroying a window calls its items'
// Closed handlers there too.
//
// The Windows Runtime is per thread: activation factories answer
// CO_E_NOTINITIALIZED on a thread that did not call ro_initialize() unless
// the process took an MTA usage reference.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/graphics.h"
#include "platform/window_system.h"

namespace corvane::platform::sim {

struct SimWindowConfig {
  std::uint32_t process_id = 4000;
  std::uint32_t thread_id = 4001;
  std::u16string title = u"Window";
  wnd::Rect frame{100, 100, 740, 580};  // DWM extended frame bounds
  // The window rectangle (with the invisible resize borders); none: the frame
  // grown by 7 pixels left, right and below.
  std::optional<wnd::Rect> window_rect;
  bool visible = true;
  bool iconic = false;
  bool enabled = true;
  std::uint32_t ex_style = 0;
  std::uint32_t cloaked = 0;
  std::uint32_t affinity = wnd::kWdaNone;
};

class SimWindowWorld final : public wnd::WindowSystem {
 public:
  SimWindowWorld();
  ~SimWindowWorld() override;
  SimWindowWorld(const SimWindowWorld&) = delete;
  SimWindowWorld& operator=(const SimWindowWorld&) = delete;

  // Adds a top-level window at the end of the z-order (EnumWindows order).
  wnd::Hwnd create_window(SimWindowConfig config);
  // Destroys it: its capture items are closed (Closed handlers on the worker).
  void destroy_window(wnd::Hwnd window);
  void set_title(wnd::Hwnd window, std::u16string title);
  // Moves or resizes the window (frame bounds; the window rectangle follows).
  void set_frame(wnd::Hwnd window, wnd::Rect frame);
  void set_iconic(wnd::Hwnd window, bool iconic);
  void set_enabled(wnd::Hwnd window, bool enabled);
  void set_visible(wnd::Hwnd window, bool visible);
  void set_cloaked(wnd::Hwnd window, std::uint32_t cloaked);
  void set_affinity(wnd::Hwnd window, std::uint32_t affinity);
  void set_foreground(wnd::Hwnd window);
  void set_shell_window(wnd::Hwnd window);
  void set_input_desktop(std::optional<std::u16string> name);
  void set_thread_desktop(std::optional<std::u16string> name);
  void set_process_id(std::uint32_t pid);
  // Whether GraphicsCaptureSession::IsSupported answers true.
  void set_capture_supported(bool on);
  void set_session2(bool on);
  void set_factories_agile(bool on);

  // Queues `count` new pictures of the window on the worker (see above).
  void present(wnd::Hwnd window, int count = 1);
  // Waits until the worker has run everything queued so far.
  void flush();

  // Pictures rendered for the window so far (the last frame number).
  std::uint32_t frames_rendered(wnd::Hwnd window) const;
  // Capture sessions started and not closed, on any window.
  int started_sessions() const;
  // Frame pools not closed.
  int open_pools() const;
  // Threads that initialised the Windows Runtime and did not uninitialise it.
  int initialised_threads() const;
  // DPI awareness changes not yet restored.
  int dpi_changes_outstanding() const;

  gfx::FaultPlan& faults() { return *faults_; }
  const std::shared_ptr<gfx::FaultPlan>& fault_plan() const { return faults_; }

  // WindowSystem
  Result<void> ro_initialize() override;
  void ro_uninitialize() override;
  Result<void> co_increment_mta_usage() override;
  Result<std::shared_ptr<wnd::CaptureItemInterop>> capture_item_interop() override;
  Result<std::shared_ptr<wnd::FramePoolStatics>> frame_pool_statics() override;
  Result<std::shared_ptr<wnd::CaptureSessionStatics>> capture_session_statics() override;
  Result<wnd::WinrtDevice> create_direct3d11_device(const std::shared_ptr<gfx::Device>& device) override;
  std::optional<std::u16string> input_desktop_name() override;
  std::optional<std::u16string> thread_desktop_name() override;
  Result<void> enum_windows(const std::function<bool(wnd::Hwnd)>& visit) override;
  std::pair<std::uint32_t, std::uint32_t> window_thread_process_id(wnd::Hwnd window) override;
  std::uint32_t current_process_id() override;
  bool is_window_visible(wnd::Hwnd window) override;
  wnd::Hwnd shell_window() override;
  std::uint32_t window_ex_style(wnd::Hwnd window) override;
  Result<std::uint32_t> dwm_cloaked(wnd::Hwnd window) override;
  Result<std::uint32_t> window_display_affinity(wnd::Hwnd window) override;
  int get_window_text(wnd::Hwnd window, std::span<char16_t> buffer) override;
  Result<wnd::Rect> dwm_extended_frame_bounds(wnd::Hwnd window) override;
  Result<wnd::Rect> get_window_rect(wnd::Hwnd window) override;
  bool is_iconic(wnd::Hwnd window) override;
  wnd::Hwnd foreground_window() override;
  bool is_window_enabled(wnd::Hwnd window) override;
  std::intptr_t set_thread_dpi_awareness_per_monitor_v2() override;
  void restore_thread_dpi_awareness(std::intptr_t previous) override;
  // The pointer lands where it is set ("SetCursorPos" and "GetCursorPos" can
  // be made to fail); the window under a point is the first visible,
  // unminimised one in z-order whose frame holds it; restoring un-minimises
  // at once; SetForegroundWindow succeeds for a visible window.
  Result<void> set_cursor_pos(std::int32_t x, std::int32_t y) override;
  Result<wnd::Point> get_cursor_pos() override;
  wnd::Hwnd root_window_from_point(std::int32_t x, std::int32_t y) override;
  bool show_window_async_restore(wnd::Hwnd window) override;
  bool set_foreground_window(wnd::Hwnd window) override;

  // Where the pointer is.
  wnd::Point cursor() const;
  // Moves the pointer by itself after the next SetCursorPos (a user's hand
  // on the mouse), so that reading it back finds it elsewhere.
  void nudge_cursor_after_next_set(wnd::Point to);
  // Moves the window after the next GetCursorPos (it moved meanwhile).
  void move_window_after_next_cursor_read(wnd::Hwnd window, wnd::Rect frame);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<gfx::FaultPlan> faults_;
};

}  // namespace corvane::platform::sim
