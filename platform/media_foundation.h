// Media Foundation as the encoders use it: the library's one-time start-up
// and the enumeration of hardware video encoder transforms for an output
// subtype (MFTEnumEx with MFT_CATEGORY_VIDEO_ENCODER,
// MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER, no input type, output
// type {MFMediaType_Video, subtype}).
//
// On Linux there are no hardware encoder transforms: the enumeration finds
// none, so every stream is encoded in software. Tests install a scripted
// Media Foundation (platform/sim/media_foundation_sim.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::platform::mf {

constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}

// Video subtypes by their FourCC (MFVideoFormat_H264, _HEVC, _AV1, _NV12).
inline constexpr std::uint32_t kSubtypeH264 = fourcc('H', '2', '6', '4');
inline constexpr std::uint32_t kSubtypeHevc = fourcc('H', 'E', 'V', 'C');
inline constexpr std::uint32_t kSubtypeAv1 = fourcc('A', 'V', '0', '1');
inline constexpr std::uint32_t kSubtypeNv12 = fourcc('N', 'V', '1', '2');

// One enumerated encoder (IMFActivate). Releasing it releases the object.
class Activate {
 public:
  virtual ~Activate() = default;
  // MFT_FRIENDLY_NAME_Attribute as UTF-16, or none when missing.
  virtual std::optional<std::u16string> friendly_name() const = 0;
  // MFT_ENUM_ADAPTER_LUID, or none when missing.
  virtual std::optional<std::uint64_t> adapter_luid() const = 0;
};

class MediaFoundation {
 public:
  virtual ~MediaFoundation() = default;

  // Loads mfplat.dll (fails "Media Foundation (mfplat.dll) is missing"),
  // joins the multithreaded apartment and runs MFStartup(MF_VERSION,
  // MFSTARTUP_LITE) (fails "MFStartup failed"). The load and the start-up
  // happen once per process; later calls repeat their answer. Safe from any thread.
  virtual Result<void> startup() = 0;

  // MFTEnumEx for hardware encoders of `subtype`, in Media Foundation's
  // sorted order, null entries left out. Fails with the HRESULT of MFTEnumEx.
  virtual Result<std::vector<std::unique_ptr<Activate>>> enum_hardware_encoders(std::uint32_t subtype) = 0;
};

// This computer's Media Foundation, or the one a test installed. Safe from any thread.
MediaFoundation& media_foundation();

namespace testing {

// Makes media_foundation() return `replacement` while it lives. Not nestable.
class ScopedMediaFoundation {
 public:
  explicit ScopedMediaFoundation(MediaFoundation& replacement);
  ~ScopedMediaFoundation();
  ScopedMediaFoundation(const ScopedMediaFoundation&) = delete;
  ScopedMediaFoundation& operator=(const ScopedMediaFoundation&) = delete;
};

}  // namespace testing
}  // namespace corvane::platform::mf
