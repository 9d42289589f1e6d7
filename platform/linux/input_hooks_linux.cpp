// No low-level hooks on Linux; thread messages and the message wait are the
// simulation's, on the real clock.
#include "platform/input_hooks.h"
#include "platform/sim/input_hooks_sim.h"

namespace corvane::platform::hooks::detail {

InputHooks& default_input_hooks() {
  static auto* hooks = [] {
    auto* h = new sim::SimInputHooks(Clock::system());
    h->set_hooks_supported(false);
    return h;
  }();
  return *hooks;
}

}  // namespace corvane::platform::hooks::detail
