// The mark of the program's own input. The input injection puts this value
// in the extra information (SendInput's dwExtraInfo) of every keyboard and
// mouse event it injects; the privacy input block lets every event that
// carries it through, so the controller keeps control while the local
// keyboard and mouse are blocked. Any program that injects input with the
// same value gets through too.
#pragma once

#include <cstdint>

namespace corvane::host::input {

inline constexpr std::uintptr_t kInjectedInputMarker = 0x436F7256;  // "CorV"

}  // namespace corvane::host::input
