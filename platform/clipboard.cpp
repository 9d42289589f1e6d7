#include "platform/clipboard.h"

namespace corvane::platform::clip {

namespace detail {
Clipboard& default_clipboard();  // platform/linux
}

Clipboard& clipboard() { return replaceable(detail::default_clipboard); }

}  // namespace corvane::platform::clip
