// The controller's session messages (`ControllerMsg`) and the records they and
// other messages carry: quality settings with their codec, stream views,
// direct-path offers and socket addresses. Wire shapes are declared with the
// rules of proto/rules.h; encoders cannot fail and decoders never read past
// their input.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "proto/file_msg.h"
#include "proto/fs.h"
#include "proto/input.h"
#include "proto/rules.h"
#include "proto/terminal.h"

namespace corvane::proto {

// The two long-lived session lanes that carry `ControllerMsg` and `HostMsg`
// frames; the numbers are the lanes' wire numbers.
enum class Lane : std::uint8_t { Control = 0, Bulk = 1 };

// The error text with which a lane reader ends when a message arrives on the
// lane its kind doesn't belong to.
inline constexpr std::string_view kWrongLane = "a message on the wrong lane";

// The largest frame (its 4 length bytes included) a controller queues on the
// control lane, and what it says about a larger one.
inline constexpr std::size_t kControllerControlFrameLimit = 65'516;
inline constexpr std::string_view kOverLaneBudget = "controller message exceeds its lane budget";

// A video codec; any other number is kept as `Codec(n)` ("Unknown(n)") and
// written back unchanged.
enum class Codec : std::uint32_t { H264 = 0, H265 = 1, AV1 = 2 };
inline constexpr std::array<std::string_view, 3> kCodecNames{"H264", "H265", "AV1"};
inline bool is_known(Codec c) { return static_cast<std::uint32_t>(c) < kCodecNames.size(); }
std::string codec_name(Codec c);

struct QualitySettings {
  std::uint8_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  // Largest short side of the encoded picture in pixels; 0: the display's own size.
  std::uint16_t max_short = 0;
  bool adaptive = false;
  Codec codec = Codec::H264;
  // The host draws the pointer into the pictures itself.
  bool draw_cursor = false;

  static constexpr std::string_view kName = "QualitySettings";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&QualitySettings::fps, "fps"),
                      cbor::field(&QualitySettings::bitrate_kbps, "bitrate_kbps"),
                      cbor::field(&QualitySettings::max_short, "max_short"),
                      cbor::field(&QualitySettings::adaptive, "adaptive"),
                      cbor::field(&QualitySettings::codec, "codec"),
                      cbor::defaulted(&QualitySettings::draw_cursor, "draw_cursor", cbor::kOmitAtDefault)};
  }
  bool operator==(const QualitySettings&) const = default;
};
CORVANE_CBOR_WIRE_EXTERN(QualitySettings);

// What a controller sends: fps within 1..120 (0 becomes 1), bit rate within
// 100..100000 kbit/s, and an unknown codec replaced by H.264.
QualitySettings clamp_quality_settings(QualitySettings settings);

struct StreamView {
  std::uint8_t display = 0;     // index of the host display this stream shows
  std::uint16_t max_short = 0;  // 0: no limit of its own

  static constexpr std::string_view kName = "StreamView";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&StreamView::display, "display"),
                      cbor::defaulted(&StreamView::max_short, "max_short")};
  }
  bool operator==(const StreamView&) const = default;
};
CORVANE_CBOR_WIRE_EXTERN(StreamView);

// The short-side limit a stream is encoded with: the smaller of the two
// non-zero limits, either alone when the other is 0, 0 (no limit) when both are.
std::uint16_t effective_max_short(const QualitySettings& settings, const StreamView& view);

// Socket addresses: [0, [4-byte ip, port]] or [1, [16-byte ip, port]]. Any
// other family is an unknown variant, which nothing lets an older peer skip.
struct SocketAddrV4 {
  std::array<std::uint8_t, 4> ip{};  // network order
  std::uint16_t port = 0;
  static constexpr std::uint64_t kVariant = 0;
  static constexpr std::string_view kName = "SocketAddrV4";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&SocketAddrV4::ip, "ip"), cbor::field(&SocketAddrV4::port, "port")};
  }
  bool operator==(const SocketAddrV4&) const = default;
};
struct SocketAddrV6 {
  std::array<std::uint8_t, 16> ip{};  // no flow information, no scope id
  std::uint16_t port = 0;
  static constexpr std::uint64_t kVariant = 1;
  static constexpr std::string_view kName = "SocketAddrV6";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&SocketAddrV6::ip, "ip"), cbor::field(&SocketAddrV6::port, "port")};
  }
  bool operator==(const SocketAddrV6&) const = default;
};
struct SocketAddr : std::variant<SocketAddrV4, SocketAddrV6> {
  using variant::variant;
  // Context texts are "SocketAddrV4::ip" without a union name in front.
  static constexpr std::string_view kName = "";

  static SocketAddr from_endpoint(const boost::asio::ip::udp::endpoint& endpoint);
  // An IPv6 endpoint has flow information and scope id 0.
  boost::asio::ip::udp::endpoint to_endpoint() const;
};
CORVANE_CBOR_WIRE_EXTERN(SocketAddr);

struct DirectOffer {
  std::uint32_t round = 0;
  std::vector<SocketAddr> addrs;             // the sender's candidate addresses
  std::array<std::uint8_t, 32> cert{};       // fingerprint of its direct-path certificate
  std::optional<std::array<std::uint8_t, 16>> token;  // carried by its hole-punch probes

  static constexpr std::string_view kName = "DirectOffer";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&DirectOffer::round, "round"), cbor::field(&DirectOffer::addrs, "addrs"),
                      cbor::field(&DirectOffer::cert, "cert"), cbor::field(&DirectOffer::token, "token")};
  }
  bool operator==(const DirectOffer&) const = default;
};
CORVANE_CBOR_WIRE_EXTERN(DirectOffer);

// Decoders of the records, each reading one item at the reader's position.
cbor::DecodeResult<QualitySettings> decode_quality_settings(cbor::Reader& r);
cbor::DecodeResult<StreamView> decode_stream_view(cbor::Reader& r);
cbor::DecodeResult<DirectOffer> decode_direct_offer(cbor::Reader& r);
cbor::DecodeResult<SocketAddr> decode_socket_addr(cbor::Reader& r);
void encode_direct_offer(cbor::Writer& w, const DirectOffer& offer);

// ---- ControllerMsg ----
//
// Variant numbers are wire format; 0, 2 and 6 are not assigned, nor is any
// number above 18. `File`, `Terminal` and `Fs` hold a sub-message of a peer
// that may be newer: null, missing or a variant this version doesn't know
// reads as no value, and the message is still delivered.

namespace controller_msg {

struct Input {
  std::uint64_t t = 0;  // the controller's send time, microseconds on its monotonic clock
  std::vector<InputEvent> events;  // events of a newer kind are left out
  static constexpr std::uint64_t kVariant = 1;
  static constexpr std::string_view kName = "Input";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&Input::t, "t"),
                      cbor::skippable_items(&Input::events, "events", cbor::kNullItemsFail)};
  }
  bool operator==(const Input&) const = default;
};
struct Settings {
  QualitySettings settings;
  static constexpr std::uint64_t kVariant = 3;
  static constexpr std::string_view kName = "Settings";
  static constexpr auto fields() { return std::tuple{cbor::field(&Settings::settings, "_0")}; }
  bool operator==(const Settings&) const = default;
};
struct RequestKeyframe {
  std::uint32_t after = 0;  // newest video sequence number the controller received
  std::uint8_t stream = 0;
  static constexpr std::uint64_t kVariant = 4;
  static constexpr std::string_view kName = "RequestKeyframe";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&RequestKeyframe::after, "after"),
                      cbor::defaulted(&RequestKeyframe::stream, "stream", cbor::kOmitAtDefault)};
  }
  bool operator==(const RequestKeyframe&) const = default;
};
struct SelectDisplay {
  std::uint8_t index = 0;
  static constexpr std::uint64_t kVariant = 5;
  static constexpr std::string_view kName = "SelectDisplay";
  static constexpr auto fields() { return std::tuple{cbor::field(&SelectDisplay::index, "index")}; }
  bool operator==(const SelectDisplay&) const = default;
};
struct Clipboard {
  std::string text;
  static constexpr std::uint64_t kVariant = 7;
  static constexpr std::string_view kName = "Clipboard";
  static constexpr auto fields() { return std::tuple{cbor::field(&Clipboard::text, "text")}; }
  bool operator==(const Clipboard&) const = default;
};
struct Audio {
  bool enabled = false;
  static constexpr std::uint64_t kVariant = 8;
  static constexpr std::string_view kName = "Audio";
  static constexpr auto fields() { return std::tuple{cbor::field(&Audio::enabled, "enabled")}; }
  bool operator==(const Audio&) const = default;
};
struct Direct {
  DirectOffer offer;
  static constexpr std::uint64_t kVariant = 9;
  static constexpr std::string_view kName = "Direct";
  static constexpr auto fields() { return std::tuple{cbor::field(&Direct::offer, "_0")}; }
  bool operator==(const Direct&) const = default;
};
struct Mic {
  bool enabled = false;
  static constexpr std::uint64_t kVariant = 10;
  static constexpr std::string_view kName = "Mic";
  static constexpr auto fields() { return std::tuple{cbor::field(&Mic::enabled, "enabled")}; }
  bool operator==(const Mic&) const = default;
};
struct View {
  std::vector<StreamView> streams;  // element n describes video stream n
  static constexpr std::uint64_t kVariant = 11;
  static constexpr std::string_view kName = "View";
  static constexpr auto fields() { return std::tuple{cbor::field(&View::streams, "streams")}; }
  bool operator==(const View&) const = default;
};
struct File {
  std::optional<FileMsg> msg;
  static constexpr std::uint64_t kVariant = 12;
  static constexpr std::string_view kName = "File";
  static constexpr auto fields() { return std::tuple{cbor::skippable(&File::msg, "_0")}; }
  bool operator==(const File&) const = default;
};
struct Privacy {
  bool on = false;
  static constexpr std::uint64_t kVariant = 13;
  static constexpr std::string_view kName = "Privacy";
  static constexpr auto fields() { return std::tuple{cbor::field(&Privacy::on, "on")}; }
  bool operator==(const Privacy&) const = default;
};
struct Terminal {
  std::optional<TermRequest> request;
  static constexpr std::uint64_t kVariant = 14;
  static constexpr std::string_view kName = "Terminal";
  static constexpr auto fields() { return std::tuple{cbor::skippable(&Terminal::request, "_0")}; }
  bool operator==(const Terminal&) const = default;
};
struct Extend {
  bool on = false;
  static constexpr std::uint64_t kVariant = 15;
  static constexpr std::string_view kName = "Extend";
  static constexpr auto fields() { return std::tuple{cbor::field(&Extend::on, "on")}; }
  bool operator==(const Extend&) const = default;
};
// No window: back to the host's window list.
struct Application {
  std::optional<std::uint32_t> window;
  static constexpr std::uint64_t kVariant = 16;
  static constexpr std::string_view kName = "Application";
  static constexpr auto fields() { return std::tuple{cbor::field(&Application::window, "_0")}; }
  bool operator==(const Application&) const = default;
};
struct Chat {
  std::string text;
  static constexpr std::uint64_t kVariant = 17;
  static constexpr std::string_view kName = "Chat";
  static constexpr auto fields() { return std::tuple{cbor::field(&Chat::text, "text")}; }
  bool operator==(const Chat&) const = default;
};
struct Fs {
  std::optional<FsRequest> request;
  static constexpr std::uint64_t kVariant = 18;
  static constexpr std::string_view kName = "Fs";
  static constexpr auto fields() { return std::tuple{cbor::skippable(&Fs::request, "_0")}; }
  bool operator==(const Fs&) const = default;
};

}  // namespace controller_msg

struct ControllerMsg
    : std::variant<controller_msg::Input, controller_msg::Settings, controller_msg::RequestKeyframe,
                   controller_msg::SelectDisplay, controller_msg::Clipboard, controller_msg::Audio,
                   controller_msg::Direct, controller_msg::Mic, controller_msg::View, controller_msg::File,
                   controller_msg::Privacy, controller_msg::Terminal, controller_msg::Extend,
                   controller_msg::Application, controller_msg::Chat, controller_msg::Fs> {
  using variant::variant;
  static constexpr std::string_view kName = "ControllerMsg";
};
CORVANE_CBOR_WIRE_EXTERN(ControllerMsg);

// The lane a message travels on: `Clipboard`, `Fs`, and `File` carrying an
// `Offer` or a `Listing` take the bulk lane; everything else the control lane.
Lane controller_msg_lane(const ControllerMsg& msg);

// The variant's name ("Input", "RequestKeyframe", ...), for logs.
std::string_view controller_msg_name(const ControllerMsg& msg);

// Appends the CBOR item of `msg` to `buffer`. Cannot fail.
void encode_controller_msg(std::vector<std::uint8_t>& buffer, const ControllerMsg& msg);

// A new buffer holding exactly one frame with `msg`; it starts with room for
// 88 bytes, which most control messages fit.
std::vector<std::uint8_t> encode_controller_msg_frame(const ControllerMsg& msg);

// Decodes the body of one opened lane frame: the message, or (as a TopLevel
// without a message) the variant number of a message of a newer peer, which
// the lane reader logs and skips; or the decode error, an unknown variant
// nested where nothing may be skipped included.
cbor::DecodeResult<cbor::TopLevel<ControllerMsg>> decode_controller_msg(std::span<const std::uint8_t> body);

}  // namespace corvane::proto

namespace corvane::proto::cbor {

// A UDP endpoint travels as a `SocketAddr`.
template <>
struct Wire<boost::asio::ip::udp::endpoint> {
  static void encode(Writer& w, const boost::asio::ip::udp::endpoint& e) {
    Wire<SocketAddr>::encode(w, SocketAddr::from_endpoint(e));
  }
  static DecodeResult<boost::asio::ip::udp::endpoint> decode(Reader& r) {
    auto a = CORVANE_CBOR_TRY(Wire<SocketAddr>::decode(r));
    return a.to_endpoint();
  }
};

}  // namespace corvane::proto::cbor
