// A scripted Media Foundation for tests: hardware encoders registered per
// subtype, start-up and enumeration failures on demand, and counts of the
// calls made and of the encoders still held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/media_foundation.h"

namespace corvane::platform::sim {

struct SimEncoderEntry {
  std::optional<std::u16string> friendly_name;
  std::optional<std::uint64_t> adapter_luid;
};

class SimMediaFoundation final : public mf::MediaFoundation {
 public:
  SimMediaFoundation();
  ~SimMediaFoundation() override;

  // Registers one more hardware encoder for `subtype`, listed after the earlier ones.
  void add_encoder(std::uint32_t subtype, SimEncoderEntry entry);
  // Every later startup() fails with `message` ("Media Foundation (mfplat.dll) is missing").
  void fail_startup(std::string message);
  // Every later enumeration fails with this HRESULT.
  void fail_enumeration(std::uint32_t hresult);

  Result<void> startup() override;
  Result<std::vector<std::unique_ptr<mf::Activate>>> enum_hardware_encoders(std::uint32_t subtype) override;

  // How often enum_hardware_encoders was called for `subtype`.
  int enumerations(std::uint32_t subtype) const;
  // Activation objects handed out and not yet released.
  int held() const;

  struct State;  // shared with the activation objects handed out

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::platform::sim
