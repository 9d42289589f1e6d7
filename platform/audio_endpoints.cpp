#include "platform/audio_endpoints.h"

#include "platform/replaceable.h"

namespace corvane::platform::audio {

namespace {

inline constexpr HResult kENotImpl = 0x80004001;

// A host whose sound system lists no endpoint for a virtual USB
// microphone: the enumerator can't be made, and no device instance was
// ever seen.
class NoAudioDevices final : public AudioDevices {
 public:
  Result<std::unique_ptr<EndpointEnumerator>> create_enumerator() override {
    return std::unexpected(call_error("CoCreateInstance", kENotImpl, "this host lists no capture endpoints"));
  }
  bool device_instance_known(std::string_view) override { return false; }
};

}  // namespace

AudioDevices& audio_devices() {
  return replaceable<AudioDevices>(+[]() -> AudioDevices& {
    static NoAudioDevices own;
    return own;
  });
}

}  // namespace corvane::platform::audio
