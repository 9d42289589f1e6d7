// The virtual USB keyboard and mouse as the injection's device path: every
// desktop input thread of the process shares it through SharedInjection.
// The thread "corvane-usb-input" keeps the device plugged into the device
// dock while the shared state lives, retrying every 15 s after a failure or
// a disconnection; whenever the device can't take an event the injector
// falls back to SendInput. Log target corvane_lib::host::input::windows::usb.
#pragma once

#include <memory>
#include <stop_token>
#include <thread>

#include "base/clock.h"
#include "dock/devices/hid.h"
#include "dock/dock.h"
#include "src/host/input/windows.h"

namespace corvane::host::input {

inline constexpr auto kUsbRetry = std::chrono::seconds(15);

// What the path asks of the world, replaceable by tests.
struct UsbInputEnv {
  std::function<dock::DockResult<std::shared_ptr<dock::Dock>>()> open_dock = dock::open_device_dock;
  // This process's session and the console's, as the Windows session ids
  // (none: unknown).
  std::function<std::optional<std::uint32_t>()> process_session;
  std::function<std::uint32_t()> console_session;
  std::function<bool()> local_input_blocked;
  Clock* clock = &Clock::system();
};
UsbInputEnv default_usb_input_env();

class UsbInjectionDevice final : public InjectionDevice {
 public:
  // Starts the USB thread; when it can't start, the device is never plugged
  // and every event takes the SendInput path (logged).
  explicit UsbInjectionDevice(UsbInputEnv env = default_usb_input_env());
  // Stops the thread, which releases and unplugs the device.
  ~UsbInjectionDevice() override;

  bool usb_allowed(bool on_input_desktop) override;
  bool absolute(std::int32_t nx, std::int32_t ny) override;
  bool relative(std::int32_t dx, std::int32_t dy) override;
  bool wheel(std::int16_t dy, std::int16_t dx) override;
  bool key(std::uint32_t code, bool down) override;
  bool button(int n, bool down) override;
  void release_all() override;
  void flush(std::chrono::milliseconds limit) override;

  const std::shared_ptr<dock::devices::KeyboardMouseDevice>& device() const { return device_; }

 private:
  void run_usb_input_thread(std::stop_token stop);

  UsbInputEnv env_;
  std::optional<std::uint32_t> process_session_;
  std::shared_ptr<dock::devices::KeyboardMouseDevice> device_;
  std::jthread thread_;
};

// The factory SharedInjection builds its device path with.
std::unique_ptr<InjectionDevice> make_usb_injection_device();

}  // namespace corvane::host::input
