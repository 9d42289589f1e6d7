#include "src/host/input/usb.h"

#include <unistd.h>

#include <algorithm>

#include "base/log.h"
#include "base/thread.h"
#include "platform/session.h"
#include "src/host/virtual_display/manager.h"

namespace corvane::host::input {

namespace {

auto usb_log() { return log::get("corvane_lib::host::input::windows::usb"); }

constexpr auto kConnectedCheck = std::chrono::seconds(1);
constexpr auto kReleaseFlush = std::chrono::milliseconds(50);

}  // namespace

UsbInputEnv default_usb_input_env() {
  UsbInputEnv env;
  env.process_session = []() -> std::optional<std::uint32_t> {
    auto s = platform::session_provider().process_session(static_cast<int>(::getpid()));
    if (!s) return std::nullopt;
    return *s;
  };
  env.console_session = [] { return platform::session_provider().active_console_session(); };
  env.local_input_blocked = [] { return virtual_display::local_input_blocked(); };
  return env;
}

UsbInjectionDevice::UsbInjectionDevice(UsbInputEnv env)
    : env_(std::move(env)), device_(std::make_shared<dock::devices::KeyboardMouseDevice>()) {
  // Asked once: the session of this process does not change.
  if (env_.process_session) process_session_ = env_.process_session();
  try {
    thread_ = std::jthread([this](std::stop_token stop) {
      name_this_thread("corvane-usb-input");
      run_usb_input_thread(stop);
    });
  } catch (const std::system_error& e) {
    usb_log()->warn("can't start the USB input thread, using SendInput: {}", e.what());
  }
}

UsbInjectionDevice::~UsbInjectionDevice() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void UsbInjectionDevice::run_usb_input_thread(std::stop_token stop) {
  Clock& clock = *env_.clock;
  bool reported = false;
  while (!stop.stop_requested()) {
    auto dock = env_.open_dock();
    dock::DockResult<dock::Plugged> plugged = dock ? (*dock)->plug(device_) : std::unexpected(dock.error());
    if (plugged) {
      usb_log()->info("plugged the USB keyboard and mouse plugged={}", plugged->debug());
      while (plugged->connected()) {
        if (!clock.wait_for(kConnectedCheck, stop)) {
          device_->release_all();
          device_->flush(kReleaseFlush);
          plugged->unplug();
          return;
        }
      }
      usb_log()->warn("the USB keyboard and mouse disconnected, using SendInput");
      plugged->unplug();
      reported = false;
    } else if (!reported) {
      usb_log()->info("USB keyboard and mouse unavailable, using SendInput: {}", plugged.error().display());
      reported = true;
    }
    if (!clock.wait_for(kUsbRetry, stop)) return;
  }
}

bool UsbInjectionDevice::usb_allowed(bool on_input_desktop) {
  if (!on_input_desktop) return false;
  if (env_.local_input_blocked && env_.local_input_blocked()) return false;
  return process_session_ && env_.console_session && *process_session_ == env_.console_session();
}

bool UsbInjectionDevice::absolute(std::int32_t nx, std::int32_t ny) {
  return device_->absolute(static_cast<std::uint16_t>(std::clamp(nx, 0, 65535)),
                           static_cast<std::uint16_t>(std::clamp(ny, 0, 65535)));
}
bool UsbInjectionDevice::relative(std::int32_t dx, std::int32_t dy) { return device_->relative(dx, dy); }
bool UsbInjectionDevice::wheel(std::int16_t dy, std::int16_t dx) { return device_->wheel(dy, dx); }
bool UsbInjectionDevice::key(std::uint32_t code, bool down) { return device_->key(code, down); }
bool UsbInjectionDevice::button(int n, bool down) { return device_->button(n, down); }
void UsbInjectionDevice::release_all() { device_->release_all(); }
void UsbInjectionDevice::flush(std::chrono::milliseconds limit) { device_->flush(limit); }

std::unique_ptr<InjectionDevice> make_usb_injection_device() { return std::make_unique<UsbInjectionDevice>(); }

}  // namespace corvane::host::input
