// What the session does with each controller event, by the session's kind.
#include "base/log.h"
#include "base/overload.h"
#include "src/host/session_state.h"

namespace corvane::host::session {

namespace asio = boost::asio;
namespace ev = link::host::session_event;
using link::host::SessionEvent;

namespace {

// The events a view-only session handles; every other one is dropped unread.
bool view_only_handles(const SessionEvent& event) {
  // Input, microphone, clipboard, file, privacy, extension, terminal and application events are
  // not listed, so a new event type stays closed to view-only sessions until it is added here.
  return std::holds_alternative<ev::Settings>(event) || std::holds_alternative<ev::Keyframe>(event) ||
         std::holds_alternative<ev::View>(event) || std::holds_alternative<ev::Audio>(event) ||
         std::holds_alternative<ev::Chat>(event);
}

// ReleaseAll is left out because desktop_input erases what matches here, and ReleaseAll must stay
// in the batch for the input thread.
bool is_pad_event(const proto::InputEvent& e) {
  return std::holds_alternative<proto::input_event::Gamepad>(e) ||
         std::holds_alternative<proto::input_event::GamepadRemoved>(e);
}

// The settings a desktop stream runs with.
proto::QualitySettings stream_settings(const SessionState& s, std::size_t stream) {
  proto::QualitySettings settings = desktop_settings(s);
  // A stream past the end of the view gets 0, which combined_max_short reads as no cap of its own.
  // With 1080 in the settings, a stream's own 720 gives 720 and 0 gives 1080.
  const std::uint16_t own = stream < s.desktop.view.size() ? s.desktop.view[stream].max_short : 0;
  settings.max_short = combined_max_short(settings.max_short, own);
  return settings;
}

// A request that names no frame is granted at once; one that does is skipped when a keyframe later
// than that frame was already sent.
void request_keyframe(StreamPipeline& pipeline, const ev::Keyframe& k) {
  if (!k.request || keyframe_wanted(pipeline.last_keyframe(), k.request->after)) pipeline.want_keyframe();
}

// Splits a batch between the gamepad side and the input thread. Without an input thread the whole
// batch is dropped, gamepad events included.
asio::awaitable<Result<void>> desktop_input(SessionState& s, ev::Input input) {
  if (!s.input) co_return Result<void>{};
  auto& events = input.events;
  // ReleaseAll concerns gamepads as well as keys and buttons, so it also sends the batch to the
  // gamepad side.
  const bool pads = std::ranges::any_of(events, [](const proto::InputEvent& e) {
    return std::holds_alternative<proto::input_event::ReleaseAll>(e) || is_pad_event(e);
  });
  if (pads) {
    // The gamepad side must see the batch before the erase below takes its events out.
    if (s.parts.input) s.parts.input->handle_gamepad_events(events);
    std::erase_if(events, is_pad_event);
  }
  if (events.empty()) co_return Result<void>{};
  // The geometry follows the order of the view. An index past the display list is skipped, as
  // using it would read outside the vector.
  std::vector<proto::DisplayInfo> shown;
  for (const auto& v : s.desktop.view)
    if (v.display < s.desktop.displays.size()) shown.push_back(s.desktop.displays[v.display]);
  s.input->queue_batch(std::move(events), std::move(shown));
  co_return Result<void>{};
}

// Applies a view the controller asked for and, when the shown streams changed, tells it the
// resulting displays.
asio::awaitable<Result<void>> desktop_view(SessionState& s, ev::View view) {
  if (s.desktop.saved_view || !s.parts.streams) co_return Result<void>{};
  auto normalized = link::host::normalize_stream_views(view.views, s.desktop.displays.size());
  // Compared after normalising, so a request that is written differently but means the current
  // view restarts nothing.
  if (normalized == s.desktop.view) co_return Result<void>{};
  const proto::QualitySettings settings = desktop_settings(s);
  // The settings are passed by reference across the wait, so they are kept in a local that lives
  // as long as this coroutine.
  auto changed = co_await s.parts.streams->assign_displays_to_streams(s.desktop, std::move(normalized), settings);
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  if (*changed) {
    // Built from the view after the assignment updated it. `current` is the first stream's display
    // and stays 0 when nothing is shown.
    proto::host_msg::Displays displays{s.desktop.displays, 0, {}};
    if (!s.desktop.view.empty()) displays.current = s.desktop.view.front().display;
    for (const auto& v : s.desktop.view) displays.shown.push_back(v.display);
    co_return s.push(proto::HostMsg{std::move(displays)});
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> desktop_mic(SessionState& s, ev::Mic mic) {
  if (!s.input || !s.parts.sound) co_return Result<void>{};
  // Recorded before the start is tried, so the wish stands even if the microphone doesn't start.
  s.mic_requested = mic.enabled;
  if (!mic.enabled) {
    // Let go before the probe, so the state sent to the controller is the one after this session
    // gave the microphone up.
    s.mic.reset();
    auto state = co_await s.parts.sound->probe_mic();
    co_return send_mic_state(s, std::move(state));
  }
  // A repeated enable keeps the running passthrough and sends nothing.
  if (s.mic) co_return Result<void>{};
  co_return start_session_mic(s);
}

asio::awaitable<Result<void>> handle_desktop(SessionState& s, SessionEvent event) {
  // A named local: GCC 12 destroys an aggregate built inside a co_await
  // expression twice.
  const auto handlers = Overload{
    [&](ev::Input& e) { return desktop_input(s, std::move(e)); },
    [&](ev::Settings& e) -> asio::awaitable<Result<void>> {
      // Stored before the loop because stream_settings reads it. Each running stream then gets the
      // new settings under its own cap.
      s.quality = e.settings;
      for (std::size_t n = 0; n < kStreamSlots; ++n)
        if (auto& p = s.desktop.streams[n]) p->update_settings(stream_settings(s, n));
      co_return Result<void>{};
    },
    [&](ev::Keyframe& e) -> asio::awaitable<Result<void>> {
      // Without a request every running stream sends a keyframe. A stream number of kStreamSlots
      // or more is ignored, which keeps the array access in range.
      if (!e.request) {
        for (auto& p : s.desktop.streams)
          if (p) p->want_keyframe();
      } else if (e.request->stream < kStreamSlots) {
        if (auto& p = s.desktop.streams[e.request->stream]) request_keyframe(*p, e);
      }
      co_return Result<void>{};
    },
    [&](ev::View& e) { return desktop_view(s, std::move(e)); },
    [&](ev::Application&) -> asio::awaitable<Result<void>> { co_return Result<void>{}; },
    [&](ev::Clipboard& e) -> asio::awaitable<Result<void>> {
      if (s.clipboard && s.parts.clipboard) s.parts.clipboard->apply_text(std::move(e.text));
      co_return Result<void>{};
    },
    [&](ev::RemoteFiles& e) -> asio::awaitable<Result<void>> {
      // An offer that the clipboard doesn't take is still answered, through the decline part.
      if (s.clipboard && s.parts.clipboard) {
        s.parts.clipboard->apply_files(std::move(e));
      } else if (s.parts.files) {
        s.parts.files->decline(std::move(e));
      }
      co_return Result<void>{};
    },
    [&](ev::Audio& e) -> asio::awaitable<Result<void>> {
      if (!e.enabled) {
        s.audio_subscription.reset();
        co_return Result<void>{};
      }
      // A second enable keeps the one subscription the session has.
      if (s.audio_subscription || !s.parts.sound) co_return Result<void>{};
      auto sub = s.parts.sound->subscribe_audio();
      if (!sub) co_return std::unexpected(std::move(sub.error()));
      s.audio_subscription = std::move(*sub);
      // Status changes up to this version were already told to the controller; only later ones are
      // left for the session to report.
      s.audio_seen = s.audio_subscription->seen_version();
      co_return Result<void>{};
    },
    [&](ev::Mic& e) { return desktop_mic(s, e); },
    [&](ev::Privacy& e) -> asio::awaitable<Result<void>> {
      // Marked even where virtual displays are missing, and for switching privacy off as well as
      // on.
      mark_remote_control(s);
      if (s.parts.virtual_displays) s.parts.virtual_displays->set_privacy(e.on);
      co_return Result<void>{};
    },
    [&](ev::Extend& e) -> asio::awaitable<Result<void>> {
      // Never reported: virtual displays are unavailable here.
      if (!s.desktop.last_extension || !s.parts.virtual_displays) co_return Result<void>{};
      s.parts.virtual_displays->set_extension(e.on);
      // Re-reads the displays at once, so the result doesn't wait for the periodic check.
      co_return co_await handle_displays_changed(s);
    },
    [&](ev::Terminal&) -> asio::awaitable<Result<void>> { co_return Result<void>{}; },
    [&](ev::Chat& e) -> asio::awaitable<Result<void>> {
      // At debug: a controller can send chat as fast as it likes.
      log::get(kSessionTarget)
          ->debug("chat message received from controller session_id={} len={}", s.id, e.text.size());
      co_return Result<void>{};
    },
  };
  // The handlers refer to the closures in `handlers` and to the value inside `event`. Both live in
  // this coroutine's frame, so the handler must be awaited here and not handed on to outlive it.
  co_return co_await std::visit(handlers, event);
}

asio::awaitable<Result<void>> handle_application(SessionState& s, SessionEvent event) {
  auto* apps = s.parts.applications.get();
  if (apps == nullptr) co_return Result<void>{};
  // Works on a copy, so the pointer is off for the window stream while `s.quality` keeps what the
  // controller sent. It reads `s.quality` when called, so new settings must be stored first.
  auto combined = [&] {
    proto::QualitySettings settings = s.quality;
    settings.draw_cursor = false;
    return settings;
  };
  if (auto* e = std::get_if<ev::Settings>(&event)) {
    // Kept even while no stream runs; the next pick starts with them.
    s.quality = e->settings;
    if (apps->running()) apps->update_settings(combined());
  } else if (auto* k = std::get_if<ev::Keyframe>(&event)) {
    // An application session has one stream, number 0, so a request for another is ignored.
    if (k->request && k->request->stream != 0) co_return Result<void>{};
    if (auto* p = apps->running() ? apps->pipeline() : nullptr) request_keyframe(*p, *k);
  } else if (auto* v = std::get_if<ev::View>(&event)) {
    // Only a single view of display 0 fits the one window stream; other views are ignored.
    if (apps->running() && v->views.size() == 1 && v->views.front().display == 0) {
      apps->set_max_short(v->views.front().max_short);
      apps->update_settings(combined());
    }
  } else if (auto* a = std::get_if<ev::Application>(&event)) {
    // A pick before the handshake is confirmed is dropped.
    if (s.confirmed) co_return co_await apps->pick(a->window, combined());
  } else if (auto* f = std::get_if<ev::RemoteFiles>(&event)) {
    if (s.parts.files) s.parts.files->decline(std::move(*f));
  } else if (auto* in = std::get_if<ev::Input>(&event)) {
    // Gamepad events are not singled out: the window's injector ignores them.
    if (!in->events.empty()) apps->queue_input(std::move(in->events));
  }
  co_return Result<void>{};
}

}  // namespace

// Forces the pointer into the picture for view-only sessions and while the independent virtual
// display is shown. It changes a copy, so the controller's own choice returns when neither holds.
proto::QualitySettings desktop_settings(const SessionState& s) {
  proto::QualitySettings settings = s.quality;
  if (s.view_only || s.desktop.saved_view) settings.draw_cursor = true;
  return settings;
}

// Zero means no limit. 1080 and 720 give 720, 0 and 720 give 720, and two zeros give 0.
std::uint16_t combined_max_short(std::uint16_t settings, std::uint16_t stream) {
  if (settings != 0 && stream != 0) return std::min(settings, stream);
  return settings != 0 ? settings : stream;
}

// The signed difference keeps the order right when frame numbers wrap. For `after` 10, a last
// keyframe of 10 gives 0 and a new one is wanted, while 11 gives 1 and it isn't. For `after`
// 4294967294, a last keyframe of 2 gives 4, so it counts as later.
bool keyframe_wanted(std::uint32_t last_keyframe, std::uint32_t after) {
  return last_keyframe == 0 || static_cast<std::int32_t>(last_keyframe - after) < 1;
}

// The view-only filter must come first, since terminal events are then handled for every session
// kind. What is left goes by kind, and a terminal session drops it.
asio::awaitable<Result<void>> handle_event(SessionState& s, SessionEvent event) {
  if (s.view_only && !view_only_handles(event)) co_return Result<void>{};
  if (auto* t = std::get_if<ev::Terminal>(&event)) {
    // Without a terminal service the request goes into the session's own queue instead.
    if (s.terminals) {
      co_await s.terminals->serve(std::move(t->request));
    } else {
      link::host::queue_terminal_event(s.in.queue, t->request);
    }
    co_return Result<void>{};
  }
  switch (s.kind) {
    case Kind::Desktop: co_return co_await handle_desktop(s, std::move(event));
    case Kind::Application: co_return co_await handle_application(s, std::move(event));
    case Kind::Terminal: break;
  }
  co_return Result<void>{};
}

}  // namespace corvane::host::session
