// Data protection in the shape of the Windows DPAPI calls the program makes:
// CryptProtectData / CryptUnprotectData in the current user's scope, with the
// caller's optional entropy and CRYPTPROTECT_UI_FORBIDDEN.
//
// A blob sealed under one account opens only under that account on the same
// computer, and only with the same entropy; anything else fails as DPAPI
// does, with an HRESULT-shaped error code (Error::code() in hresult_category()).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"

namespace corvane::platform {

// HRESULT values the stand-in fails with.
inline constexpr std::uint32_t kHresultInvalidData = 0x8007000D;   // ERROR_INVALID_DATA
inline constexpr std::uint32_t kHresultBadKeyState = 0x8009000B;   // NTE_BAD_KEY_STATE
inline constexpr std::uint32_t kHresultFail = 0x80004005;          // E_FAIL

const std::error_category& hresult_category();
// An Error whose text is the Windows message with the code, and whose code() is `hresult`.
Error hresult_error(std::uint32_t hresult);

class DataProtection {
 public:
  virtual ~DataProtection() = default;

  // CryptProtectData: seals `plain` with `description` stored in the blob and
  // `entropy` bound in (it must be given again to open).
  virtual Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain,
                                                    std::u16string_view description,
                                                    std::span<const std::uint8_t> entropy) = 0;
  // CryptUnprotectData with the same entropy.
  virtual Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> blob,
                                                      std::span<const std::uint8_t> entropy) = 0;
};

// The protection of the account this process runs as. On Linux: AES-256-GCM
// under a 32-byte key in "$XDG_CONFIG_HOME/corvane/dpapi.key" (else
// "~/.config/corvane/dpapi.key"), created on first use, readable only by its
// owner. Safe from any thread.
DataProtection& user_data_protection();

// The Linux implementation over an explicit key file (created when missing).
// Different key files behave as different accounts or computers.
std::unique_ptr<DataProtection> make_key_file_protection(std::filesystem::path key_file);

namespace testing {

// Makes user_data_protection() return `replacement` while it lives (the
// account a test runs "as"). Not nestable.
class ScopedDataProtection {
 public:
  explicit ScopedDataProtection(DataProtection& replacement);
  ~ScopedDataProtection();
  ScopedDataProtection(const ScopedDataProtection&) = delete;
  ScopedDataProtection& operator=(const ScopedDataProtection&) = delete;
};

}  // namespace testing
}  // namespace corvane::platform
