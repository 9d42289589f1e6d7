// Following the input desktop: the desktop that receives the keyboard and
// mouse changes when the lock or sign-in screen shows, and threads that
// capture, inject or block input must sit on it.
//
// Log target "corvane_lib::host::desktop".
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/desktop.h"

namespace corvane::host {

// How many bytes of a desktop's name are read.
inline constexpr std::size_t kDesktopNameBytes = 256;

// The desktop's name, or none when it can't be read.
std::optional<std::u16string> desktop_name(platform::desk::Desktop desktop);
// The input desktop's name (opened, read, closed), or none when it can't be
// opened or read.
std::optional<std::u16string> input_desktop_name();
// Whether `name` is the lock and sign-in screen's desktop ("winlogon" in
// any ASCII case).
bool is_winlogon_desktop(std::u16string_view name);

// Attaches the calling thread to the current input desktop; true when the
// thread is on it afterwards. A thread that moved keeps the desktop's handle
// open until it moves again or ends. Any thread may call it.
bool switch_to_input_desktop();

}  // namespace corvane::host
