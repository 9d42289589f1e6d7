/*
 * Turns a session's input calls into work for the input threads and the gamepad code.
 * DesktopThread and AppThread wrap an InputLink and push commands and event batches through the
 * same queue functions; they differ in which thread is behind the link and where the display
 * geometry comes from. HostInput skips those queues for gamepad events and hands them to the
 * gamepad functions with its own SessionGamepads state. That state has its identity, session id
 * and message sender set in the constructor.
 */
#include "src/host/input/host_input.h"

#include "src/host/blocking.h"
#include "src/host/dock.h"
#include "src/host/gamepad.h"
#include "src/host/input/app_window.h"
#include "src/host/input/thread.h"

namespace corvane::host::input {

namespace {

// Application mode positions are fractions of the window: one placeholder
// display stands for it.
const std::vector<proto::DisplayInfo>& placeholder_display() {
  // The list must hold an entry, because queue_input_batch() drops a batch that comes without
  // displays.
  static const std::vector<proto::DisplayInfo> d{proto::DisplayInfo{0, "", 0, 0, 1, 1, true}};
  return d;
}

// Lives on the session's task; the link is dropped by stop() or with it.
class DesktopThread final : public InputThread {
 public:
  explicit DesktopThread(InputLink link) : link_(std::move(link)) {}
  void send_command(Command command) override {
    if (command == Command::Prepare) {
      send_input_command(link_, input_command::Prepare{});
    } else {
      send_input_command(link_, input_command::ReleaseAll{});
    }
  }
  void queue_batch(std::vector<proto::InputEvent> events, std::vector<proto::DisplayInfo> shown) override {
    queue_input_batch(link_, std::move(events), shown);
  }
  // Assigning an empty link closes the old one, so the thread quits before its next event and
  // leaves queued batches undone. Later sends find a dead link and return.
  void stop() override { link_ = InputLink{}; }

 private:
  InputLink link_;
};

class AppThread final : public SessionInputThread {
 public:
  explicit AppThread(InputLink link) : link_(std::move(link)) {}
  void release_all() override { send_input_command(link_, input_command::ReleaseAll{}); }
  void queue_batch(std::vector<proto::InputEvent> events) override {
    queue_input_batch(link_, std::move(events), placeholder_display());
  }

 private:
  InputLink link_;
};

class HostInput final : public SessionInput {
 public:
  HostInput(std::uint64_t session_id, const std::array<std::uint8_t, 32>& controller, HostMsgSender send) {
    gamepads_.identity = controller;
    gamepads_.session_id = session_id;
    gamepads_.pad_session = gamepad::PadSession{session_id, std::move(send)};
  }
  // Also runs after leave_gamepads(), so the detach call can meet a session that has already left.
  ~HostInput() override { gamepad::detach_session_from_gamepads(gamepads_); }

  std::shared_ptr<InputThread> start_input_thread() override {
    auto link = input::start_input_thread();
    // A failed start is reported as null here, while start_app_input() returns a handle around
    // whatever link it gets.
    if (link.dead()) return nullptr;
    return std::make_shared<DesktopThread>(std::move(link));
  }
  void handle_gamepad_events(const std::vector<proto::InputEvent>& batch) override {
    gamepad::handle_gamepad_events(gamepads_, batch);
  }
  void attach_to_gamepads() override { gamepad::attach_session_to_gamepads(gamepads_); }
  void leave_gamepads() override { gamepad::detach_session_from_gamepads(gamepads_); }
  void unplug_departed_pads() override { gamepad::unplug_departed_controller_pads(gamepads_.session_id); }
  Watch<GamepadReport>& gamepad_support() override { return gamepad::gamepad_support(); }
  boost::asio::awaitable<std::optional<GamepadReport>> probe_gamepads() override {
    // The probe runs through run_blocking and the coroutine waits for it; an empty result becomes
    // nullopt.
    auto report = co_await run_blocking([] { return probe_gamepad_support_task(); });
    if (!report) co_return std::nullopt;
    co_return *report;
  }

 private:
  gamepad::SessionGamepads gamepads_;
};

}  // namespace

std::unique_ptr<SessionInput> make_host_input(std::uint64_t session_id, const std::array<std::uint8_t, 32>& controller,
                                             HostMsgSender send) {
  return std::make_unique<HostInput>(session_id, controller, std::move(send));
}

std::unique_ptr<SessionInputThread> start_app_input(const std::shared_ptr<capture::WindowTarget>& window) {
  return std::make_unique<AppThread>(start_app_input_thread(window));
}

}  // namespace corvane::host::input
