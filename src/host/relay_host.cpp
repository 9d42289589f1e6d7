/*
 * Builds a host link context whose sessions run the given session loop, with callbacks for the
 * relay's code and each new session, and an input side that passes event batches to a function.
 */
#include "src/host/relay_host.h"

#include "link/relay/quic_transport.h"

namespace corvane::host {

link::host::LinkHostContext relay_host_context(RelayHostParts parts, SessionLoopEnv loop_env) {
  link::host::LinkHostContext context;
  // This and the clock pointers refer to the caller's objects, not to the local `parts`, so both
  // must outlive the context.
  context.status = &parts.status;
  context.pairing = parts.pairing;
  context.clock = &parts.clock;
  context.connect_env.clock = &parts.clock;
  // The connector gets the system clock even when `parts.clock` is another one.
  context.connect_env.quic = link::relay::quic_relay_connector(Clock::system());
  context.store_state = [on_code = parts.on_code](proto::RelaySecret, std::uint32_t code,
                                                  bool) -> boost::asio::awaitable<void> {
    if (on_code) on_code(code);
    co_return;
  };
  context.forget_code = []() -> boost::asio::awaitable<void> { co_return; };
  SessionEnv env;
  env.gate = parts.gate;
  env.status = &parts.status;
  env.clock = &parts.clock;
  env.loop = [on_session = parts.on_session, loop = make_session_loop(std::move(loop_env))](HostSession& s) {
    if (on_session) on_session(s);
    return loop(s);
  };
  env.audit = [](const SessionAuditRecord&) {};
  context.run_session = [env](link::host::SessionStart s) { return run_host_session(std::move(s), env); };
  return context;
}

namespace {

struct BatchThread final : InputThread {
  explicit BatchThread(BatchInput::OnBatch f) : on_batch(std::move(f)) {}
  void send_command(Command) override {}
  void queue_batch(std::vector<proto::InputEvent> events, std::vector<proto::DisplayInfo>) override {
    if (on_batch) on_batch(events);
  }
  void stop() override {}
  BatchInput::OnBatch on_batch;
};

}  // namespace

// Starts no real thread: the object holds its own copy of the callback and runs it directly inside
// queue_batch.
std::shared_ptr<InputThread> BatchInput::start_input_thread() { return std::make_shared<BatchThread>(on_batch_); }

boost::asio::awaitable<std::optional<GamepadReport>> BatchInput::probe_gamepads() {
  co_return GamepadReport{proto::GamepadSupport::Unsupported, std::nullopt};
}

}  // namespace corvane::host
