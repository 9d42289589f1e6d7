/*
 * Resolves the process's desktops through replaceable(), passing the default's accessor uncalled.
 */
#include "platform/desktop.h"

namespace corvane::platform::desk {

namespace detail {
Desktops& default_desktops();  // platform/linux
}

Desktops& desktops() { return replaceable(detail::default_desktops); }

}  // namespace corvane::platform::desk
