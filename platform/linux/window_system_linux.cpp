// The process's window system on Linux: the X server named by $DISPLAY, else
// a desktop without application windows on which window capture is not
// supported, so a host lists no windows and says so to its controllers.
#include <unistd.h>

#include <cstdlib>

#include "platform/linux/x11_windows.h"
#include "platform/window_system.h"

namespace corvane::platform::wnd::detail {
namespace {

Error unsupported(std::string_view call) { return gfx::call_error(call, 0x80004001); }  // E_NOTIMPL

class NoWindows final : public WindowSystem {
 public:
  Result<void> ro_initialize() override { return {}; }
  void ro_uninitialize() override {}
  Result<void> co_increment_mta_usage() override { return {}; }
  Result<std::shared_ptr<CaptureItemInterop>> capture_item_interop() override {
    return std::unexpected(unsupported("RoGetActivationFactory(GraphicsCaptureItem)"));
  }
  Result<std::shared_ptr<FramePoolStatics>> frame_pool_statics() override {
    return std::unexpected(unsupported("RoGetActivationFactory(Direct3D11CaptureFramePool)"));
  }
  Result<std::shared_ptr<CaptureSessionStatics>> capture_session_statics() override {
    return std::unexpected(unsupported("RoGetActivationFactory(GraphicsCaptureSession)"));
  }
  Result<WinrtDevice> create_direct3d11_device(const std::shared_ptr<gfx::Device>&) override {
    return std::unexpected(unsupported("CreateDirect3D11DeviceFromDXGIDevice"));
  }
  std::optional<std::u16string> input_desktop_name() override { return u"Default"; }
  std::optional<std::u16string> thread_desktop_name() override { return u"Default"; }
  Result<void> enum_windows(const std::function<bool(Hwnd)>&) override { return {}; }
  std::pair<std::uint32_t, std::uint32_t> window_thread_process_id(Hwnd) override { return {0, 0}; }
  std::uint32_t current_process_id() override { return static_cast<std::uint32_t>(::getpid()); }
  bool is_window_visible(Hwnd) override { return false; }
  Hwnd shell_window() override { return 0; }
  std::uint32_t window_ex_style(Hwnd) override { return 0; }
  Result<std::uint32_t> dwm_cloaked(Hwnd) override { return std::unexpected(unsupported("DwmGetWindowAttribute")); }
  Result<std::uint32_t> window_display_affinity(Hwnd) override {
    return std::unexpected(unsupported("GetWindowDisplayAffinity"));
  }
  int get_window_text(Hwnd, std::span<char16_t> buffer) override {
    if (!buffer.empty()) buffer[0] = 0;
    return 0;
  }
  Result<Rect> dwm_extended_frame_bounds(Hwnd) override {
    return std::unexpected(unsupported("DwmGetWindowAttribute"));
  }
  Result<Rect> get_window_rect(Hwnd) override { return std::unexpected(unsupported("GetWindowRect")); }
  bool is_iconic(Hwnd) override { return false; }
  Hwnd foreground_window() override { return 0; }
  bool is_window_enabled(Hwnd) override { return false; }
  std::intptr_t set_thread_dpi_awareness_per_monitor_v2() override { return 0; }
  void restore_thread_dpi_awareness(std::intptr_t) override {}
};

}  // namespace

WindowSystem& default_window_system() {
  static std::unique_ptr<WindowSystem> system = []() -> std::unique_ptr<WindowSystem> {
    if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
      if (auto x = make_x11_window_system(display)) return std::move(*x);
    }
    return std::make_unique<NoWindows>();
  }();
  return *system;
}

}  // namespace corvane::platform::wnd::detail
