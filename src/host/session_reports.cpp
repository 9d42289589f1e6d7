// The host's state reports to the controller (each sent only when it differs
// from the last one this session sent), the local clipboard watch, and the
// small helpers of the session record.
#include "base/log.h"
#include "src/host/session_state.h"

namespace corvane::host::session {

namespace asio = boost::asio;

namespace {

// Used for the log only. There is no default case, so a compiler can warn about a state added
// later; a value outside the list gives "Unknown".
std::string_view gamepad_state_name(proto::GamepadSupport state) {
  switch (state) {
    case proto::GamepadSupport::Unsupported: return "Unsupported";
    case proto::GamepadSupport::NoDriver: return "NoDriver";
    case proto::GamepadSupport::NoPermission: return "NoPermission";
    case proto::GamepadSupport::Ready: return "Ready";
    case proto::GamepadSupport::Failed: return "Failed";
  }
  return "Unknown";
}

}  // namespace

// Preparing sent twice in a row makes one message. A change in the detail alone counts as a new
// report.
Result<void> send_mic_state(SessionState& s, MicReport state) {
  if (s.last_mic == state) return {};
  if (auto r = s.push(proto::HostMsg{proto::host_msg::Mic{state.state, state.detail}}); !r) return r;
  s.last_mic = std::move(state);
  return {};
}

// Without the virtual display part there is no state to tell, and that counts as success.
Result<void> send_privacy_state(SessionState& s) {
  if (!s.parts.virtual_displays) return {};
  // A copy, detail included, taken under the watch's read lock.
  PrivacyStateReport state = *s.parts.virtual_displays->privacy().get();
  if (s.last_privacy == state) return {};
  if (auto r = s.push(proto::HostMsg{proto::host_msg::Privacy{state.state, state.detail}}); !r) return r;
  s.last_privacy = std::move(state);
  return {};
}

Result<void> send_extension_state(SessionState& s, std::optional<proto::ExtensionState> state) {
  // A view-only session gets no extension reports, and an unknown state is skipped, so
  // `last_extension` keeps the last state really sent.
  if (s.view_only || !state || s.desktop.last_extension == state) return {};
  if (auto r = s.push(proto::HostMsg{proto::host_msg::Extension{*state}}); !r) return r;
  s.desktop.last_extension = state;
  return {};
}

Result<void> send_gamepad_state(SessionState& s, GamepadReport state) {
  if (s.last_gamepad == state) return {};
  // Logged before the push, so a refused report appears in the log again at each new try.
  log::get(kSessionTarget)
      ->info("gamepads session_id={} state={} detail={}", s.id, gamepad_state_name(state.state),
             state.detail.value_or(""));
  // Remembered only once sent, so a refused report is tried again.
  if (auto r = s.push(proto::HostMsg{proto::host_msg::Gamepad{state.state, state.detail}}); !r) return r;
  s.last_gamepad = std::move(state);
  return {};
}

asio::awaitable<Result<void>> handle_displays_changed(SessionState& s) {
  if (!s.parts.streams) co_return Result<void>{};
  // Kept in the coroutine's frame, because the part takes it by reference and may suspend while
  // using it.
  const proto::QualitySettings settings = desktop_settings(s);
  auto extension = co_await s.parts.streams->handle_displays_changed(s.desktop, settings);
  if (!extension) co_return std::unexpected(std::move(extension.error()));
  co_return send_extension_state(s, *extension);
}

// Sends microphone, privacy, extension and gamepad states in that order. The first refused message
// ends the sequence, and the later probes aren't run.
asio::awaitable<Result<void>> send_first_reports(SessionState& s) {
  if (s.parts.sound) {
    auto mic = co_await s.parts.sound->probe_mic();
    if (auto r = send_mic_state(s, std::move(mic)); !r) co_return r;
  }
  if (auto r = send_privacy_state(s); !r) co_return r;
  if (s.parts.virtual_displays) {
    if (auto r = send_extension_state(s, s.parts.virtual_displays->track_extension()); !r) co_return r;
  }
  if (s.parts.input) {
    auto probed = co_await s.parts.input->probe_gamepads();
    // A failed probe task: the process-wide value stands in.
    GamepadReport state = probed ? std::move(*probed) : *s.parts.input->gamepad_support().get();
    if (auto r = send_gamepad_state(s, std::move(state)); !r) co_return r;
  }
  co_return Result<void>{};
}

Result<void> report_audio_status(SessionState& s) {
  auto snap = s.audio_subscription->status().snapshot();
  // The version comes from the same snapshot as the value, so a change arriving after it still
  // counts as unseen. The caller must have a subscription.
  s.audio_seen = snap.version;
  proto::Notice notice = *snap.value ? proto::Notice{proto::notice::AudioFailed{**snap.value}}
                                     : proto::Notice{proto::notice::AudioRecovered{}};
  return s.push(proto::HostMsg{proto::host_msg::NoticeMsg{std::move(notice)}});
}

// Needs the sound part. A start without a passthrough is no error: its report is still sent, and
// `s.mic` stays as it was.
Result<void> start_session_mic(SessionState& s) {
  auto started = s.parts.sound->start_mic();
  if (!started) return std::unexpected(std::move(started.error()));
  if (started->passthrough) {
    s.mic = std::move(started->passthrough);
    s.mic_user = true;
    // The start report covers the present state, so only versions after this one count as changes.
    s.mic_seen = s.mic->state().version();
  }
  return send_mic_state(s, std::move(started->report));
}

// Opens the microphone only if one was asked for; otherwise it just probes again and reports the
// result if it differs.
asio::awaitable<Result<void>> retry_mic(SessionState& s) {
  if (s.mic_requested) co_return start_session_mic(s);
  auto state = co_await s.parts.sound->probe_mic();
  co_return send_mic_state(s, std::move(state));
}

// Takes one poll result: text is sent at once, a ready source is offered or released, and paths
// are first read through the tray or here. Any other result does nothing.
asio::awaitable<void> poll_clipboard(SessionState& s) {
  auto& clip = *s.parts.clipboard;
  auto polled = co_await clip.poll();
  if (auto* text = std::get_if<clipboard_poll::Text>(&polled)) {
    // The new text takes the place of files copied earlier, so an offer still unconfirmed is
    // cleared before the text goes out.
    clip.clear_unconfirmed_offer();
    // A refused clipboard update doesn't end the session: the next change
    // is offered again.
    if (auto r = s.push(proto::HostMsg{proto::host_msg::Clipboard{std::move(text->text)}}); !r) {
      log::get(kSessionTarget)->warn("dropped a clipboard update: {:#} session_id={}", r.error(), s.id);
    }
  } else if (auto* ready = std::get_if<clipboard_poll::Ready>(&polled)) {
    if (clip.has_files_engine()) {
      clip.offer(std::move(ready->source));
    } else {
      clip.release(std::move(ready->source));
    }
  } else if (auto* paths = std::get_if<clipboard_poll::Paths>(&polled)) {
    if (!clip.has_files_engine()) co_return;
    if (clip.agent_mode()) {
      if (!clip.tray_connected()) {
        log::get(kClipTarget)->info("no tray to read the copied files, not offering them session_id={}", s.id);
        co_return;
      }
      auto listing = co_await clip.read_through_tray(std::move(paths->paths));
      clip.offer(std::move(listing));
      co_return;
    }
    auto source = co_await clip.read_here(std::move(paths->paths));
    // If none of the paths gave an item, there is nothing to offer, and the source is released.
    if (source.items > 0) {
      clip.offer(std::move(source));
    } else {
      clip.release(std::move(source));
    }
  }
}

// The old thread is told to stop before its handle is replaced. `handle` may be null: the session
// then has no input, but its clipboard is still turned on.
void install_input_thread(SessionState& s, std::shared_ptr<InputThread> handle) {
  if (s.input) s.input->stop();
  s.input = std::move(handle);
  // A weak reference, so the desktop view can reach the thread without keeping it alive.
  s.desktop.input = s.input;
  // Only what is copied from now on goes to the controller.
  if (s.parts.clipboard) s.parts.clipboard->restart_watch();
  s.clipboard = true;
}

// Takes effect once per session. Without a guard nothing is marked, so a later call can still do
// it; the services hear of the session only if `arm` returns true.
void mark_remote_control(SessionState& s) {
  if (s.remote_control || !s.in.guard) return;
  s.remote_control = true;
  if (s.in.guard->arm(s.id) && s.in.services) s.in.services->add_remote_control(s.id);
}

}  // namespace corvane::host::session
