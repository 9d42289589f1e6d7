#include "platform/input_hooks.h"

namespace corvane::platform::hooks {

namespace detail {
InputHooks& default_input_hooks();  // platform/linux
}

InputHooks& input_hooks() { return replaceable(detail::default_input_hooks); }

}  // namespace corvane::platform::hooks
