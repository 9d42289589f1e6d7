#include "platform/module.h"

namespace corvane::platform {

namespace detail {
ModuleSystem& default_modules();  // platform/linux
}

ModuleSystem& modules() { return replaceable(detail::default_modules); }

}  // namespace corvane::platform
