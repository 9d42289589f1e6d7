/*
 * Converts between error kinds and their JSON names, finds the terminal id in either union and
 * reads skippable items, handing the work to shared helpers.
 */
#include "proto/terminal.h"

#include "proto/kind_names.h"

namespace corvane::proto {
namespace {

// The order must follow the numbers of `TermError`: the entry at index 4 names `SpawnFailed`, so a
// new kind goes at the end.
constexpr std::array<std::string_view, 5> kTermErrorNames{"unavailable", "noUser", "tooMany", "expired",
                                                          "spawnFailed"};

}  // namespace

std::optional<std::string_view> term_error_name(TermError error) {
  return detail::kind_name(error, kTermErrorNames);
}

std::optional<TermError> term_error_from_name(std::string_view name) {
  return detail::kind_from_name<TermError>(name, kTermErrorNames);
}

std::uint32_t terminal_id(const TermRequest& request) {
  // Compiles only while each alternative has an `id` of the same type.
  return std::visit([](const auto& r) { return r.id; }, cbor::variant_base(request));
}

std::uint32_t terminal_id(const TermEvent& event) {
  return std::visit([](const auto& e) { return e.id; }, cbor::variant_base(event));
}

cbor::DecodeResult<std::optional<TermRequest>> decode_term_request(cbor::Reader& r) {
  return cbor::decode_skippable<TermRequest>(r);
}

cbor::DecodeResult<std::optional<TermEvent>> decode_term_event(cbor::Reader& r) {
  return cbor::decode_skippable<TermEvent>(r);
}

CORVANE_CBOR_WIRE_DEFINE(TermRequest)
CORVANE_CBOR_WIRE_DEFINE(TermEvent)

}  // namespace corvane::proto
