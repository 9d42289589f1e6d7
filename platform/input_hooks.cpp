#include "platform/input_hooks.h"

#include <atomic>

namespace corvane::platform::hooks {

namespace detail {
InputHooks& default_input_hooks();  // platform/linux
}

namespace {
std::atomic<InputHooks*> g_replacement{nullptr};
}

InputHooks& input_hooks() {
  if (auto* r = g_replacement.load()) return *r;
  return detail::default_input_hooks();
}

namespace testing {
ScopedInputHooks::ScopedInputHooks(InputHooks& replacement) { g_replacement.store(&replacement); }
ScopedInputHooks::~ScopedInputHooks() { g_replacement.store(nullptr); }
}  // namespace testing

}  // namespace corvane::platform::hooks
