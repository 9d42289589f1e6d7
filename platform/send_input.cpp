#include "platform/send_input.h"

namespace corvane::platform::input {

namespace detail {
InputSystem& default_input_system();  // platform/linux
}

bool Input::operator==(const Input& o) const {
  if (type != o.type) return false;
  if (type == kInputKeyboard) {
    return ki.vk == o.ki.vk && ki.scan == o.ki.scan && ki.flags == o.ki.flags && ki.time == o.ki.time &&
           ki.extra_info == o.ki.extra_info;
  }
  return mi.dx == o.mi.dx && mi.dy == o.mi.dy && mi.mouse_data == o.mi.mouse_data && mi.flags == o.mi.flags &&
         mi.time == o.mi.time && mi.extra_info == o.mi.extra_info;
}

InputSystem& input_system() { return replaceable(detail::default_input_system); }

}  // namespace corvane::platform::input
