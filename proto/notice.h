// Host notices: short status messages about what the controller sees or
// hears (no display, a failing capture, withheld permissions ...). A notice
// travels as the optional value of `HostMsg::Notice`, read with
// `decode_skippable`, so a notice of a newer host is passed over.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "proto/rules.h"

namespace corvane::proto {

namespace notice {
struct NoDisplays {
  static constexpr std::uint64_t kVariant = 0;
  static constexpr std::string_view kName = "NoDisplays";
  bool operator==(const NoDisplays&) const = default;
};
struct Wayland {  // never sent by this host; passed on like any other
  static constexpr std::uint64_t kVariant = 1;
  static constexpr std::string_view kName = "Wayland";
  bool operator==(const Wayland&) const = default;
};
struct CaptureFailed {
  std::string detail;
  static constexpr std::uint64_t kVariant = 2;
  static constexpr std::string_view kName = "CaptureFailed";
  static constexpr auto fields() { return std::tuple{cbor::field(&CaptureFailed::detail, "detail")}; }
  bool operator==(const CaptureFailed&) const = default;
};
struct CaptureRecovered {
  static constexpr std::uint64_t kVariant = 3;
  static constexpr std::string_view kName = "CaptureRecovered";
  bool operator==(const CaptureRecovered&) const = default;
};
struct AudioFailed {
  std::string detail;
  static constexpr std::uint64_t kVariant = 4;
  static constexpr std::string_view kName = "AudioFailed";
  static constexpr auto fields() { return std::tuple{cbor::field(&AudioFailed::detail, "detail")}; }
  bool operator==(const AudioFailed&) const = default;
};
struct AudioRecovered {
  static constexpr std::uint64_t kVariant = 5;
  static constexpr std::string_view kName = "AudioRecovered";
  bool operator==(const AudioRecovered&) const = default;
};
// Each flag is true while the operating system withholds that permission;
// both false: granted again.
struct MissingPermissions {
  bool screen = false;
  bool input = false;
  static constexpr std::uint64_t kVariant = 6;
  static constexpr std::string_view kName = "MissingPermissions";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&MissingPermissions::screen, "screen"),
                      cbor::field(&MissingPermissions::input, "input")};
  }
  bool operator==(const MissingPermissions&) const = default;
};
struct Awdl {
  bool active = false;
  static constexpr std::uint64_t kVariant = 7;
  static constexpr std::string_view kName = "Awdl";
  static constexpr auto fields() { return std::tuple{cbor::field(&Awdl::active, "active")}; }
  bool operator==(const Awdl&) const = default;
};
struct WindowsToGo {
  static constexpr std::uint64_t kVariant = 8;
  static constexpr std::string_view kName = "WindowsToGo";
  bool operator==(const WindowsToGo&) const = default;
};
}  // namespace notice

struct Notice : std::variant<notice::NoDisplays, notice::Wayland, notice::CaptureFailed,
                             notice::CaptureRecovered, notice::AudioFailed, notice::AudioRecovered,
                             notice::MissingPermissions, notice::Awdl, notice::WindowsToGo> {
  using variant::variant;
  static constexpr std::string_view kName = "Notice";
};
CORVANE_CBOR_WIRE_EXTERN(Notice);

// The detail a pipeline reports when it drops an encoded frame above the
// video frame budget.
inline constexpr std::string_view kFrameExceedsVideoBudget = "encoded frame exceeds the video budget";

// The notice's kind as the console reports it: the variant name in camelCase
// ("noDisplays", "captureFailed", ...).
std::string_view notice_kind_name(const Notice& notice);

void encode_notice(cbor::Writer& w, const Notice& notice);
cbor::DecodeResult<Notice> decode_notice(cbor::Reader& r);

}  // namespace corvane::proto
