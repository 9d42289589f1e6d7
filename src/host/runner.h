// The host runner: keeps this computer's host registered at the relay for
// as long as the host runs. For the relay settings in force it loads the
// saved control code once, runs the host link again and again with back-off
// (0.5 s doubling to 10 s plus up to a quarter of jitter, back to 0.5 s
// after a connection that lasted over 20 s, a fixed 60 s after a version
// refusal, at once after NewCode), keeps the host status up to date,
// forwards the local user's commands to the running link, and starts over at
// once when the relay settings change.
//
// One task on the async runtime; saves run on a blocking thread while it
// waits. Log targets "corvane_lib::host" and "corvane_link::net".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/watch.h"
#include "link/host/main_loop.h"
#include "link/host/status.h"
#include "link/relay/backoff.h"
#include "link/relay/settings.h"
#include "src/config/code.h"

namespace corvane::host {

// The host's current control code and its secret, shared by the runner and
// whoever shows it. Loaded from the configuration once per cell.
struct ControlCodeCell {
  enum class State : std::uint8_t { NoCode = 0, Present = 1, NotLoaded = 2 };
  std::mutex mutex;
  State state = State::NotLoaded;
  proto::RelaySecret secret{};
  std::uint32_t code = 0;
};

// The back-off between attempts, shared with the controller's relay link.
using Backoff = link::relay::ReconnectBackoff;
using link::relay::kFirstDelay;
using link::relay::kIncompatibleWait;
using link::relay::kLongConnection;
using link::relay::kMaxDelay;

using LinkCall = std::function<boost::asio::awaitable<Result<void>>(
    std::shared_ptr<const link::relay::RelaySettings>, link::host::RegistrationRecord&,
    const link::host::LinkHostContext&, link::host::HostCommandChannel&, bool keeps_code)>;

struct RunnerEnv {
  Clock* clock = &Clock::system();
  std::uint64_t seed = std::random_device{}();
  Watch<link::relay::RelaySettings>* settings = nullptr;  // the process's relay settings
  LinkCall link;  // run_link_host
  // The saved code as the configuration holds it (with its warnings).
  std::function<std::optional<config::SavedControlCode>()> load_code;
  // Blocking; run on a thread of its own.
  std::function<Result<void>(const std::optional<config::SavedControlCode>&)> save_code;
  bool keeps_code = true;
  // Blocking; run once on the blocking pool before the first attempt: undoes
  // what a crash left of the virtual display (enabled, local displays off).
  // Empty: nothing to repair.
  std::function<void()> repair_virtual_displays;
  // Everything of the link's context but the two storing operations.
  link::host::LinkHostContext link_context;
};

// The runner's defaults: the system clock, the process's settings cell, the
// real link, the configuration's code store and the virtual display repair.
RunnerEnv default_runner_env();

// Never returns on its own; cancel it to stop the host.
boost::asio::awaitable<void> run_host(link::host::HostStatusCell& status, std::shared_ptr<ControlCodeCell> code_cell,
                                      link::host::HostCommandChannel& commands, RunnerEnv env);

// Empties the list of connected controllers and publishes (always).
void clear_connected_controllers(link::host::HostStatusCell& status);

}  // namespace corvane::host
