/*
 * Maps the file-manager enums to their JSON names and back, and decodes the optional request and
 * response values. Both directions of a mapping share one table, so they can't drift apart.
 */
#include "proto/fs.h"

#include <array>

#include "proto/kind_names.h"

namespace corvane::proto {
namespace {

// A name's position is its enum number: "drive" stands third for Drive = 2, "busy" sixth for Busy
// = 5. Reordering would change the meaning of names.
constexpr std::array<std::string_view, 3> kKindNames{"file", "dir", "drive"};
constexpr std::array<std::string_view, 9> kCodeNames{"notFound", "denied", "alreadyExists",
                                                     "invalidPath", "notEmpty", "busy",
                                                     "cancelled", "io", "unsupported"};


}  // namespace

std::optional<std::string_view> fs_entry_kind_name(FsEntryKind kind) { return detail::kind_name(kind, kKindNames); }
std::optional<std::string_view> fs_error_code_name(FsErrorCode code) { return detail::kind_name(code, kCodeNames); }
std::optional<FsEntryKind> fs_entry_kind_from_name(std::string_view name) {
  return detail::kind_from_name<FsEntryKind>(name, kKindNames);
}
std::optional<FsErrorCode> fs_error_code_from_name(std::string_view name) {
  return detail::kind_from_name<FsErrorCode>(name, kCodeNames);
}

cbor::DecodeResult<std::optional<FsRequest>> decode_fs_request(cbor::Reader& r) {
  return cbor::decode_skippable<FsRequest>(r);
}

cbor::DecodeResult<std::optional<FsResponse>> decode_fs_response(cbor::Reader& r) {
  return cbor::decode_skippable<FsResponse>(r);
}

// Pairs with the CORVANE_CBOR_WIRE_EXTERN lines in the header, one for each union.
CORVANE_CBOR_WIRE_DEFINE(FsRequest)
CORVANE_CBOR_WIRE_DEFINE(FsResponse)

}  // namespace corvane::proto
