// Linux has Media Foundation's start-up but no hardware encoder transforms:
// the host encodes in software, as on a Windows machine without them.
#include "platform/media_foundation.h"

namespace corvane::platform::mf {
namespace {

class NoHardwareEncoders final : public MediaFoundation {
 public:
  Result<void> startup() override { return {}; }
  Result<std::vector<std::unique_ptr<Activate>>> enum_hardware_encoders(std::uint32_t) override {
    return std::vector<std::unique_ptr<Activate>>{};
  }
};

}  // namespace

MediaFoundation& system_media_foundation() {
  static NoHardwareEncoders instance;
  return instance;
}

}  // namespace corvane::platform::mf
