// The system's audio capture endpoints and device nodes in the shape of the
// calls the virtual microphone's device check makes: an MMDevice enumerator
// that lists the capture endpoints in given states, each entry with its
// property store's friendly name (PKEY_DeviceInterface_FriendlyName) and
// its state, and the configuration manager's question whether a device
// instance was ever present (CM_Locate_DevNodeW with
// CM_LOCATE_DEVNODE_PHANTOM). Every call that can fail on Windows can fail
// here with an HRESULT-shaped code (platform/loopback_capture.h).
//
// Back ends: a scriptable simulation for the tests, whose endpoints appear
// some time after a device arrives (platform/sim/audio_endpoints_sim.h), and
// this host's own, which has no endpoint listing of a virtual microphone and
// says so. Objects are used from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/loopback_capture.h"

namespace corvane::platform::audio {

// DEVICE_STATE_*.
inline constexpr std::uint32_t kDeviceStateActive = 0x1;
inline constexpr std::uint32_t kDeviceStateDisabled = 0x2;
inline constexpr std::uint32_t kDeviceStateNotPresent = 0x4;
inline constexpr std::uint32_t kDeviceStateUnplugged = 0x8;

// IMMDevice of a capture endpoint.
class CaptureEndpoint {
 public:
  virtual ~CaptureEndpoint() = default;
  // OpenPropertyStore and GetValue(PKEY_DeviceInterface_FriendlyName), the
  // PROPVARIANT cleared afterwards: the name as UTF-8, or none when the
  // value is not a wide string.
  virtual Result<std::optional<std::string>> friendly_name() = 0;
  // GetState: a DEVICE_STATE_* value.
  virtual Result<std::uint32_t> state() = 0;
};

// IMMDeviceCollection.
class CaptureEndpointList {
 public:
  virtual ~CaptureEndpointList() = default;
  virtual Result<std::uint32_t> count() = 0;
  virtual Result<std::unique_ptr<CaptureEndpoint>> item(std::uint32_t index) = 0;
};

// IMMDeviceEnumerator.
class EndpointEnumerator {
 public:
  virtual ~EndpointEnumerator() = default;
  // EnumAudioEndpoints(eCapture, state_mask).
  virtual Result<std::unique_ptr<CaptureEndpointList>> capture_endpoints(std::uint32_t state_mask) = 0;
};

class AudioDevices {
 public:
  virtual ~AudioDevices() = default;
  // CoCreateInstance(CLSID_MMDeviceEnumerator).
  virtual Result<std::unique_ptr<EndpointEnumerator>> create_enumerator() = 0;
  // CM_Locate_DevNodeW(instance id, CM_LOCATE_DEVNODE_PHANTOM) == CR_SUCCESS:
  // the device instance is present or was present once.
  virtual bool device_instance_known(std::string_view instance_id) = 0;
};

// This process's endpoints: the ones a test installed, else the host's own.
// Safe from any thread.
AudioDevices& audio_devices();

}  // namespace corvane::platform::audio
