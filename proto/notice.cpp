/*
 * Gives notices their console names and hands their encoding to the shared CBOR code.
 */
#include "proto/notice.h"

namespace corvane::proto {

std::string_view notice_kind_name(const Notice& notice) {
  // Must keep the order of Notice's alternatives: index() picks the name, so 8 gives windowsToGo.
  static constexpr std::array<std::string_view, 9> kNames{
      "noDisplays",  "wayland",        "captureFailed",      "captureRecovered", "audioFailed",
      "audioRecovered", "missingPermissions", "awdl", "windowsToGo"};
  return kNames[notice.index()];
}

void encode_notice(cbor::Writer& w, const Notice& notice) { cbor::encode_value(w, notice); }

cbor::DecodeResult<Notice> decode_notice(cbor::Reader& r) { return cbor::decode_value<Notice>(r); }

CORVANE_CBOR_WIRE_DEFINE(Notice)

}  // namespace corvane::proto
