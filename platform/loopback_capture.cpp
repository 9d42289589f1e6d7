#include "platform/loopback_capture.h"

#include "platform/dpapi.h"
#include "platform/graphics.h"

namespace corvane::platform::audio {

Error call_error(std::string_view call, HResult hr, std::string_view what) {
  std::string context(call);
  if (!what.empty()) {
    context += ": ";
    context += what;
  }
  return hresult_error(hr).context(std::move(context));
}

std::optional<HResult> hresult_of(const Error& error) { return gfx::hresult_of(error); }

AudioSystem& audio_system() {
  return replaceable<AudioSystem>(+[]() -> AudioSystem& {
    // Made once and kept: each capture opens its own server connection.
    static AudioSystem* own = make_pulse_audio_system().release();
    return *own;
  });
}

}  // namespace corvane::platform::audio
