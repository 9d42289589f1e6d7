// The window system in the shape of the calls that window listing and window
// capture make: the top-level windows with their owners, titles, frames and
// states (user32 and DWM), the input desktop's name, and Windows.Graphics.
// Capture (capture items made from a window, free-threaded frame pools of
// Direct3D 11 surfaces, capture sessions) with the Windows Runtime's
// per-thread initialisation and activation factories.
//
// Frame pools call their FrameArrived handlers and capture items their Closed
// handlers on the back end's own worker threads, as Windows does; everything
// else is called on the caller's thread.
//
// Every call that can fail on Windows can fail here with its HRESULT; back
// ends consult a gfx::FaultPlan under the call's Windows name
// ("CreateFreeThreaded", "TryGetNextFrame", "Recreate", "StartCapture" ...).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/graphics.h"

namespace corvane::platform::wnd {

using Hwnd = std::uint64_t;  // HWND; 0 is none
using gfx::HResult;

inline constexpr HResult kCoENotInitialized = 0x800401F0;
inline constexpr HResult kRpcEChangedMode = 0x80010106;
inline constexpr HResult kEPointer = 0x80004003;
inline constexpr HResult kRoOriginateClosed = 0x80000013;  // RO_E_CLOSED

inline constexpr std::uint32_t kWsExToolWindow = 0x80;
inline constexpr std::uint32_t kWdaNone = 0;
inline constexpr std::uint32_t kWdaMonitor = 1;
inline constexpr std::uint32_t kWdaExcludeFromCapture = 0x11;

// Windows.Graphics.SizeInt32.
struct SizeInt32 {
  std::int32_t width = 0, height = 0;
  bool operator==(const SizeInt32&) const = default;
};

// Windows.Graphics.DirectX.Direct3D11.IDirect3DDevice wrapping a D3D11 device.
struct WinrtDevice {
  std::shared_ptr<gfx::Device> device;
};

// IDirect3DSurface with its IDirect3DDxgiInterfaceAccess.
class Surface {
 public:
  virtual ~Surface() = default;
  // QueryInterface for IDirect3DDxgiInterfaceAccess.
  virtual Result<void> query_dxgi_interface_access() = 0;
  // IDirect3DDxgiInterfaceAccess::GetInterface(ID3D11Texture2D); an injected
  // success may give a null texture.
  virtual Result<std::shared_ptr<gfx::Texture2D>> get_texture() = 0;
};

// Direct3D11CaptureFrame.
class CaptureFrame {
 public:
  virtual ~CaptureFrame() = default;
  virtual SizeInt32 content_size() = 0;
  // Surface; an injected success may give a null surface.
  virtual Result<std::shared_ptr<Surface>> surface() = 0;
  // IClosable::Close: the frame's buffer goes back to its pool.
  virtual void close() = 0;
};

// GraphicsCaptureItem.
class CaptureItem {
 public:
  virtual ~CaptureItem() = default;
  virtual SizeInt32 size() = 0;
  // add_Closed / remove_Closed. The handler runs on a platform thread.
  virtual Result<std::uint64_t> add_closed(std::function<void()> handler) = 0;
  virtual Result<void> remove_closed(std::uint64_t token) = 0;
};

// GraphicsCaptureSession with the IGraphicsCaptureSession2 query.
class CaptureSession {
 public:
  virtual ~CaptureSession() = default;
  virtual bool has_session2() = 0;
  virtual Result<void> set_is_cursor_capture_enabled(bool on) = 0;
  virtual Result<void> start_capture() = 0;
  virtual Result<void> close() = 0;
};

// Direct3D11CaptureFramePool.
class CaptureFramePool {
 public:
  virtual ~CaptureFramePool() = default;
  // add_FrameArrived / remove_FrameArrived. The handler runs on a platform
  // worker thread; it is dropped when removed or when the pool closes.
  virtual Result<std::uint64_t> add_frame_arrived(std::function<void()> handler) = 0;
  virtual Result<void> remove_frame_arrived(std::uint64_t token) = 0;
  // TryGetNextFrame: null when no frame is waiting.
  virtual Result<std::shared_ptr<CaptureFrame>> try_get_next_frame() = 0;
  virtual Result<void> recreate(const WinrtDevice& device, gfx::Format format, std::int32_t buffers,
                                SizeInt32 size) = 0;
  virtual Result<std::shared_ptr<CaptureSession>> create_capture_session(CaptureItem& item) = 0;
  virtual Result<void> close() = 0;
};

// The activation factories the code asks for. `agile()` is the factory's
// answer to IAgileObject.
class FramePoolStatics {
 public:
  virtual ~FramePoolStatics() = default;
  virtual bool agile() = 0;
  // IDirect3D11CaptureFramePoolStatics2::CreateFreeThreaded.
  virtual Result<std::shared_ptr<CaptureFramePool>> create_free_threaded(const WinrtDevice& device,
                                                                         gfx::Format format, std::int32_t buffers,
                                                                         SizeInt32 size) = 0;
};
class CaptureSessionStatics {
 public:
  virtual ~CaptureSessionStatics() = default;
  virtual bool agile() = 0;
  virtual Result<bool> is_supported() = 0;
};
class CaptureItemInterop {
 public:
  virtual ~CaptureItemInterop() = default;
  // IGraphicsCaptureItemInterop::CreateForWindow.
  virtual Result<std::shared_ptr<CaptureItem>> create_for_window(Hwnd window) = 0;
};

// DWM extended frame bounds and window rectangles: left, top, right, bottom.
using gfx::Rect;

// POINT.
struct Point {
  std::int32_t x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // ---- the Windows Runtime, per calling thread ----
  // RoInitialize(RO_INIT_MULTITHREADED); counted per thread.
  virtual Result<void> ro_initialize() = 0;
  virtual void ro_uninitialize() = 0;
  // CoIncrementMTAUsage: the process keeps a multi-threaded apartment.
  virtual Result<void> co_increment_mta_usage() = 0;
  // RoGetActivationFactory for the three runtime classes; CO_E_NOTINITIALIZED
  // when the calling thread has no apartment.
  virtual Result<std::shared_ptr<CaptureItemInterop>> capture_item_interop() = 0;
  virtual Result<std::shared_ptr<FramePoolStatics>> frame_pool_statics() = 0;
  virtual Result<std::shared_ptr<CaptureSessionStatics>> capture_session_statics() = 0;
  // CreateDirect3D11DeviceFromDXGIDevice.
  virtual Result<WinrtDevice> create_direct3d11_device(const std::shared_ptr<gfx::Device>& device) = 0;

  // ---- desktops ----
  // OpenInputDesktop + GetUserObjectInformationW(UOI_NAME); none on failure.
  virtual std::optional<std::u16string> input_desktop_name() = 0;
  // GetThreadDesktop(GetCurrentThreadId()) + its name; none on failure.
  virtual std::optional<std::u16string> thread_desktop_name() = 0;

  // ---- windows ----
  // EnumWindows: top-level windows in the system's order. `visit` returns
  // false to stop the enumeration (which then reports no failure).
  virtual Result<void> enum_windows(const std::function<bool(Hwnd)>& visit) = 0;
  // GetWindowThreadProcessId: (process id, thread id); thread id 0 when the
  // window does not exist.
  virtual std::pair<std::uint32_t, std::uint32_t> window_thread_process_id(Hwnd window) = 0;
  virtual std::uint32_t current_process_id() = 0;
  virtual bool is_window_visible(Hwnd window) = 0;
  virtual Hwnd shell_window() = 0;
  // GetWindowLongPtrW(GWL_EXSTYLE).
  virtual std::uint32_t window_ex_style(Hwnd window) = 0;
  // DwmGetWindowAttribute(DWMWA_CLOAKED).
  virtual Result<std::uint32_t> dwm_cloaked(Hwnd window) = 0;
  // GetWindowDisplayAffinity.
  virtual Result<std::uint32_t> window_display_affinity(Hwnd window) = 0;
  // GetWindowTextW into `buffer` (NUL-terminated, truncated to fit); returns
  // the units copied before the NUL.
  virtual int get_window_text(Hwnd window, std::span<char16_t> buffer) = 0;
  // DwmGetWindowAttribute(DWMWA_EXTENDED_FRAME_BOUNDS) and GetWindowRect, in
  // physical pixels for a per-monitor aware thread.
  virtual Result<Rect> dwm_extended_frame_bounds(Hwnd window) = 0;
  virtual Result<Rect> get_window_rect(Hwnd window) = 0;
  virtual bool is_iconic(Hwnd window) = 0;
  virtual Hwnd foreground_window() = 0;
  virtual bool is_window_enabled(Hwnd window) = 0;
  // SetThreadDpiAwarenessContext: returns the previous context (an opaque
  // value to hand back).
  virtual std::intptr_t set_thread_dpi_awareness_per_monitor_v2() = 0;
  virtual void restore_thread_dpi_awareness(std::intptr_t previous) = 0;

  // ---- the pointer and the foreground, for input into one window ----
  // (Back ends without them fail every call; none is pure so that a test's
  // own window system needs only what it uses.)
  // SetCursorPos and GetCursorPos, in physical pixels of the virtual desktop.
  virtual Result<void> set_cursor_pos(std::int32_t x, std::int32_t y);
  virtual Result<Point> get_cursor_pos();
  // WindowFromPoint then GetAncestor(GA_ROOT): the top-level window under
  // the point; 0 for none.
  virtual Hwnd root_window_from_point(std::int32_t x, std::int32_t y);
  // ShowWindowAsync(SW_RESTORE) and SetForegroundWindow: false when refused.
  virtual bool show_window_async_restore(Hwnd window);
  virtual bool set_foreground_window(Hwnd window);
};

// The window system of this process: the one a test installed, else the X
// server named by $DISPLAY, else a desktop with no windows where capture is
// not supported.
WindowSystem& windows();
// Changes whenever windows() starts answering with another system, so that
// process-wide caches of its objects know when to let them go.
std::uint64_t windows_generation();

namespace testing {

// Makes windows() return `system` while it lives. Not nestable.
class ScopedWindowSystem {
 public:
  explicit ScopedWindowSystem(WindowSystem& system);
  ~ScopedWindowSystem();
  ScopedWindowSystem(const ScopedWindowSystem&) = delete;
  ScopedWindowSystem& operator=(const ScopedWindowSystem&) = delete;
};

}  // namespace testing
}  // namespace corvane::platform::wnd
