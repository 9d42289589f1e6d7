#include "platform/media_foundation.h"

#include <atomic>

namespace corvane::platform::mf {

MediaFoundation& system_media_foundation();  // platform/linux/media_foundation_linux.cpp

namespace {
std::atomic<MediaFoundation*> g_replacement{nullptr};
}  // namespace

MediaFoundation& media_foundation() {
  if (MediaFoundation* r = g_replacement.load()) return *r;
  return system_media_foundation();
}

namespace testing {
ScopedMediaFoundation::ScopedMediaFoundation(MediaFoundation& replacement) { g_replacement.store(&replacement); }
ScopedMediaFoundation::~ScopedMediaFoundation() { g_replacement.store(nullptr); }
}  // namespace testing

}  // namespace corvane::platform::mf
