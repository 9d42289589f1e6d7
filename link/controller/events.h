// What a controller session tells its web UI: the `SessionEvent` values
// (written by the console service as the "event" message's JSON object,
// "type" first, in the variant's order below) and the `ConsoleSink` through
// which a session hands events and media packets to its console.
//
// Named values reuse the wire enumerations: a number this version has no
// name for stays in the enumeration as it came (a newer host's value) and
// is written as that number. The session's receive side replaces such
// numbers where the event may not carry them (hello's codecs, actions and
// platform; the states of mic, privacy, extension, applications, gamepad;
// a terminal's error), so a number reaches the console only as the codec of
// "encoder", the kind of a file entry and a file error.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "link/problem.h"
#include "proto/file_msg.h"
#include "proto/fs.h"
#include "proto/host_msg.h"
#include "proto/notice.h"
#include "proto/terminal.h"

namespace corvane::link::controller {

namespace event {

// "hello": the host's hello with `shown` never empty, `max_streams` 1..4 and
// only codecs, actions and a platform this version names.
struct Hello {
  std::string hostname;
  std::string os;
  std::string version;
  std::vector<proto::DisplayInfo> displays;
  std::uint8_t current = 0;
  std::vector<std::uint8_t> shown;
  std::uint8_t max_streams = 1;
  std::vector<proto::Codec> codecs;
  proto::HostPlatform platform = proto::HostPlatform::Linux;
  bool touch = false;
  std::vector<proto::SystemAction> actions;
  bool operator==(const Hello&) const = default;
};
struct Encoder {
  std::uint8_t stream = 0;
  proto::Codec codec = proto::Codec::H264;
  std::string name;
  bool hardware = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Encoder&) const = default;
};
struct Displays {
  std::vector<proto::DisplayInfo> displays;
  std::uint8_t current = 0;
  std::vector<std::uint8_t> shown;  // never empty
  bool operator==(const Displays&) const = default;
};
// Rates over the last statistics tick; round trip and jitter in ms, absent
// until measured; the size of stream 0's last frame; frames since the start.
struct Stats {
  float fps = 0;
  float kbps = 0;
  std::optional<float> rtt_ms;
  std::optional<float> jitter_ms;
  float stall_pct = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint64_t frames = 0;
  bool direct = false;
  bool operator==(const Stats&) const = default;
};
struct Notice {
  proto::Notice notice;
  bool operator==(const Notice&) const = default;
};
struct Clipboard {
  std::string text;
  bool operator==(const Clipboard&) const = default;
};
struct ClipboardFiles {
  std::uint32_t clip = 0;
  std::vector<proto::FileEntry> items;
  bool operator==(const ClipboardFiles&) const = default;
};
struct FileError {
  std::string name;
  proto::FileError error = proto::FileError::NotFound;
  bool operator==(const FileError&) const = default;
};
struct Mic {
  proto::MicState state = proto::MicState::Unsupported;
  std::optional<std::string> detail;
  bool operator==(const Mic&) const = default;
};
struct Privacy {
  proto::PrivacyState state = proto::PrivacyState::Unavailable;
  std::optional<std::string> detail;
  bool operator==(const Privacy&) const = default;
};
struct Extension {
  proto::ExtensionState state = proto::ExtensionState::Unavailable;
  bool operator==(const Extension&) const = default;
};
struct Applications {
  proto::ApplicationsState state = proto::ApplicationsState::Choose;
  std::vector<proto::AppWindow> windows;
  std::uint32_t first_seq = 0;
  bool operator==(const Applications&) const = default;
};
struct Gamepad {
  proto::GamepadSupport state = proto::GamepadSupport::Unsupported;
  std::optional<std::string> detail;
  bool operator==(const Gamepad&) const = default;
};
struct Rumble {
  std::uint8_t pad = 0;
  std::uint8_t large = 0;
  std::uint8_t small = 0;
  bool operator==(const Rumble&) const = default;
};
struct TerminalOpened {
  std::uint32_t term = 0;
  std::string token;  // 32 lower-case hex digits
  std::uint64_t offset = 0;
  bool resumed = false;
  bool operator==(const TerminalOpened&) const = default;
};
// `bytes`: the output bytes `data` stands for (the UI acknowledges by it).
struct TerminalOutput {
  std::uint32_t term = 0;
  std::string data;
  std::uint32_t bytes = 0;
  bool operator==(const TerminalOutput&) const = default;
};
struct TerminalExited {
  std::uint32_t term = 0;
  std::optional<std::int32_t> code;
  bool operator==(const TerminalExited&) const = default;
};
struct TerminalFailed {
  std::uint32_t term = 0;
  proto::TermError error = proto::TermError::Unavailable;
  std::optional<std::string> detail;
  bool operator==(const TerminalFailed&) const = default;
};
struct Chat {
  std::string sender;
  std::string text;
  bool operator==(const Chat&) const = default;
};
struct FsRoots {
  std::uint32_t req_id = 0;
  std::vector<proto::FsEntry> entries;
  std::optional<std::string> home;
  bool operator==(const FsRoots&) const = default;
};
struct FsListed {
  std::uint32_t req_id = 0;
  std::string path;
  std::optional<std::string> parent;
  std::vector<proto::FsEntry> entries;
  bool truncated = false;
  bool operator==(const FsListed&) const = default;
};
struct FsOk {
  std::uint32_t req_id = 0;
  bool operator==(const FsOk&) const = default;
};
struct FsError {
  std::optional<std::uint32_t> req_id;
  std::optional<std::uint32_t> transfer_id;
  proto::FsErrorCode code = proto::FsErrorCode::Io;
  std::string message;
  bool operator==(const FsError&) const = default;
};
struct FsDownloadMeta {
  std::uint32_t transfer_id = 0;
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const FsDownloadMeta&) const = default;
};
struct FsDownloadChunk {
  std::uint32_t transfer_id = 0;
  std::uint64_t offset = 0;
  std::string data_base64;  // standard alphabet, "=" padding
  bool eof = false;
  bool operator==(const FsDownloadChunk&) const = default;
};
struct FsUploadAck {
  std::uint32_t transfer_id = 0;
  std::uint64_t offset = 0;
  bool done = false;
  bool operator==(const FsUploadAck&) const = default;
};
// The session is over; `retry`: the web UI may connect again by itself.
struct Closed {
  Problem reason;
  bool retry = true;
  bool operator==(const Closed&) const = default;
};

}  // namespace event

// Index order is the kinds' order: 0 "hello" ... 26 "closed".
using SessionEvent =
    std::variant<event::Hello, event::Encoder, event::Displays, event::Stats, event::Notice, event::Clipboard,
                 event::ClipboardFiles, event::FileError, event::Mic, event::Privacy, event::Extension,
                 event::Applications, event::Gamepad, event::Rumble, event::TerminalOpened,
                 event::TerminalOutput, event::TerminalExited, event::TerminalFailed, event::Chat, event::FsRoots,
                 event::FsListed, event::FsOk, event::FsError, event::FsDownloadMeta, event::FsDownloadChunk,
                 event::FsUploadAck, event::Closed>;

// The "type" text of each kind, in index order.
inline constexpr std::array<std::string_view, std::variant_size_v<SessionEvent>> kSessionEventTypes{
    "hello",          "encoder",        "displays",       "stats",          "notice",       "clipboard",
    "clipboardFiles", "fileError",      "mic",            "privacy",        "extension",    "applications",
    "gamepad",        "rumble",         "terminalOpened", "terminalOutput", "terminalExited",
    "terminalFailed", "chat",           "fsRoots",        "fsListed",       "fsOk",         "fsError",
    "fsDownloadMeta", "fsDownloadChunk", "fsUploadAck",   "closed"};

inline std::string_view session_event_type(const SessionEvent& e) { return kSessionEventTypes[e.index()]; }

// The events of kind T among `events`, in their order.
template <class T>
std::vector<T> events_of(const std::vector<SessionEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    if (const auto* v = std::get_if<T>(&e)) out.push_back(*v);
  }
  return out;
}

// One session's way to its web UI, made by the console for the session's
// channel. Both calls never wait and may come from any task; each answers
// false when the console refused the message (gone, or over its budget).
// An empty function takes everything and delivers it nowhere.
inline constexpr std::string_view kConsoleClosedText = "the console was closed";
inline constexpr std::string_view kConsoleBehindText = "the host sent more than the console could take";

struct ConsoleSink {
  // A media packet (MediaHeader first: video, cursor or sound), moved on.
  std::function<bool(std::vector<std::uint8_t> packet)> media;
  std::function<bool(SessionEvent event)> event;
  // Set while the console refuses this session's output because the session
  // has filled its share of the console's queue (the console itself is
  // still there); null when the console keeps no share per session.
  std::shared_ptr<const std::atomic<bool>> behind;

  bool forward_media(std::vector<std::uint8_t> packet) const { return !media || media(std::move(packet)); }
  bool send_event(SessionEvent e) const { return !event || event(std::move(e)); }
  // Why the console refused: the session's error when it can't go on.
  std::string_view refusal() const { return behind && behind->load() ? kConsoleBehindText : kConsoleClosedText; }
};

}  // namespace corvane::link::controller
