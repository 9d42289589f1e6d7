/*
 * Connects the microphone to the process-wide dock: a plug opens the dock, plugs the device in and
 * wraps the dock's handle as a MicPlugged, while errors of either step go back to the caller as
 * they came.
 */
#include "src/host/mic/dock_port.h"

#include "dock/backend/loopback_mic.h"

namespace corvane::host::mic {

namespace {

// The dock's plug handle under the microphone's plug slot.
class DockPlugged final : public MicPlugged {
 public:
  explicit DockPlugged(dock::Plugged plugged) : plugged_(std::move(plugged)) {}
  bool connected() const override { return plugged_.connected(); }
  void unplug() override { plugged_.unplug(); }
  std::string describe() const override { return plugged_.debug(); }

 private:
  dock::Plugged plugged_;
};

}  // namespace

dock::DockResult<std::unique_ptr<MicPlugged>> DeviceDockPort::plug(std::shared_ptr<dock::devices::MicrophoneDevice> device) {
  auto opened = calls_.open_dock();
  if (!opened) return std::unexpected(opened.error());
  auto plugged = (*opened)->plug(std::move(device));
  if (!plugged) return std::unexpected(plugged.error());
  // The wrapper takes over the dock's handle, so the caller's unique_ptr is the one owner of the
  // plug.
  return std::make_unique<DockPlugged>(std::move(*plugged));
}

dock::DockResult<void> DeviceDockPort::probe() {
  auto probed = calls_.probe();
  if (probed.available) return {};
  // The kind must survive: the microphone control reports BackendUnavailable as NoDriver and other
  // kinds as Failed.
  return dock::dock_fail(probed.kind, std::move(probed.detail));
}

MicDock& host_mic_dock() {
  static DeviceDockPort port = [] {
    DeviceDockPort::Calls calls;
    // The loopback microphone system imports the microphone where no driver can.
    if (auto* loopback = dock::backend::LoopbackMicSystem::from_environment())
      calls.probe = [loopback] { return loopback->probe(); };
    return DeviceDockPort(std::move(calls));
  }();
  return port;
}

}  // namespace corvane::host::mic
