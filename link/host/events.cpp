/*
 * Turns one decoded controller message into at most one event for the session loop, applying the
 * limits that need nothing but the message itself. `to_session_event` visits the message with
 * `Convert`, whose overloads move the payload into the matching event or return nothing to drop
 * it. Oversized clipboard texts share one process-wide warning state, so their log level depends
 * on earlier messages. Which displays exist isn't known during conversion, so
 * `normalize_stream_views` is a separate step that takes the display count.
 */
#include "link/host/events.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace corvane::link::host {

namespace {

constexpr std::string_view kEventsLogTarget = "corvane_link::host::streams";

// An enum value cast from an unknown number has no name, so having a name is the test for being a
// known value.
bool is_named(proto::MouseButton b) { return proto::mouse_button_name(b).has_value(); }
bool is_named(proto::TouchPhase p) { return proto::touch_phase_name(p).has_value(); }
bool is_named(proto::SystemAction a) { return proto::system_action_name(a).has_value(); }

// Events the host can act on; the others are left out silently.
bool keeps(const proto::InputEvent& event) {
  namespace ie = proto::input_event;
  if (auto* b = std::get_if<ie::MouseButton>(&event)) return is_named(b->button);
  if (auto* t = std::get_if<ie::Touch>(&event)) return is_named(t->phase);
  if (auto* s = std::get_if<ie::System>(&event)) return is_named(s->action);
  // Pad numbers index from zero: with four slots, pad 3 stays and pad 4 goes.
  if (auto* g = std::get_if<ie::Gamepad>(&event)) return g->pad < proto::kGamepadSlots;
  if (auto* r = std::get_if<ie::GamepadRemoved>(&event)) return r->pad < proto::kGamepadSlots;
  return true;
}

// Takes each message by mutable reference so that texts and vectors can be moved out. `std::visit`
// needs an overload for every message kind, including those that give no event.
struct Convert {
  std::optional<SessionEvent> operator()(proto::controller_msg::Input& m) const {
    // Filtering comes before the emptiness check, so a message holding only a pad 4 event gives
    // nothing and `Input` stays non-empty.
    std::erase_if(m.events, [](const proto::InputEvent& e) { return !keeps(e); });
    if (m.events.empty()) return std::nullopt;
    return session_event::Input{std::move(m.events)};
  }
  std::optional<SessionEvent> operator()(proto::controller_msg::Settings& m) const {
    return session_event::Settings{proto::clamp_quality_settings(m.settings)};
  }
  std::optional<SessionEvent> operator()(proto::controller_msg::RequestKeyframe& m) const {
    return session_event::Keyframe{session_event::KeyframeRequest{m.after, m.stream}};
  }
  std::optional<SessionEvent> operator()(proto::controller_msg::SelectDisplay& m) const {
    // A single selected display becomes a one-entry view list, so index 2 arrives as the view {2,
    // 0}.
    return session_event::View{{proto::StreamView{m.index, 0}}};
  }
  std::optional<SessionEvent> operator()(proto::controller_msg::View& m) const {
    // Keeps the first four in order. Duplicates and missing displays still count towards the four
    // here.
    if (m.streams.size() > kMaxStreamViews) m.streams.resize(kMaxStreamViews);
    return session_event::View{std::move(m.streams)};
  }
  std::optional<SessionEvent> operator()(proto::controller_msg::Clipboard& m) const {
    if (m.text.size() > kMaxClipboardTextBytes) {
      // The level is warn for the first oversized text of a run and debug for the ones after it.
      log::get(kEventsLogTarget)
          ->log(oversized_clipboard_text_warning().level(), "ignoring an oversized clipboard text len={}", m.text.size());
      return std::nullopt;
    }
    // An accepted text ends the run, so the next oversized one is logged as a warning again.
    oversized_clipboard_text_warning().end_run();
    return session_event::Clipboard{std::move(m.text)};
  }
  std::optional<SessionEvent> operator()(proto::controller_msg::Chat& m) const {
    if (m.text.size() > kMaxChatTextBytes) {
      log::get(kEventsLogTarget)->warn("ignoring oversized chat message len={}", m.text.size());
      return std::nullopt;
    }
    return session_event::Chat{std::move(m.text)};
  }
  std::optional<SessionEvent> operator()(proto::controller_msg::Audio& m) const {
    return session_event::Audio{m.enabled};
  }
  std::optional<SessionEvent> operator()(proto::controller_msg::Mic& m) const {
    return session_event::Mic{m.enabled};
  }
  std::optional<SessionEvent> operator()(proto::controller_msg::Privacy& m) const {
    return session_event::Privacy{m.on};
  }
  std::optional<SessionEvent> operator()(proto::controller_msg::Extend& m) const {
    return session_event::Extend{m.on};
  }
  std::optional<SessionEvent> operator()(proto::controller_msg::Application& m) const {
    return session_event::Application{m.window};
  }
  std::optional<SessionEvent> operator()(proto::controller_msg::Terminal& m) const {
    // An absent request has to be caught before the dereference below.
    if (!m.request) return std::nullopt;
    return session_event::Terminal{std::move(*m.request)};
  }
  std::optional<SessionEvent> operator()(proto::controller_msg::Direct&) const { return std::nullopt; }
  std::optional<SessionEvent> operator()(proto::controller_msg::File&) const { return std::nullopt; }
  std::optional<SessionEvent> operator()(proto::controller_msg::Fs&) const { return std::nullopt; }
};

}  // namespace

std::string_view session_event_name(const SessionEvent& event) {
  static constexpr std::string_view kNames[] = {"Input",  "Settings", "Keyframe", "View",   "Application",
                                                "Clipboard", "RemoteFiles", "Audio", "Mic", "Privacy",
                                                "Extend", "Terminal", "Chat"};
  // Checks only the count: the names must also stand in the variant's order, because `index()`
  // picks them.
  static_assert(std::size(kNames) == std::variant_size_v<SessionEvent>);
  return kNames[event.index()];
}

log::WarnOnce& oversized_clipboard_text_warning() {
  static log::WarnOnce once;
  return once;
}

std::optional<SessionEvent> to_session_event(proto::ControllerMsg msg) {
  // `msg` is passed as an lvalue because `Convert` takes non-const references. It is this
  // function's own copy, so moving out of it leaves the caller's message intact.
  return std::visit(Convert{}, msg);
}

std::vector<proto::StreamView> normalize_stream_views(const std::vector<proto::StreamView>& views,
                                                      std::uint64_t display_count) {
  std::vector<proto::StreamView> out;
  for (const auto& v : views) {
    // Counts accepted views only, so rejected entries use up no slot.
    if (out.size() == kMaxStreamViews) break;
    if (v.display >= display_count) continue;
    // The first view of a display wins, even if a later one differs in its other field.
    if (std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.display == v.display; })) continue;
    out.push_back(v);
  }
  if (out.empty() && display_count > 0) out.push_back(proto::StreamView{0, 0});
  return out;
}

}  // namespace corvane::link::host
