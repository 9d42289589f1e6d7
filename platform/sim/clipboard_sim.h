// A clipboard for tests: keeps every text put on it, or fails each copy with
// a given error.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"

namespace corvane::platform::sim {

class SimClipboard final : public clip::Clipboard {
 public:
  Result<void> set_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    if (failure_) return fail("{}", *failure_);
    texts_.emplace_back(text);
    return {};
  }
  // Every later copy fails with `message`; none: copies work again.
  void fail_with(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<std::string> texts_;
};

}  // namespace corvane::platform::sim
