// The clip pipe's messages and frames. The pipe joins the host agent (the
// server end) and the signed-in user's tray process (the client end) of one
// session. A frame is a u32 LE length of its JSON text, a u32 LE length of
// its data bytes, the JSON text of one `Msg` (a tagged object, tag "t") and
// the raw data, which only a `data` reply carries. The reading end refuses
// JSON over 16 MiB and data over 2 MiB before reading either.
//
// File entries and file errors have the JSON forms the console protocol
// uses: an entry's "mtime" is always written (null when unknown), its
// "target" only for a link that has one; a file error is its name, or its
// number when it has none.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "proto/file_msg.h"

namespace corvane::winsvc::clip {

inline constexpr std::uint32_t kMaxFrameJson = 16'777'216;
inline constexpr std::uint32_t kMaxFrameData = 2'097'152;
// What one read asks for at most, so that a data reply stays in its limit.
inline constexpr std::uint32_t kMaxReadLength = 1'048'576;
// What the reading end takes in one message beside the frame's limits: the
// entries of one list (a listing of the peer's files gives up past
// 100,000), the names and paths of all its lists together (an entry's path
// components included), and the JSON text of one entry. Both ends read
// with these, and a writer checks a message it can't bound otherwise with
// `fits_clip_reader` before sending it.
inline constexpr std::size_t kMaxListEntries = 100'000;
inline constexpr std::size_t kMaxMessageNames = 1'048'576;
inline constexpr std::size_t kMaxEntryJson = 65'536;

using Names = std::vector<std::string>;  // path components below a root
using Paths = std::vector<std::string>;  // whole local paths
using Entries = std::vector<proto::FileEntry>;
using FileError = proto::FileError;

namespace msg {
struct Place {
  std::uint64_t key = 0;
  Entries items;
};
struct Withdraw {
  std::uint64_t key = 0;
};
struct Local {
  std::uint64_t req = 0, id = 0;
  Paths paths;
};
struct LocalList {
  std::uint64_t req = 0, id = 0;
  Names path;
};
struct LocalOpen {
  std::uint64_t req = 0, id = 0, file = 0;
  Names path;
  std::uint64_t offset = 0;
};
struct LocalRead {
  std::uint64_t req = 0, file = 0;
  std::uint32_t len = 0;
};
struct LocalClose {
  std::uint64_t file = 0;
};
struct LocalDrop {
  std::uint64_t id = 0;
};
struct ReadCopied {
  std::uint64_t req = 0;
};
struct Ready {
  std::uint64_t key = 0;
};
struct Items {
  std::uint64_t req = 0;
  Entries items;
};
struct Copied {
  std::uint64_t req = 0;
  Paths paths;
  std::optional<std::string> error;  // text, not a FileError
};
struct Opened {
  std::uint64_t req = 0;
  std::optional<proto::FileEntry> entry;
  std::optional<FileError> error;
};
struct RemoteList {
  std::uint64_t req = 0, key = 0;
  Names path;
  bool recursive = false;
};
struct RemoteRead {
  std::uint64_t req = 0, key = 0, file = 0;
  Names path;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> mtime;
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
};
struct RemoteClose {
  std::uint64_t file = 0;
};
struct Listed {
  std::uint64_t req = 0;
  Entries entries;
  std::optional<FileError> error;
};
struct Data {
  std::uint64_t req = 0;
  std::optional<FileError> error;
  bool eof = false;
};
}  // namespace msg

// In the order of their tags' list in the unknown-variant error.
using Msg = std::variant<msg::Place, msg::Withdraw, msg::Local, msg::LocalList, msg::LocalOpen, msg::LocalRead,
                         msg::LocalClose, msg::LocalDrop, msg::ReadCopied, msg::Ready, msg::Items, msg::Copied,
                         msg::Opened, msg::RemoteList, msg::RemoteRead, msg::RemoteClose, msg::Listed, msg::Data>;

// Compact JSON, members in their fixed order. Fails only for a local path
// that isn't valid UTF-8 ("path contains invalid UTF-8 characters").
Result<std::string> msg_to_json(const Msg& message);
// The message of one JSON text: "t" anywhere (exactly once), unknown
// members skipped, repeated members, missing required ones, wrong types and
// out-of-range numbers refused.
Result<Msg> msg_from_json(std::string_view text);

// Whether the reading end takes `message` whole: its JSON text within
// kMaxFrameJson and its lists within the limits above; else which limit it
// passes (or why it can't be written at all).
Result<void> fits_clip_reader(const Msg& message);

// A listed reply of `entries`, or, when the reading end wouldn't take it
// whole, one of no entries with `tooMany`: either end's listing answers so.
msg::Listed bounded_listing(std::uint64_t req, Entries entries);

// Whether `text` is UTF-8 (what a local path must be to travel).
bool is_valid_utf8(std::string_view text);

// The form log lines show a message in (`Ready { key: 7 }`).
std::string debug_form(const Msg& message);

// One frame in memory.
struct ClipPipeFrame {
  Msg message;
  std::vector<std::uint8_t> data;
};

// A byte stream one end reads; `read_some` answers 0 at the end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<std::size_t> read_some(std::span<std::uint8_t> buffer) = 0;
};
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Result<void> write_all(std::span<const std::uint8_t> bytes) = 0;
};

// The header, then the JSON text and the data as one write each. No limit
// check: the reader enforces them.
Result<void> write_clip_frame(ByteWriter& pipe, const Msg& message, std::span<const std::uint8_t> data);
// None at the end of the pipe before a whole header (the normal close);
// "a clipboard pipe message is too large" over a limit, before reading on;
// "early eof" inside a section; "bad clipboard pipe message" (its cause the
// decoder's) for JSON that isn't one message.
Result<std::optional<ClipPipeFrame>> read_clip_frame(ByteReader& pipe);

// The same in its three steps, for a reader that may give up between them
// (and so hold nothing of a frame it no longer wants): the header, checked
// against the limits; the two sections it announces; their decoding.
struct ClipFrameHeader {
  std::uint32_t json_length = 0, data_length = 0;
  std::size_t bytes() const { return std::size_t{json_length} + data_length; }
};
struct RawClipFrame {
  std::vector<std::uint8_t> json, data;
};
Result<std::optional<ClipFrameHeader>> read_clip_frame_header(ByteReader& pipe);
Result<RawClipFrame> read_clip_frame_sections(ByteReader& pipe, ClipFrameHeader header);
Result<ClipPipeFrame> decode_clip_frame(RawClipFrame raw);

}  // namespace corvane::winsvc::clip
