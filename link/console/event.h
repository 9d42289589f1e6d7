// What a controller session tells the web UI: the 27 kinds of session event,
// each written inside a console "event" message as one JSON object whose
// first key "type" names the kind, then its keys in a fixed order, optional
// values as null. Named values from a newer host that this program has no
// name for are written as their number.
//
// The controller link's receive side builds these values from the host's
// messages; the console writes them (`write_session_event_json`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "link/problem.h"
#include "proto/controller_msg.h"
#include "proto/file_msg.h"
#include "proto/fs.h"
#include "proto/host_msg.h"
#include "proto/input.h"
#include "proto/notice.h"
#include "proto/terminal.h"

namespace corvane::link::console {

namespace event {
struct Hello {
  std::string hostname;
  std::string os;
  std::string version;
  std::vector<proto::DisplayInfo> displays;
  std::uint8_t current = 0;
  std::vector<std::uint8_t> shown;
  std::uint8_t max_streams = 1;
  std::vector<proto::Codec> codecs;
  proto::HostPlatform platform = proto::HostPlatform::Windows;
  bool touch = false;
  std::vector<proto::SystemAction> actions;
};
struct Encoder {
  std::uint8_t stream = 0;
  proto::Codec codec = proto::Codec::H264;
  std::string name;
  bool hardware = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct Displays {
  std::vector<proto::DisplayInfo> displays;
  std::uint8_t current = 0;
  std::vector<std::uint8_t> shown;
};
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
};
struct Notice {
  proto::Notice notice;
};
struct Clipboard {
  std::string text;
};
struct ClipboardFiles {
  std::uint32_t clip = 0;
  std::vector<proto::FileEntry> items;
};
struct FileError {
  std::string name;
  proto::FileError error = proto::FileError::NotFound;
};
struct Mic {
  proto::MicState state = proto::MicState::Unsupported;
  std::optional<std::string> detail;
};
struct Privacy {
  proto::PrivacyState state = proto::PrivacyState::Unavailable;
  std::optional<std::string> detail;
};
struct Extension {
  proto::ExtensionState state = proto::ExtensionState::Unavailable;
};
struct Applications {
  proto::ApplicationsState state = proto::ApplicationsState::Choose;
  std::vector<proto::AppWindow> windows;
  std::uint32_t first_seq = 0;
};
struct Gamepad {
  proto::GamepadSupport state = proto::GamepadSupport::Unsupported;
  std::optional<std::string> detail;
};
struct Rumble {
  std::uint8_t pad = 0;
  std::uint8_t large = 0;
  std::uint8_t small = 0;
};
struct TerminalOpened {
  std::uint32_t term = 0;
  proto::ResumeToken token{};  // written as 32 lower-case hex digits
  std::uint64_t offset = 0;
  bool resumed = false;
};
struct TerminalOutput {
  std::uint32_t term = 0;
  std::string data;  // the output as UTF-8 text
  std::uint32_t bytes = 0;  // the output bytes it stands for
};
struct TerminalExited {
  std::uint32_t term = 0;
  std::optional<std::int32_t> code;
};
struct TerminalFailed {
  std::uint32_t term = 0;
  proto::TermError error = proto::TermError::Unavailable;
  std::optional<std::string> detail;
};
struct Chat {
  std::string sender;
  std::string text;
};
struct FsRoots {
  std::uint32_t req_id = 0;
  std::vector<proto::FsEntry> entries;
  std::optional<std::string> home;
};
struct FsListed {
  std::uint32_t req_id = 0;
  std::string path;
  std::optional<std::string> parent;
  std::vector<proto::FsEntry> entries;
  bool truncated = false;
};
struct FsOk {
  std::uint32_t req_id = 0;
};
struct FsError {
  std::optional<std::uint32_t> req_id;
  std::optional<std::uint32_t> transfer_id;
  proto::FsErrorCode code = proto::FsErrorCode::Io;
  std::string message;
};
struct FsDownloadMeta {
  std::uint32_t transfer_id = 0;
  std::string name;
  std::uint64_t size = 0;
};
struct FsDownloadChunk {
  std::uint32_t transfer_id = 0;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> data;  // written as standard base64 with padding
  bool eof = false;
};
struct FsUploadAck {
  std::uint32_t transfer_id = 0;
  std::uint64_t offset = 0;
  bool done = false;
};
struct Closed {
  Problem reason;
  bool retry = false;
};
}  // namespace event

// Variant order = the kinds' index.
using SessionEvent =
    std::variant<event::Hello, event::Encoder, event::Displays, event::Stats, event::Notice, event::Clipboard,
                 event::ClipboardFiles, event::FileError, event::Mic, event::Privacy, event::Extension,
                 event::Applications, event::Gamepad, event::Rumble, event::TerminalOpened,
                 event::TerminalOutput, event::TerminalExited, event::TerminalFailed, event::Chat, event::FsRoots,
                 event::FsListed, event::FsOk, event::FsError, event::FsDownloadMeta, event::FsDownloadChunk,
                 event::FsUploadAck, event::Closed>;

// The event's "type" name.
std::string_view session_event_type(const SessionEvent& event);

// Appends the event's JSON object.
void write_session_event_json(std::string& out, const SessionEvent& event);
// {"kind": name, then the kind's detail keys}.
void write_problem_json(std::string& out, const Problem& problem);
// A FileEntry with all five keys; a kind without a name as its number.
void write_file_entry_json(std::string& out, const proto::FileEntry& entry);

}  // namespace corvane::link::console
