// Simulated Windows accounts on simulated computers for tests of protected
// values: each (computer, account) pair has its own key file under a folder
// the test owns, so a blob sealed by one pair fails to open under any other,
// as DPAPI does. Failures of the next calls can be injected.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dpapi.h"

namespace corvane::platform::sim {

class SimAccount final : public DataProtection {
 public:
  SimAccount(const std::filesystem::path& root, std::string computer, std::string account);

  Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain,
                                            std::u16string_view description,
                                            std::span<const std::uint8_t> entropy) override;
  Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> blob,
                                              std::span<const std::uint8_t> entropy) override;

  // The next protect (or unprotect) call fails with this HRESULT.
  void fail_next_protect(std::uint32_t hresult);
  void fail_next_unprotect(std::uint32_t hresult);

  // The description stored with the last blob sealed here (what DPAPI keeps).
  std::u16string last_description() const;

 private:
  std::unique_ptr<DataProtection> real_;
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> fail_protect_;
  std::optional<std::uint32_t> fail_unprotect_;
  std::u16string last_description_;
};

}  // namespace corvane::platform::sim
