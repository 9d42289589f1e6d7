// A host at the relay with nothing of the program's shell around it: the
// host link's context whose session tasks run the host's own session loop,
// and an input side that hands every batch to a function instead of
// injecting it. The demo runs its host this way, and so do the tests that
// drive the real host through the test relay.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "link/host/main_loop.h"
#include "src/host/session.h"
#include "src/host/session_loop.h"
#include "src/host/session_parts.h"

namespace corvane::host {

struct RelayHostParts {
  Clock& clock;
  link::host::HostStatusCell& status;
  std::shared_ptr<link::host::PairingState> pairing;
  std::shared_ptr<link::host::HostGate> gate;
  // The code the relay gave the host, after each registration.
  std::function<void(std::uint32_t code)> on_code;
  // Each admitted session, before its loop runs.
  std::function<void(const HostSession&)> on_session;
};

// The host link's context: sessions run `loop_env`'s session loop, nothing
// is saved and no audit line is written.
link::host::LinkHostContext relay_host_context(RelayHostParts parts, SessionLoopEnv loop_env);

// Input that goes nowhere but to `on_batch`, called on the session's
// executor with each batch in order; no gamepads.
class BatchInput final : public SessionInput {
 public:
  using OnBatch = std::function<void(const std::vector<proto::InputEvent>&)>;
  explicit BatchInput(OnBatch on_batch) : on_batch_(std::move(on_batch)) {}
  std::shared_ptr<InputThread> start_input_thread() override;
  void handle_gamepad_events(const std::vector<proto::InputEvent>&) override {}
  void attach_to_gamepads() override {}
  Watch<GamepadReport>& gamepad_support() override { return gamepads_; }
  boost::asio::awaitable<std::optional<GamepadReport>> probe_gamepads() override;

 private:
  OnBatch on_batch_;
  Watch<GamepadReport> gamepads_{GamepadReport{proto::GamepadSupport::Unsupported, std::nullopt}};
};

}  // namespace corvane::host
