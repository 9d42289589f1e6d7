// What the web UI sends in console text frames, decoded strictly: a request
// is an optional "id" and either a call (answered through the console) or a
// command (acting on one controller session). Members are matched by their
// exact camelCase names in any order; unknown members are skipped, a repeated
// member or a value of the wrong JSON type or range fails the whole request,
// integers must be written as integers, and a record may also be given as an
// array of its members in order. Meaning checks (a six-digit code, frame
// rate ranges) belong to whoever carries the request out.
//
// Pure functions of the text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "link/console/json.h"
#include "link/controller/connect.h"
#include "proto/controller_msg.h"
#include "proto/file_msg.h"
#include "proto/fs.h"
#include "proto/input.h"
#include "proto/terminal.h"

namespace corvane::link::console {

// The one message of a body that is neither a call nor a command.
inline constexpr std::string_view kNoVariantText = "data did not match any variant of untagged enum Call";

// The console's names of the codecs ("h264", "h265", "av1").
std::optional<std::string_view> console_codec_name(proto::Codec codec);

// ---- calls ----
namespace call {
struct AppInfo {};
struct Connect {
  std::string code;
  std::uint32_t ch = 0;
  bool clipboard = false;
  controller::ConnectOptions options;
};
struct Ping {};
struct OfferFiles {
  std::uint32_t sid = 0;
  std::vector<proto::FileEntry> items;
};
struct FileListed {
  std::uint32_t req = 0;
  std::vector<proto::FileEntry> entries;
  std::optional<proto::FileError> error;
};
struct RemoteList {
  std::uint32_t sid = 0;
  std::uint32_t clip = 0;
  std::vector<std::string> path;
  bool recursive = false;
};
struct RemoteRead {
  std::uint32_t sid = 0;
  std::uint32_t clip = 0;
  std::uint32_t file = 0;
  std::uint32_t req = 0;
  std::vector<std::string> path;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> mtime;
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
};
struct RemoteClose {
  std::uint32_t sid = 0;
  std::uint32_t file = 0;
};
}  // namespace call

// Variant order = the call's index.
using Call = std::variant<call::AppInfo, call::Connect, call::Ping, call::OfferFiles, call::FileListed,
                          call::RemoteList, call::RemoteRead, call::RemoteClose>;

// ---- commands ----
namespace command {
struct Input {
  std::uint32_t sid = 0;
  std::vector<proto::InputEvent> events;
};
struct Settings {
  std::uint32_t sid = 0;
  proto::QualitySettings settings;
};
struct Keyframe {
  std::uint32_t sid = 0;
  std::uint8_t stream = 0;
};
struct Application {
  std::uint32_t sid = 0;
  std::optional<std::uint32_t> window;
};
struct Display {
  std::uint32_t sid = 0;
  std::uint8_t index = 0;
};
struct View {
  std::uint32_t sid = 0;
  std::vector<proto::StreamView> streams;
};
struct Audio {
  std::uint32_t sid = 0;
  bool enabled = false;
};
struct Mic {
  std::uint32_t sid = 0;
  bool enabled = false;
};
struct Privacy {
  std::uint32_t sid = 0;
  bool on = false;
};
struct Extend {
  std::uint32_t sid = 0;
  bool on = false;
};
struct Clipboard {
  std::uint32_t sid = 0;
  std::string text;
};
struct ClipboardSync {
  std::uint32_t sid = 0;
  bool enabled = false;
};
struct ClipboardCleared {
  std::uint32_t sid = 0;
};
struct Ack {
  std::uint32_t sid = 0;
  std::uint32_t seq = 0;
  std::uint8_t stream = 0;
};
struct Disconnect {
  std::uint32_t sid = 0;
};
// The resume point as the web UI gives it: the token is checked when the
// command is carried out.
struct TerminalResume {
  std::string token;
  std::uint64_t offset = 0;
};
struct TerminalOpen {
  std::uint32_t sid = 0;
  std::uint32_t term = 0;
  proto::TermSize size;
  std::optional<TerminalResume> resume;
};
struct TerminalInput {
  std::uint32_t sid = 0;
  std::uint32_t term = 0;
  std::string data;
};
struct TerminalResize {
  std::uint32_t sid = 0;
  std::uint32_t term = 0;
  proto::TermSize size;
};
struct TerminalAck {
  std::uint32_t sid = 0;
  std::uint32_t term = 0;
  std::uint64_t offset = 0;
};
struct TerminalClose {
  std::uint32_t sid = 0;
  std::uint32_t term = 0;
};
struct Chat {
  std::uint32_t sid = 0;
  std::string text;
};
// fsRoots ... fsUploadStart and fsCancel: the request as it goes to the host.
struct Fs {
  std::uint32_t sid = 0;
  proto::FsRequest request;
};
// fsUploadChunk: the data still in base64 (checked when carried out).
struct FsUploadChunk {
  std::uint32_t sid = 0;
  std::uint32_t transfer_id = 0;
  std::uint64_t offset = 0;
  std::string data_base64;
  bool eof = false;
};
}  // namespace command

using Command =
    std::variant<command::Input, command::Settings, command::Keyframe, command::Application, command::Display,
                 command::View, command::Audio, command::Mic, command::Privacy, command::Extend,
                 command::Clipboard, command::ClipboardSync, command::ClipboardCleared, command::Ack,
                 command::Disconnect, command::TerminalOpen, command::TerminalInput, command::TerminalResize,
                 command::TerminalAck, command::TerminalClose, command::Chat, command::Fs,
                 command::FsUploadChunk>;

using RequestBody = std::variant<Call, Command>;

struct Request {
  std::optional<std::uint32_t> id;
  RequestBody body;
};

// The whole frame: one JSON object, its "id" (null or a u32, once), then the
// other members as a call, else as a command, else `kNoVariantText`.
Result<Request> decode_console_request(std::string_view text);
// The frame read as an object holding only "id" (every other member
// skipped): the id to answer a frame that failed to decode.
Result<std::optional<std::uint32_t>> decode_console_request_id(std::string_view text);

// The members of the request in order (an "id" among them is skipped).
Result<Call> decode_console_call(std::span<const JsonMember> members);
Result<Command> decode_console_command(std::span<const JsonMember> members);
Result<proto::InputEvent> decode_input_event(const JsonValue& value);

// The shared records.
Result<proto::QualitySettings> decode_quality_settings(const JsonValue& value);
Result<proto::StreamView> decode_stream_view(const JsonValue& value);
Result<proto::TermSize> decode_term_size(const JsonValue& value);
Result<proto::FileEntry> decode_file_entry(const JsonValue& value);

// The defaults of a connect that gives no "settings".
proto::QualitySettings default_quality_settings();

}  // namespace corvane::link::console
