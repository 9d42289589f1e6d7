/*
 * Turns file kinds and errors into names and back, checks names and paths, and picks the lane and
 * decoder for file messages. The name lookups all go through two tables indexed by enum number.
 */
#include "proto/file_msg.h"

#include <array>

#include "proto/kind_names.h"

namespace corvane::proto {
namespace {

// Order matters: a name's position is its enumerator's number, so "link" at index 2 is
// FileKind::Link.
constexpr std::array<std::string_view, 3> kFileKindNames{"file", "dir", "link"};
constexpr std::array<std::string_view, 10> kFileErrorNames{
    "notFound", "denied", "changed", "io", "tooLarge", "expired", "invalid", "busy", "tooMany", "closed"};


}  // namespace

std::optional<std::string_view> file_kind_name(FileKind kind) { return detail::kind_name(kind, kFileKindNames); }
std::optional<std::string_view> file_error_name(FileError error) { return detail::kind_name(error, kFileErrorNames); }
std::optional<FileKind> file_kind_from_name(std::string_view name) {
  return detail::kind_from_name<FileKind>(name, kFileKindNames);
}
std::optional<FileError> file_error_from_name(std::string_view name) {
  return detail::kind_from_name<FileError>(name, kFileErrorNames);
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxFileNameBytes) return false;
  if (name == "." || name == "..") return false;
  // The explicit length 3 keeps the leading NUL in the set; without it the view would end at once,
  // be empty and match nothing.
  return name.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

bool is_valid_file_path(const std::vector<std::string>& path) {
  if (path.empty() || path.size() > kMaxFilePathComponents) return false;
  for (const auto& component : path) {
    if (!is_plain_file_name(component)) return false;
  }
  return true;
}

bool file_msg_is_bulk(const FileMsg& msg) {
  return std::holds_alternative<file_msg::Offer>(msg) || std::holds_alternative<file_msg::Listing>(msg);
}

cbor::DecodeResult<std::optional<FileMsg>> decode_file_msg(cbor::Reader& r) {
  return cbor::decode_skippable<FileMsg>(r);
}

CORVANE_CBOR_WIRE_DEFINE(FileMsg)

}  // namespace corvane::proto
