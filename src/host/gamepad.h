// The controller's virtual gamepads: up to four Xbox 360 pads per controller
// that the device dock presents to Windows. Pads belong to a controller (its
// 32-byte identity), not to a session: every session of that controller is
// attached to the same registry entry, the last attached one receives the
// game's rumble, and a controller's pads stay plugged (and neutral) for 30 s
// after its last session ended so that a reconnecting controller finds them.
//
// Plugging and unplugging happen on the thread "corvane-gamepads" (requests
// on an unbounded queue); the registry's mutex is never held while the dock
// or a pad device is called. Log target corvane_lib::host::gamepad::imp.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/watch.h"
#include "dock/dock.h"
#include "proto/input.h"
#include "src/host/host_msg_sender.h"
#include "src/host/session_parts.h"

namespace corvane::host::gamepad {

inline constexpr auto kPlugRetry = std::chrono::seconds(5);
inline constexpr auto kKeepPads = std::chrono::seconds(30);

using ControllerIdentity = std::array<std::uint8_t, 32>;

struct PadSession {
  std::uint64_t session_id = 0;
  HostMsgSender send;  // the session's send queue
};

// A session's gamepad context.
struct SessionGamepads {
  ControllerIdentity identity{};
  std::optional<PadSession> pad_session;  // taken by the first attach
  std::uint64_t session_id = 0;
  bool attached = false;
};

void handle_gamepad_events(SessionGamepads& session, const std::vector<proto::InputEvent>& events);
void attach_session_to_gamepads(SessionGamepads& session);
void detach_session_from_gamepads(SessionGamepads& session);
// After a session whose end was asked for: its controller's pads go at once.
void unplug_departed_controller_pads(std::uint64_t session_id);

// The process-wide gamepad availability.
Watch<GamepadReport>& gamepad_support();
void publish_gamepad_support(proto::GamepadSupport support, std::optional<std::string> detail);
// The support a dock error stands for.
proto::GamepadSupport support_of(dock::DockErrorKind kind);

// What the manager uses of the world; tests replace it.
struct GamepadEnv {
  std::function<dock::DockResult<std::shared_ptr<dock::Dock>>()> open_dock = dock::open_device_dock;
  Clock* clock = &Clock::system();
};
void set_gamepad_env(GamepadEnv env);
// For tests: waits until the manager thread has handled every request sent so far.
void wait_gamepad_requests_done();
// For tests: the registry's entries and pads, and a clean registry.
std::size_t controller_entries();
std::size_t keep_timers_running();
void reset_gamepad_registry();

}  // namespace corvane::host::gamepad
