// The privacy input block: while privacy mode keeps the host's own screens
// dark, the local keyboard and mouse must not act on the desktop, while the
// controller's input, which the host injects itself with the marker of
// src/host/input/marker.h, goes through.
//
// The thread "corvane-privacy-input" installs low-level keyboard and mouse
// hooks, follows the input desktop (reinstalling the hooks after each
// switch: the lock screen is another desktop), and reports local key,
// button and wheel presses to the end of remote control: while a lost
// controller's reconnect wait is pending, such a press ends the remote
// control at once; otherwise its time is kept for the 30 s rule. Local mouse
// movement is blocked but doesn't count as someone wanting the computer.
// Key and button releases always pass, so a key held when the block began
// can still be let go.
//
// Injected input from another program, without the marker, is blocked like
// local input.
//
// Log target "corvane_lib::host::virtual_display::block".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/input_hooks.h"

namespace corvane::host {

class EndingState;

// How long the thread waits for messages before it looks at the desktop and
// the stop flag again.
inline constexpr auto kPrivacyBlockRound = std::chrono::milliseconds(250);

// What a hook does with one event.
enum class HookVerdict : std::uint8_t {
  Pass,
  Swallow,
  // Swallow it, and someone at the computer wants to use it.
  SwallowLocalPress,
};

// The decision tables of the two hooks, for an event with message `message`
// whose injected flag is `injected` and whose extra information is
// `extra_info`.
HookVerdict keyboard_verdict(std::uint32_t message, bool injected, std::uintptr_t extra_info);
HookVerdict mouse_verdict(std::uint32_t message, bool injected, std::uintptr_t extra_info);

// The WH_KEYBOARD_LL and WH_MOUSE_LL procedures. They only compare and set
// the process-wide "local input seen" flag: no allocation, no lock.
platform::hooks::LResult keyboard_block_hook(int code, platform::hooks::WParam message,
                                             platform::hooks::LParam event);
platform::hooks::LResult mouse_block_hook(int code, platform::hooks::WParam message, platform::hooks::LParam event);

// Reads and clears the flag the hooks set, in one step.
bool take_local_input_seen();

// Shared between the thread and the one who stops it (the virtual display
// manager).
struct PrivacyBlockControl {
  std::atomic<bool> stop{false};
  // The thread's id, written once by the thread at its start (0 before).
  std::atomic<std::uint32_t> thread_id{0};
};

// The thread body: runs until `control.stop` is set, reporting local presses
// to `ending`. Removes its hooks before it returns.
void run_privacy_input_block(PrivacyBlockControl& control, EndingState& ending);

// Sets the stop flag and wakes the thread with an empty thread message, so
// it ends at once rather than within its round.
void stop_privacy_input_block(PrivacyBlockControl& control);

}  // namespace corvane::host
