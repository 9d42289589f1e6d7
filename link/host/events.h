// Session events: what the host streams hand the session loop for everything
// the controller asks of a session, and the conversion of one incoming
// controller message into at most one event, with its size limits, clamps
// and filters.
//
// Events travel on two bounded channels read by the session loop: the
// control lane's (64 events) and the bulk lane's (2 events). `Clipboard` and
// `RemoteFiles` come on the bulk lane's channel, everything else on the
// control lane's. The streams task closes both when it ends; the session
// loop closes one to say it takes no more events from it.
//
// Log target "corvane_link::host::streams".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/warn_once.h"
#include "link/files/remote_clip.h"
#include "proto/controller_msg.h"
#include "proto/file_msg.h"
#include "proto/input.h"
#include "proto/terminal.h"

namespace corvane::link::host {

inline constexpr std::size_t kControlEventDepth = 64;
inline constexpr std::size_t kBulkEventDepth = 2;
inline constexpr std::size_t kMaxClipboardTextBytes = 1'048'576;
inline constexpr std::size_t kMaxChatTextBytes = 4096;
inline constexpr std::size_t kMaxStreamViews = 4;

namespace session_event {

// Never empty.
struct Input {
  std::vector<proto::InputEvent> events;
  bool operator==(const Input&) const = default;
};
// Already clamped (fps 1..120, 100..100000 kbit/s, unknown codec H.264).
struct Settings {
  proto::QualitySettings settings;
  bool operator==(const Settings&) const = default;
};
struct KeyframeRequest {
  std::uint32_t after = 0;
  std::uint8_t stream = 0;
  bool operator==(const KeyframeRequest&) const = default;
};
// Without a request when the host itself wants a keyframe (a media path change).
struct Keyframe {
  std::optional<KeyframeRequest> request;
  bool operator==(const Keyframe&) const = default;
};
// At most four views.
struct View {
  std::vector<proto::StreamView> views;
  bool operator==(const View&) const = default;
};
struct Application {
  std::optional<std::uint32_t> window;
  bool operator==(const Application&) const = default;
};
// At most 1,048,576 bytes.
struct Clipboard {
  std::string text;
  bool operator==(const Clipboard&) const = default;
};
// The controller offered clipboard files: the session's exchange, the kept
// items, the offer's clip number and whether it is a clipboard image.
using RemoteFiles = files::PeerOffer;
struct Audio {
  bool enabled = false;
  bool operator==(const Audio&) const = default;
};
struct Mic {
  bool enabled = false;
  bool operator==(const Mic&) const = default;
};
struct Privacy {
  bool on = false;
  bool operator==(const Privacy&) const = default;
};
struct Extend {
  bool on = false;
  bool operator==(const Extend&) const = default;
};
struct Terminal {
  proto::TermRequest request;
  bool operator==(const Terminal&) const = default;
};
// At most 4096 bytes.
struct Chat {
  std::string text;
  bool operator==(const Chat&) const = default;
};

}  // namespace session_event

using SessionEvent =
    std::variant<session_event::Input, session_event::Settings, session_event::Keyframe, session_event::View,
                 session_event::Application, session_event::Clipboard, session_event::RemoteFiles,
                 session_event::Audio, session_event::Mic, session_event::Privacy, session_event::Extend,
                 session_event::Terminal, session_event::Chat>;

// "Input", "Settings", ... for logs and tests.
std::string_view session_event_name(const SessionEvent& event);

// One lane's events, shared by the streams task (sender) and the session loop.
using SessionEventChannel = Channel<SessionEvent>;

// The event a message asks for, if any. Input loses mouse buttons, touch
// phases and system actions without a name and pad numbers of 4 or more
// (nothing left: no event); settings are clamped; views are cut to four;
// clipboard text over 1 MiB and chat text over 4096 bytes are dropped with a
// warning; `Direct`, `File`, `Fs` and a terminal request of an unknown kind
// give nothing (the streams task handles the first three before this).
std::optional<SessionEvent> to_session_event(proto::ControllerMsg msg);

// A controller can send oversized clipboard texts at will: the warning is
// said once a run, the rest at debug level.
log::WarnOnce& oversized_clipboard_text_warning();

// The views that can be shown of `display_count` displays: in order, at most
// four, each display once, none beyond the last display; display 0 alone
// when nothing is left of a non-empty list of displays.
std::vector<proto::StreamView> normalize_stream_views(const std::vector<proto::StreamView>& views,
                                                      std::uint64_t display_count);

}  // namespace corvane::link::host
