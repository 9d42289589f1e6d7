// What the microphone needs of the process-wide device dock: plugging a
// device in (served over USB/IP and attached to the system through the
// dock's back end), the plugged device's handle, and the back-end probe.
// The dock's own Dock answers it once the host has one; until then the
// host's port refuses with BackendUnavailable, and tests plug into a USB/IP
// server whose device a test host imports (src/host/mic/test_dock.h).
#pragma once

#include <memory>
#include <string>

#include "dock/devices/microphone.h"
#include "dock/error.h"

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

// The host's port: no dock yet, so nothing can be plugged.
MicDock& host_mic_dock();

}  // namespace corvane::host::mic
