// What the microphone needs of the process-wide device dock: plugging a
// device in (served over USB/IP and attached to the system through the
// dock's back end), the plugged device's handle, and the back-end probe.
// The host's port is the process-wide dock (DeviceDockPort); tests plug into
// a USB/IP server whose device a test host imports (src/host/mic/test_dock.h)
// or into a dock of their own with the loopback importer as its back end.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "dock/devices/microphone.h"
#include "dock/dock.h"
#include "dock/error.h"
#include "dock/probe.h"

namespace corvane::host::mic {

// A plugged device. Used under the microphone's plug slot.
class MicPlugged {
 public:
  virtual ~MicPlugged() = default;
  // Whether the device's USB/IP connection is still attached.
  virtual bool connected() const = 0;
  // Detaches it and takes it off the dock; waits up to 2 s for the
  // connection to close.
  virtual void unplug() = 0;
  // The plug record as the log shows it.
  virtual std::string describe() const = 0;
};

// Blocking calls, made from the microphone's threads and the blocking pool.
class MicDock {
 public:
  virtual ~MicDock() = default;
  // open_device_dock, then Dock::plug.
  virtual dock::DockResult<std::unique_ptr<MicPlugged>> plug(std::shared_ptr<dock::devices::MicrophoneDevice> device) = 0;
  // probe_dock_backend: whether plugging can work now.
  virtual dock::DockResult<void> probe() = 0;
};

// The dock's own calls behind the microphone's port. The probe's failure
// becomes a DockError of the probe's kind with its detail as the message.
class DeviceDockPort final : public MicDock {
 public:
  struct Calls {
    std::function<dock::DockResult<std::shared_ptr<dock::Dock>>()> open_dock = dock::open_device_dock;
    std::function<dock::BackendProbe()> probe = dock::probe_dock_backend;
  };
  DeviceDockPort() = default;
  explicit DeviceDockPort(Calls calls) : calls_(std::move(calls)) {}

  dock::DockResult<std::unique_ptr<MicPlugged>> plug(std::shared_ptr<dock::devices::MicrophoneDevice> device) override;
  dock::DockResult<void> probe() override;

 private:
  Calls calls_;
};

// The host's port: the process-wide dock.
MicDock& host_mic_dock();

}  // namespace corvane::host::mic
