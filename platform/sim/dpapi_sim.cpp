/*
 * Seals and opens blobs through a key-file protection whose path is root/computer/account.key, so
 * two objects built from the same three values share one path. Each call first takes its own
 * pending injected failure, if one is set, and returns that as the error instead of delegating.
 */
#include "platform/sim/dpapi_sim.h"

namespace corvane::platform::sim {

SimAccount::SimAccount(const std::filesystem::path& root, std::string computer, std::string account)
    : real_(make_key_file_protection(root / computer / (account + ".key"))) {}

Result<std::vector<std::uint8_t>> SimAccount::protect(std::span<const std::uint8_t> plain,
                                                      std::u16string_view description,
                                                      std::span<const std::uint8_t> entropy) {
  {
    // Covers only the pending failure and the description; the block ends before real_ is called,
    // so sealing runs without the lock.
    std::lock_guard lock(mutex_);
    if (fail_protect_) {
      const auto h = *fail_protect_;
      fail_protect_.reset();
      return fail(hresult_error(h));
    }
    last_description_ = description;
  }
  return real_->protect(plain, description, entropy);
}

Result<std::vector<std::uint8_t>> SimAccount::unprotect(std::span<const std::uint8_t> blob,
                                                        std::span<const std::uint8_t> entropy) {
  {
    std::lock_guard lock(mutex_);
    if (fail_unprotect_) {
      const auto h = *fail_unprotect_;
      fail_unprotect_.reset();
      return fail(hresult_error(h));
    }
  }
  return real_->unprotect(blob, entropy);
}

// One slot, not a queue: a second call before the next protect replaces the first code.
void SimAccount::fail_next_protect(std::uint32_t hresult) {
  std::lock_guard lock(mutex_);
  fail_protect_ = hresult;
}
void SimAccount::fail_next_unprotect(std::uint32_t hresult) {
  std::lock_guard lock(mutex_);
  fail_unprotect_ = hresult;
}
std::u16string SimAccount::last_description() const {
  std::lock_guard lock(mutex_);
  return last_description_;
}

}  // namespace corvane::platform::sim
