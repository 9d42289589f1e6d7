// One desktop, "Default", that every thread is on; no lock screen that this
// program could bring up.
#include "platform/desktop.h"
#include "platform/virtual_display.h"

namespace corvane::platform::desk::detail {
namespace {

constexpr Desktop kTheDesktop = 1;

class LinuxDesktops final : public Desktops {
 public:
  Result<Desktop> open_input_desktop() override { return kTheDesktop; }
  Desktop thread_desktop() override { return kTheDesktop; }
  Result<std::u16string> object_name(Desktop desktop, std::size_t buffer_bytes) override {
    if (desktop != kTheDesktop) return std::unexpected(vdd::win32_error("GetUserObjectInformationW", 6));
    if ((kDefaultDesktop.size() + 1) * 2 > buffer_bytes) {
      return std::unexpected(vdd::win32_error("GetUserObjectInformationW", vdd::kErrorInsufficientBuffer));
    }
    return std::u16string(kDefaultDesktop);
  }
  Result<void> set_thread_desktop(Desktop desktop) override {
    if (desktop != kTheDesktop) return std::unexpected(vdd::win32_error("SetThreadDesktop", 6));
    return {};
  }
  Result<void> close_desktop(Desktop) override { return {}; }
  Result<void> lock_workstation() override {
    return std::unexpected(vdd::win32_error("LockWorkStation", vdd::kErrorNotSupported));
  }
};

}  // namespace

Desktops& default_desktops() {
  static LinuxDesktops desktops;
  return desktops;
}

}  // namespace corvane::platform::desk::detail
