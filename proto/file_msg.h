// Clipboard-file messages: `FileMsg`, with which one side of a session lets the
// other paste files from its clipboard. The owner offers them; the peer
// confirms the offer, lists folders inside it and fetches file contents. The
// bytes of a fetch travel on a file lane of their own, never in `FileMsg`.
// Both directions carry every variant.
//
// `FileMsg` is skippable: the carrying message's single field is declared
// `cbor::skippable(&File::msg, "_0")`, so a variant of a newer peer leaves the
// message without a value (and the receiver hands it to nobody).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/rules.h"

namespace corvane::proto {

// What a `FileEntry` is; other numbers are kept and written back unchanged.
enum class FileKind : std::uint32_t { File = 0, Dir = 1, Link = 2 };

// Why a list or fetch was refused or stopped; other numbers are kept and
// written back unchanged.
enum class FileError : std::uint32_t {
  NotFound = 0,
  Denied = 1,
  Changed = 2,
  Io = 3,
  TooLarge = 4,
  Expired = 5,
  Invalid = 6,
  Busy = 7,
  TooMany = 8,
  Closed = 9,
};

// JSON names of the clipboard bridge and the console ("file", "dir", "link";
// "notFound", "denied", ...); none for another number.
std::optional<std::string_view> file_kind_name(FileKind kind);
std::optional<std::string_view> file_error_name(FileError error);
std::optional<FileKind> file_kind_from_name(std::string_view name);
std::optional<FileError> file_error_from_name(std::string_view name);

// One file, folder or link of an offer or a listing.
struct FileEntry {
  std::vector<std::string> path;  // name components (one for an offered item)
  FileKind kind = FileKind::File;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> mtime;  // ms since the Unix epoch
  std::optional<std::string> target;   // a link's target text
  static constexpr std::string_view kName = "FileEntry";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&FileEntry::path, "path"), cbor::field(&FileEntry::kind, "kind"),
                      cbor::field(&FileEntry::size, "size"), cbor::field(&FileEntry::mtime, "mtime"),
                      cbor::field(&FileEntry::target, "target")};
  }
  bool operator==(const FileEntry&) const = default;
};

// Limits of the protocol.
inline constexpr std::size_t kMaxFileNameBytes = 1024;
inline constexpr std::size_t kMaxFilePathComponents = 64;

// True when `name` may stand as one path component: 1 to 1024 bytes, neither
// "." nor "..", and no NUL, '/' or '\'.
bool is_plain_file_name(std::string_view name);

// True when `path` has 1 to 64 components and each is a plain file name (the
// check of every `List` and `Fetch` path).
bool is_valid_file_path(const std::vector<std::string>& path);

// The number after `previous` of the owner's offers and the requester's
// fetches: one more, 4294967295 followed by 1; 0 never occurs.
constexpr std::uint32_t next_file_number(std::uint32_t previous) {
  return previous == 0xffffffffu ? 1 : previous + 1;
}

namespace file_msg {

// The owner offers its clipboard files (or, with `image`, a clipboard image
// as a single item "clipboard.png").
struct Offer {
  std::uint32_t clip = 0;
  std::vector<FileEntry> items;
  bool image = false;  // written only when true
  static constexpr std::uint64_t kVariant = 0;
  static constexpr std::string_view kName = "Offer";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Offer::clip, "clip"), cbor::field(&Offer::items, "items"),
                      cbor::defaulted(&Offer::image, "image", cbor::kOmitAtDefault)};
  }
  bool operator==(const Offer&) const = default;
};

// The peer has placed offer `clip` on its clipboard.
struct Ready {
  std::uint32_t clip = 0;
  static constexpr std::uint64_t kVariant = 1;
  static constexpr std::string_view kName = "Ready";
  static constexpr auto fields() { return std::tuple{cbor::field(&Ready::clip, "clip")}; }
  bool operator==(const Ready&) const = default;
};

// Asks for one page of a folder's listing, from index `cursor`.
struct List {
  std::uint32_t req = 0;
  std::uint32_t clip = 0;
  std::vector<std::string> path;
  bool recursive = false;
  std::uint32_t cursor = 0;
  static constexpr std::uint64_t kVariant = 2;
  static constexpr std::string_view kName = "List";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&List::req, "req"), cbor::field(&List::clip, "clip"),
                      cbor::field(&List::path, "path"), cbor::field(&List::recursive, "recursive"),
                      cbor::field(&List::cursor, "cursor")};
  }
  bool operator==(const List&) const = default;
};

// One page of a listing; `next` is the cursor of the next page, `error` set
// (with no entries and no `next`) when the listing failed.
struct Listing {
  std::uint32_t req = 0;
  std::vector<FileEntry> entries;
  std::optional<std::uint32_t> next;
  std::optional<FileError> error;
  static constexpr std::uint64_t kVariant = 3;
  static constexpr std::string_view kName = "Listing";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Listing::req, "req"), cbor::field(&Listing::entries, "entries"),
                      cbor::field(&Listing::next, "next"), cbor::field(&Listing::error, "error")};
  }
  bool operator==(const Listing&) const = default;
};

// Asks for the bytes of a file from `offset` up to `size`, with the credit
// limit `until` (no byte at or beyond it is sent).
struct Fetch {
  std::uint32_t fetch = 0;
  std::uint32_t clip = 0;
  std::vector<std::string> path;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> mtime;  // ms since the Unix epoch, carried only
  std::uint64_t until = 0;
  static constexpr std::uint64_t kVariant = 4;
  static constexpr std::string_view kName = "Fetch";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Fetch::fetch, "fetch"), cbor::field(&Fetch::clip, "clip"),
                      cbor::field(&Fetch::path, "path"),   cbor::field(&Fetch::offset, "offset"),
                      cbor::field(&Fetch::size, "size"),   cbor::field(&Fetch::mtime, "mtime"),
                      cbor::field(&Fetch::until, "until")};
  }
  bool operator==(const Fetch&) const = default;
};

// Raises the credit limit of a running fetch.
struct Credit {
  std::uint32_t fetch = 0;
  std::uint64_t until = 0;
  static constexpr std::uint64_t kVariant = 5;
  static constexpr std::string_view kName = "Credit";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Credit::fetch, "fetch"), cbor::field(&Credit::until, "until")};
  }
  bool operator==(const Credit&) const = default;
};

struct Cancel {
  std::uint32_t fetch = 0;
  static constexpr std::uint64_t kVariant = 6;
  static constexpr std::string_view kName = "Cancel";
  static constexpr auto fields() { return std::tuple{cbor::field(&Cancel::fetch, "fetch")}; }
  bool operator==(const Cancel&) const = default;
};

struct Failed {
  std::uint32_t fetch = 0;
  FileError error = FileError::NotFound;
  static constexpr std::uint64_t kVariant = 7;
  static constexpr std::string_view kName = "Failed";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Failed::fetch, "fetch"), cbor::field(&Failed::error, "error")};
  }
  bool operator==(const Failed&) const = default;
};

}  // namespace file_msg

struct FileMsg : std::variant<file_msg::Offer, file_msg::Ready, file_msg::List, file_msg::Listing,
                              file_msg::Fetch, file_msg::Credit, file_msg::Cancel, file_msg::Failed> {
  using variant::variant;
  static constexpr std::string_view kName = "FileMsg";
};
CORVANE_CBOR_WIRE_EXTERN(FileMsg);

// True for the variants that travel on the bulk lane (`Offer`, `Listing`);
// the others take the control lane.
bool file_msg_is_bulk(const FileMsg& msg);

// Reads the optional `FileMsg` of `ControllerMsg::File` / `HostMsg::File`:
// the value, or none for null, undefined or a variant of a newer peer.
cbor::DecodeResult<std::optional<FileMsg>> decode_file_msg(cbor::Reader& r);

}  // namespace corvane::proto
