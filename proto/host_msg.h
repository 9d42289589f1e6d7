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
#include "proto/file_msg.h"
#include "proto/fs.h"
#include "proto/input.h"
#include "proto/notice.h"
#include "proto/rules.h"
#include "proto/terminal.h"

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
CORVANE_CBOR_WIRE_EXTERN(DisplayInfo);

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

struct HostHello {
  std::string hostname;
  std::string os;
  std::string version;
  std::vector<DisplayInfo> displays;  // empty in a session without a desktop
  std::uint8_t current_display = 0;   // display of the first video stream
  std::vector<Codec> codecs;          // unknown numbers stay in the list
  HostPlatform platform = HostPlatform::Windows;
  bool touch = false;
  std::vector<SystemAction> actions;
  cbor::U8List shown;               // display index of each video stream
  std::uint8_t max_streams = 0;     // 0: not said (a controller then uses 1)

  static constexpr std::string_view kName = "HostHello";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&HostHello::hostname, "hostname"),
                      cbor::field(&HostHello::os, "os"),
                      cbor::field(&HostHello::version, "version"),
                      cbor::field(&HostHello::displays, "displays"),
                      cbor::field(&HostHello::current_display, "current_display"),
                      cbor::field(&HostHello::codecs, "codecs"),
                      cbor::field(&HostHello::platform, "platform"),
                      cbor::field(&HostHello::touch, "touch"),
                      cbor::field(&HostHello::actions, "actions"),
                      cbor::defaulted(&HostHello::shown, "shown"),
                      cbor::defaulted(&HostHello::max_streams, "max_streams")};
  }
  bool operator==(const HostHello&) const = default;
};

// ---- HostMsg ----
//
// Variant numbers are wire format; 0, 2 and 3 are not assigned, nor is any
// number above 22. `Notice`, `File`, `Terminal` and `Fs` hold a sub-message
// of a host that may be newer: null, missing or a variant this version
// doesn't know reads as no value, and the message still decodes.

namespace host_msg {

struct Hello {
  HostHello hello;
  static constexpr std::uint64_t kVariant = 1;
  static constexpr std::string_view kName = "Hello";
  static constexpr auto fields() { return std::tuple{cbor::field(&Hello::hello, "_0")}; }
  bool operator==(const Hello&) const = default;
};
struct Displays {
  std::vector<DisplayInfo> displays;
  std::uint8_t current = 0;  // display of the first video stream, 0 when none is shown
  cbor::U8List shown;        // element n: the display video stream n shows
  static constexpr std::uint64_t kVariant = 4;
  static constexpr std::string_view kName = "Displays";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Displays::displays, "displays"), cbor::field(&Displays::current, "current"),
                      cbor::defaulted(&Displays::shown, "shown")};
  }
  bool operator==(const Displays&) const = default;
};
struct NoticeMsg {
  std::optional<Notice> notice;
  static constexpr std::uint64_t kVariant = 5;
  static constexpr std::string_view kName = "Notice";
  static constexpr auto fields() { return std::tuple{cbor::skippable(&NoticeMsg::notice, "_0")}; }
  bool operator==(const NoticeMsg&) const = default;
};
struct Encoder {
  EncoderInfo info;
  static constexpr std::uint64_t kVariant = 6;
  static constexpr std::string_view kName = "Encoder";
  static constexpr auto fields() { return std::tuple{cbor::field(&Encoder::info, "_0")}; }
  bool operator==(const Encoder&) const = default;
};
struct Cursor {
  CursorVisibility visibility = CursorVisibility::Hidden;
  std::optional<CursorRef> reference;  // the current pointer image, when named
  static constexpr std::uint64_t kVariant = 7;
  static constexpr std::string_view kName = "Cursor";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Cursor::visibility, "visibility"), cbor::field(&Cursor::reference, "reference")};
  }
  bool operator==(const Cursor&) const = default;
};
struct Clipboard {
  std::string text;
  static constexpr std::uint64_t kVariant = 8;
  static constexpr std::string_view kName = "Clipboard";
  static constexpr auto fields() { return std::tuple{cbor::field(&Clipboard::text, "text")}; }
  bool operator==(const Clipboard&) const = default;
};
struct Bye {
  ByeReason reason = ByeReason::Kicked;
  static constexpr std::uint64_t kVariant = 9;
  static constexpr std::string_view kName = "Bye";
  static constexpr auto fields() { return std::tuple{cbor::field(&Bye::reason, "_0")}; }
  bool operator==(const Bye&) const = default;
};
struct CursorImage {
  CursorRef reference;
  CursorShape image;
  static constexpr std::uint64_t kVariant = 10;
  static constexpr std::string_view kName = "CursorImage";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&CursorImage::reference, "reference"), cbor::field(&CursorImage::image, "image")};
  }
  bool operator==(const CursorImage&) const = default;
};
struct Direct {
  DirectOffer offer;
  static constexpr std::uint64_t kVariant = 11;
  static constexpr std::string_view kName = "Direct";
  static constexpr auto fields() { return std::tuple{cbor::field(&Direct::offer, "_0")}; }
  bool operator==(const Direct&) const = default;
};
struct Mic {
  MicState state = MicState::Unsupported;
  std::optional<std::string> detail;  // why it failed
  static constexpr std::uint64_t kVariant = 12;
  static constexpr std::string_view kName = "Mic";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Mic::state, "state"), cbor::field(&Mic::detail, "detail")};
  }
  bool operator==(const Mic&) const = default;
};
struct File {
  std::optional<FileMsg> msg;
  static constexpr std::uint64_t kVariant = 13;
  static constexpr std::string_view kName = "File";
  static constexpr auto fields() { return std::tuple{cbor::skippable(&File::msg, "_0")}; }
  bool operator==(const File&) const = default;
};
struct Privacy {
  PrivacyState state = PrivacyState::Unavailable;
  std::optional<std::string> detail;
  static constexpr std::uint64_t kVariant = 14;
  static constexpr std::string_view kName = "Privacy";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Privacy::state, "state"), cbor::field(&Privacy::detail, "detail")};
  }
  bool operator==(const Privacy&) const = default;
};
struct Gamepad {
  GamepadSupport state = GamepadSupport::Unsupported;
  std::optional<std::string> detail;
  static constexpr std::uint64_t kVariant = 15;
  static constexpr std::string_view kName = "Gamepad";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Gamepad::state, "state"), cbor::field(&Gamepad::detail, "detail")};
  }
  bool operator==(const Gamepad&) const = default;
};
// Motor strengths 0..255 (0: off) for the controller's gamepad `pad`.
struct Rumble {
  std::uint8_t pad = 0;
  std::uint8_t large = 0;
  std::uint8_t small = 0;
  static constexpr std::uint64_t kVariant = 16;
  static constexpr std::string_view kName = "Rumble";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Rumble::pad, "pad"), cbor::field(&Rumble::large, "large"),
                      cbor::field(&Rumble::small, "small")};
  }
  bool operator==(const Rumble&) const = default;
};
struct Terminal {
  std::optional<TermEvent> event;
  static constexpr std::uint64_t kVariant = 17;
  static constexpr std::string_view kName = "Terminal";
  static constexpr auto fields() { return std::tuple{cbor::skippable(&Terminal::event, "_0")}; }
  bool operator==(const Terminal&) const = default;
};
struct Extension {
  ExtensionState state = ExtensionState::Unavailable;
  static constexpr std::uint64_t kVariant = 18;
  static constexpr std::string_view kName = "Extension";
  static constexpr auto fields() { return std::tuple{cbor::field(&Extension::state, "state")}; }
  bool operator==(const Extension&) const = default;
};
// With Active, Inactive or Minimized `windows` holds the chosen window, else
// the windows to choose from; viewers drop frames before `first_seq`.
struct Applications {
  ApplicationsState state = ApplicationsState::Choose;
  std::vector<AppWindow> windows;
  std::uint32_t first_seq = 0;
  static constexpr std::uint64_t kVariant = 19;
  static constexpr std::string_view kName = "Applications";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Applications::state, "state"), cbor::field(&Applications::windows, "windows"),
                      cbor::field(&Applications::first_seq, "first_seq")};
  }
  bool operator==(const Applications&) const = default;
};
struct MediaPath {
  bool direct = false;  // true: media on the direct path; false: on the relay lanes
  static constexpr std::uint64_t kVariant = 20;
  static constexpr std::string_view kName = "MediaPath";
  static constexpr auto fields() { return std::tuple{cbor::field(&MediaPath::direct, "direct")}; }
  bool operator==(const MediaPath&) const = default;
};
struct Chat {
  std::string sender;
  std::string text;
  static constexpr std::uint64_t kVariant = 21;
  static constexpr std::string_view kName = "Chat";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Chat::sender, "sender"), cbor::field(&Chat::text, "text")};
  }
  bool operator==(const Chat&) const = default;
};
struct Fs {
  std::optional<FsResponse> response;
  static constexpr std::uint64_t kVariant = 22;
  static constexpr std::string_view kName = "Fs";
  static constexpr auto fields() { return std::tuple{cbor::skippable(&Fs::response, "_0")}; }
  bool operator==(const Fs&) const = default;
};

}  // namespace host_msg

struct HostMsg
    : std::variant<host_msg::Hello, host_msg::Displays, host_msg::NoticeMsg, host_msg::Encoder, host_msg::Cursor,
                   host_msg::Clipboard, host_msg::Bye, host_msg::CursorImage, host_msg::Direct, host_msg::Mic,
                   host_msg::File, host_msg::Privacy, host_msg::Gamepad, host_msg::Rumble, host_msg::Terminal,
                   host_msg::Extension, host_msg::Applications, host_msg::MediaPath, host_msg::Chat,
                   host_msg::Fs> {
  using variant::variant;
  static constexpr std::string_view kName = "HostMsg";
};
CORVANE_CBOR_WIRE_EXTERN(HostMsg);

// The variant's name ("Hello", "Displays", ...), for logs.
std::string_view host_msg_name(const HostMsg& msg);

// Appends the CBOR item of `msg` to `buffer`. Cannot fail.
void encode_host_msg(std::vector<std::uint8_t>& buffer, const HostMsg& msg);

// Decodes one HostMsg from the start of `bytes` (an opened frame body). A
// variant number this version doesn't know, of the message itself, comes back
// as an unknown-variant error for the lane reader to skip (`is_newer_message`);
// one nested where nothing may be skipped is a message error ending in ": an
// unknown variant where the protocol doesn't allow skipping ...".
cbor::DecodeResult<HostMsg> decode_host_msg(std::span<const std::uint8_t> bytes);

// True when `error`, from decoding the frame body `body`, is the message's
// own variant number being unknown: a message of a newer peer, to be skipped.
bool is_newer_message(const cbor::DecodeError& error, std::span<const std::uint8_t> body);

// Standard base64 (RFC 4648 alphabet, "=" padding); the empty input gives "".
std::string encode_base64_standard(std::span<const std::uint8_t> bytes);

}  // namespace corvane::proto
