#include "src/host/release.h"

#include <utility>


namespace corvane::host {

namespace {

void stop_workers(std::vector<WorkerHandle>& workers) {
  for (auto& handle : std::exchange(workers, {})) {
    if (handle.worker) handle.worker->request_stop();
    if (handle.thread.joinable()) handle.thread.detach();
  }
}

// Takes the flag down and answers whether it was up.
bool take(bool& flag) { return std::exchange(flag, false); }

void give_back_display_awake(bool& held, SessionPower* power) {
  if (take(held) && power) power->release_display_awake();
}

}  // namespace

MediaSender::MediaSender(std::shared_ptr<link::host::MediaPacketChannel> channel)
    : closer_(std::make_shared<Closer>(std::move(channel))) {}

void release_session_state(DesktopHoldings& s) {
  const std::uint64_t id = s.session_id;
  // 1. The send queue's handle and the media senders.
  s.queue.reset();
  s.media.clear();
  // 2. The pipelines still in the table.
  stop_workers(s.pipelines);
  // 3. The input thread.
  if (auto input = std::exchange(s.input_thread, std::nullopt)) {
    std::vector<WorkerHandle> one;
    one.push_back(std::move(*input));
    stop_workers(one);
  }
  // 4, 5. Sound and clipboard.
  if (take(s.audio_subscribed)) s.services->unsubscribe_session_audio(id);
  if (take(s.clipboard_linked)) s.services->release_clipboard_link(id);
  // 6. Timers.
  s.timers.clear();
  // 7, 8. Microphone passthrough, then the virtual microphone's users.
  if (take(s.mic_passthrough)) s.services->release_session_mic(id);
  if (take(s.mic_user)) s.services->leave_virtual_mic(id);
  // 9. The virtual display manager's sets.
  if (auto* displays = std::exchange(s.virtual_displays, nullptr)) displays->leave();
  // 10. The display-awake request.
  give_back_display_awake(s.display_awake, s.power);
  // 11. The remote-control registration: the last reference of a guard that
  // still holds one reports an unclean end.
  s.guard.reset();
  // 12. Gamepads: a route still here is simply dropped; one that moved into
  // the registry leaves it there.
  if (s.gamepad_route) {
    s.gamepad_route.reset();
    s.controller_key.reset();
  } else if (auto key = std::exchange(s.controller_key, std::nullopt)) {
    s.services->leave_gamepads(*key, id);
  }
}

void release_session_state(ApplicationHoldings& s) {
  s.queue.reset();
  s.media.clear();
  stop_workers(s.stream);
  s.timers.clear();
  give_back_display_awake(s.display_awake, s.power);
  s.guard.reset();
}

void release_session_state(TerminalHoldings& s) {
  s.queue.reset();
  s.system_awake.reset();
}

DesktopHoldings::~DesktopHoldings() { release_session_state(*this); }
ApplicationHoldings::~ApplicationHoldings() { release_session_state(*this); }
TerminalHoldings::~TerminalHoldings() { release_session_state(*this); }

}  // namespace corvane::host
