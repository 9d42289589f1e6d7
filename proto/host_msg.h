// The host's session messages (`HostMsg`) and the records and small
// enumerations they carry. Only the host encodes them and only the
// controller decodes them. Enumerations travel as one unsigned 32-bit
// integer; a number this version doesn't know is kept (`Unknown(n)`) and
// written back unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/controller_msg.h"
#include "proto/notice.h"
#include "proto/rules.h"

namespace corvane::proto {

enum class ByeReason : std::uint32_t { Kicked = 0, CodeChanged = 1 };
// Unknown values are shown like Visible.
enum class CursorVisibility : std::uint32_t { Hidden = 0, Visible = 1, InVideo = 2 };
enum class HostPlatform : std::uint32_t { Windows = 0, Mac = 1, Linux = 2, Android = 3, Ios = 4 };
enum class MicState : std::uint32_t {
  Unsupported = 0,
  NoDevice = 1,
  Ready = 2,
  Busy = 3,
  Failed = 4,
  SteamMissing = 5,
  Preparing = 6,
  SetupFailed = 7,
  NoDriver = 8,
};
enum class PrivacyState : std::uint32_t { Unavailable = 0, NotAllowed = 1, Off = 2, Starting = 3, On = 4, Failed = 5 };
enum class GamepadSupport : std::uint32_t { Unsupported = 0, NoDriver = 1, NoPermission = 2, Ready = 3, Failed = 4 };
enum class ExtensionState : std::uint32_t { Unavailable = 0, Off = 1, Starting = 2, On = 3, Privacy = 4, Failed = 5 };
// Active, Inactive and Minimized are the states with a chosen window.
enum class ApplicationsState : std::uint32_t {
  Choose = 0,
  Closed = 1,
  Locked = 2,
  Active = 3,
  Inactive = 4,
  Minimized = 5,
  Failed = 6,
};

struct DisplayInfo {
  std::uint8_t index = 0;  // controllers name displays by it
  std::string name;
  std::int32_t x = 0;  // left edge on the host's desktop, pixels
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;

  static constexpr std::string_view kName = "DisplayInfo";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&DisplayInfo::index, "index"), cbor::field(&DisplayInfo::name, "name"),
                      cbor::field(&DisplayInfo::x, "x"),         cbor::field(&DisplayInfo::y, "y"),
                      cbor::field(&DisplayInfo::width, "width"), cbor::field(&DisplayInfo::height, "height"),
                      cbor::field(&DisplayInfo::primary, "primary")};
  }
  bool operator==(const DisplayInfo&) const = default;
};

struct EncoderInfo {
  Codec codec = Codec::H264;
  std::string name;
  bool hardware = false;
  std::uint32_t width = 0;  // of the encoded pictures
  std::uint32_t height = 0;
  std::uint8_t stream = 0;  // written only when not 0

  static constexpr std::string_view kName = "EncoderInfo";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&EncoderInfo::codec, "codec"),
                      cbor::field(&EncoderInfo::name, "name"),
                      cbor::field(&EncoderInfo::hardware, "hardware"),
                      cbor::field(&EncoderInfo::width, "width"),
                      cbor::field(&EncoderInfo::height, "height"),
                      cbor::defaulted(&EncoderInfo::stream, "stream", cbor::kOmitAtDefault)};
  }
  bool operator==(const EncoderInfo&) const = default;
};

// Pointer image slots on both sides.
inline constexpr std::size_t kCursorSlots = 32;

struct CursorRef {
  std::uint8_t slot = 0;
  std::uint64_t generation = 0;  // larger is newer

  static constexpr std::string_view kName = "CursorRef";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&CursorRef::slot, "slot"), cbor::field(&CursorRef::generation, "generation")};
  }
  bool operator==(const CursorRef&) const = default;
};

struct CursorShape {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t hot_x = 0;
  std::uint16_t hot_y = 0;
  cbor::Bytes rgba;  // width x height x 4 bytes: red, green, blue, alpha

  static constexpr std::string_view kName = "CursorShape";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&CursorShape::width, "width"), cbor::field(&CursorShape::height, "height"),
                      cbor::field(&CursorShape::hot_x, "hot_x"), cbor::field(&CursorShape::hot_y, "hot_y"),
                      cbor::field(&CursorShape::rgba, "rgba")};
  }
  bool operator==(const CursorShape&) const = default;
};

// width x height x 4, computed in 64 bits (it can't overflow: at most 2^34).
constexpr std::uint64_t cursor_image_len(std::uint16_t width, std::uint16_t height) {
  return std::uint64_t{width} * std::uint64_t{height} * 4;
}
// What a controller keeps: a slot below 32, a non-zero size and exactly
// width x height x 4 bytes of pixels. (The generation check is the cache's.)
bool is_usable_cursor_image(const CursorRef& reference, const CursorShape& image);

struct AppWindow {
  std::uint32_t id = 0;  // named in ControllerMsg::Application
  std::string title;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  static constexpr std::string_view kName = "AppWindow";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&AppWindow::id, "id"), cbor::field(&AppWindow::title, "title"),
                      cbor::field(&AppWindow::width, "width"), cbor::field(&AppWindow::height, "height")};
  }
  bool operator==(const AppWindow&) const = default;
};

// Standard base64 (RFC 4648 alphabet, "=" padding); the empty input gives "".
std::string encode_base64_standard(std::span<const std::uint8_t> bytes);

}  // namespace corvane::proto
