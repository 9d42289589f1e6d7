// The implementation of a platform layer that the process uses: its own by
// default, or one a test installed for as long as a ScopedReplacement lives.
#pragma once

#include <atomic>

namespace corvane::platform {

template <class Layer>
std::atomic<Layer*>& replacement_of() {
  static std::atomic<Layer*> slot{nullptr};
  return slot;
}

// The installed replacement, else `own()`. Safe from any thread.
template <class Layer>
Layer& replaceable(Layer& (*own)()) {
  if (Layer* r = replacement_of<Layer>().load()) return *r;
  return own();
}

namespace testing {

// Makes the layer answer with `replacement` while it lives. Not nestable.
template <class Layer>
class ScopedReplacement {
 public:
  explicit ScopedReplacement(Layer& replacement) { replacement_of<Layer>().store(&replacement); }
  ~ScopedReplacement() { replacement_of<Layer>().store(nullptr); }
  ScopedReplacement(const ScopedReplacement&) = delete;
  ScopedReplacement& operator=(const ScopedReplacement&) = delete;
};

}  // namespace testing
}  // namespace corvane::platform
