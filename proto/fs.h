// File-manager messages: `FsRequest` (controller to host, inside
// `ControllerMsg::Fs`) and `FsResponse` (host to controller, inside
// `HostMsg::Fs`), with the entry record `FsEntry`.
//
// One-shot operations (roots, listing, new folder, rename, delete) are matched
// by the controller's `req_id`, downloads and uploads by its `transfer_id`.
// Both unions are skippable: the carrying message's single field is declared
// `cbor::skippable(&Fs::request, "_0")`, so a variant of a newer peer (0 is
// unassigned too) leaves the message without a value and gets no answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/rules.h"

namespace corvane::proto {

// What an `FsEntry` is; other numbers are kept and written back unchanged.
enum class FsEntryKind : std::uint32_t { File = 0, Dir = 1, Drive = 2 };

// Why a file-manager operation failed; other numbers are kept and written back
// unchanged.
enum class FsErrorCode : std::uint32_t {
  NotFound = 0,       // the path, or the transfer with that number, doesn't exist
  Denied = 1,         // access refused (also: this session may not change files)
  AlreadyExists = 2,
  InvalidPath = 3,
  NotEmpty = 4,
  Busy = 5,           // too many transfers at once
  Cancelled = 6,      // never sent by this host
  Io = 7,             // any other failure of the file system
  Unsupported = 8,    // never sent by this host
};

// The console's JSON names: "file", "dir", "drive"; "notFound", "denied",
// "alreadyExists", "invalidPath", "notEmpty", "busy", "cancelled", "io",
// "unsupported". None for another number (the console writes the number).
std::optional<std::string_view> fs_entry_kind_name(FsEntryKind kind);
std::optional<std::string_view> fs_error_code_name(FsErrorCode code);
std::optional<FsEntryKind> fs_entry_kind_from_name(std::string_view name);
std::optional<FsErrorCode> fs_error_code_from_name(std::string_view name);

// Limits that callers of these messages apply (the codec itself has none).
inline constexpr std::size_t kFsMaxChunk = 262144;            // bytes per download/upload chunk
inline constexpr std::size_t kFsMaxListing = 4096;            // entries before `truncated`
inline constexpr std::size_t kFsMaxRequestFrame = 2097152;    // a request's frame, length bytes included

// One entry of a listing or of the roots.
struct FsEntry {
  std::string name;  // file or folder name, or a root's label
  std::string path;  // full path on the host, usable in later requests
  FsEntryKind kind = FsEntryKind::File;
  std::uint64_t size = 0;                // 0 for folders and drives
  std::optional<std::uint64_t> modified;  // whole seconds since the Unix epoch
  static constexpr std::string_view kName = "FsEntry";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&FsEntry::name, "name"), cbor::field(&FsEntry::path, "path"),
                      cbor::field(&FsEntry::kind, "kind"), cbor::field(&FsEntry::size, "size"),
                      cbor::field(&FsEntry::modified, "modified")};
  }
  bool operator==(const FsEntry&) const = default;
};

namespace fs_request {

struct Roots {
  std::uint32_t req_id = 0;
  static constexpr std::uint64_t kVariant = 1;
  static constexpr std::string_view kName = "Roots";
  static constexpr auto fields() { return std::tuple{cbor::field(&Roots::req_id, "req_id")}; }
  bool operator==(const Roots&) const = default;
};

struct List {
  std::uint32_t req_id = 0;
  std::string path;
  static constexpr std::uint64_t kVariant = 2;
  static constexpr std::string_view kName = "List";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&List::req_id, "req_id"), cbor::field(&List::path, "path")};
  }
  bool operator==(const List&) const = default;
};

struct Mkdir {
  std::uint32_t req_id = 0;
  std::string path;
  static constexpr std::uint64_t kVariant = 3;
  static constexpr std::string_view kName = "Mkdir";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Mkdir::req_id, "req_id"), cbor::field(&Mkdir::path, "path")};
  }
  bool operator==(const Mkdir&) const = default;
};

struct Rename {
  std::uint32_t req_id = 0;
  std::string from;
  std::string to;
  static constexpr std::uint64_t kVariant = 4;
  static constexpr std::string_view kName = "Rename";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Rename::req_id, "req_id"), cbor::field(&Rename::from, "from"),
                      cbor::field(&Rename::to, "to")};
  }
  bool operator==(const Rename&) const = default;
};

struct Delete {
  std::uint32_t req_id = 0;
  std::string path;
  bool recursive = false;
  static constexpr std::uint64_t kVariant = 5;
  static constexpr std::string_view kName = "Delete";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Delete::req_id, "req_id"), cbor::field(&Delete::path, "path"),
                      cbor::defaulted(&Delete::recursive, "recursive")};
  }
  bool operator==(const Delete&) const = default;
};

struct DownloadStart {
  std::uint32_t transfer_id = 0;
  std::string path;
  std::uint64_t offset = 0;
  static constexpr std::uint64_t kVariant = 6;
  static constexpr std::string_view kName = "DownloadStart";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&DownloadStart::transfer_id, "transfer_id"),
                      cbor::field(&DownloadStart::path, "path"),
                      cbor::defaulted(&DownloadStart::offset, "offset")};
  }
  bool operator==(const DownloadStart&) const = default;
};

// Bytes of the file received so far, after each chunk without `eof`.
struct DownloadAck {
  std::uint32_t transfer_id = 0;
  std::uint64_t offset = 0;
  static constexpr std::uint64_t kVariant = 7;
  static constexpr std::string_view kName = "DownloadAck";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&DownloadAck::transfer_id, "transfer_id"),
                      cbor::field(&DownloadAck::offset, "offset")};
  }
  bool operator==(const DownloadAck&) const = default;
};

struct UploadStart {
  std::uint32_t transfer_id = 0;
  std::string path;
  std::uint64_t size = 0;
  bool overwrite = false;
  static constexpr std::uint64_t kVariant = 8;
  static constexpr std::string_view kName = "UploadStart";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&UploadStart::transfer_id, "transfer_id"),
                      cbor::field(&UploadStart::path, "path"), cbor::field(&UploadStart::size, "size"),
                      cbor::defaulted(&UploadStart::overwrite, "overwrite")};
  }
  bool operator==(const UploadStart&) const = default;
};

struct UploadChunk {
  std::uint32_t transfer_id = 0;
  std::uint64_t offset = 0;
  cbor::Bytes data;
  bool eof = false;
  static constexpr std::uint64_t kVariant = 9;
  static constexpr std::string_view kName = "UploadChunk";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&UploadChunk::transfer_id, "transfer_id"),
                      cbor::field(&UploadChunk::offset, "offset"), cbor::field(&UploadChunk::data, "data"),
                      cbor::field(&UploadChunk::eof, "eof")};
  }
  bool operator==(const UploadChunk&) const = default;
};

struct Cancel {
  std::uint32_t transfer_id = 0;
  static constexpr std::uint64_t kVariant = 10;
  static constexpr std::string_view kName = "Cancel";
  static constexpr auto fields() { return std::tuple{cbor::field(&Cancel::transfer_id, "transfer_id")}; }
  bool operator==(const Cancel&) const = default;
};

}  // namespace fs_request

struct FsRequest
    : std::variant<fs_request::Roots, fs_request::List, fs_request::Mkdir, fs_request::Rename,
                   fs_request::Delete, fs_request::DownloadStart, fs_request::DownloadAck,
                   fs_request::UploadStart, fs_request::UploadChunk, fs_request::Cancel> {
  using variant::variant;
  static constexpr std::string_view kName = "FsRequest";
};
CORVANE_CBOR_WIRE_EXTERN(FsRequest);

namespace fs_response {

struct Roots {
  std::uint32_t req_id = 0;
  std::vector<FsEntry> entries;
  std::optional<std::string> home;
  static constexpr std::uint64_t kVariant = 1;
  static constexpr std::string_view kName = "Roots";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Roots::req_id, "req_id"), cbor::field(&Roots::entries, "entries"),
                      cbor::field(&Roots::home, "home")};
  }
  bool operator==(const Roots&) const = default;
};

struct Listed {
  std::uint32_t req_id = 0;
  std::string path;
  std::optional<std::string> parent;  // none for a root
  std::vector<FsEntry> entries;
  bool truncated = false;
  static constexpr std::uint64_t kVariant = 2;
  static constexpr std::string_view kName = "Listed";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Listed::req_id, "req_id"), cbor::field(&Listed::path, "path"),
                      cbor::field(&Listed::parent, "parent"), cbor::field(&Listed::entries, "entries"),
                      cbor::defaulted(&Listed::truncated, "truncated")};
  }
  bool operator==(const Listed&) const = default;
};

struct Ok {
  std::uint32_t req_id = 0;
  static constexpr std::uint64_t kVariant = 3;
  static constexpr std::string_view kName = "Ok";
  static constexpr auto fields() { return std::tuple{cbor::field(&Ok::req_id, "req_id")}; }
  bool operator==(const Ok&) const = default;
};

// Exactly one of the ids is set by this host; a failed transfer is over.
struct Error {
  std::optional<std::uint32_t> req_id;
  std::optional<std::uint32_t> transfer_id;
  FsErrorCode code = FsErrorCode::Io;
  std::string message;
  static constexpr std::uint64_t kVariant = 4;
  static constexpr std::string_view kName = "Error";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Error::req_id, "req_id"), cbor::field(&Error::transfer_id, "transfer_id"),
                      cbor::field(&Error::code, "code"), cbor::field(&Error::message, "message")};
  }
  bool operator==(const Error&) const = default;
};

struct DownloadMeta {
  std::uint32_t transfer_id = 0;
  std::string name;
  std::uint64_t size = 0;
  static constexpr std::uint64_t kVariant = 5;
  static constexpr std::string_view kName = "DownloadMeta";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&DownloadMeta::transfer_id, "transfer_id"),
                      cbor::field(&DownloadMeta::name, "name"), cbor::field(&DownloadMeta::size, "size")};
  }
  bool operator==(const DownloadMeta&) const = default;
};

struct DownloadChunk {
  std::uint32_t transfer_id = 0;
  std::uint64_t offset = 0;
  cbor::Bytes data;
  bool eof = false;
  static constexpr std::uint64_t kVariant = 6;
  static constexpr std::string_view kName = "DownloadChunk";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&DownloadChunk::transfer_id, "transfer_id"),
                      cbor::field(&DownloadChunk::offset, "offset"), cbor::field(&DownloadChunk::data, "data"),
                      cbor::field(&DownloadChunk::eof, "eof")};
  }
  bool operator==(const DownloadChunk&) const = default;
};

struct UploadAck {
  std::uint32_t transfer_id = 0;
  std::uint64_t offset = 0;
  bool done = false;
  static constexpr std::uint64_t kVariant = 7;
  static constexpr std::string_view kName = "UploadAck";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&UploadAck::transfer_id, "transfer_id"),
                      cbor::field(&UploadAck::offset, "offset"), cbor::field(&UploadAck::done, "done")};
  }
  bool operator==(const UploadAck&) const = default;
};

}  // namespace fs_response

struct FsResponse
    : std::variant<fs_response::Roots, fs_response::Listed, fs_response::Ok, fs_response::Error,
                   fs_response::DownloadMeta, fs_response::DownloadChunk, fs_response::UploadAck> {
  using variant::variant;
  static constexpr std::string_view kName = "FsResponse";
};
CORVANE_CBOR_WIRE_EXTERN(FsResponse);

// Read the optional value of `ControllerMsg::Fs` / `HostMsg::Fs`: the value,
// or none for null, undefined or a variant of a newer peer.
cbor::DecodeResult<std::optional<FsRequest>> decode_fs_request(cbor::Reader& r);
cbor::DecodeResult<std::optional<FsResponse>> decode_fs_response(cbor::Reader& r);

}  // namespace corvane::proto
