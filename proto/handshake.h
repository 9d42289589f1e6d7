// The records that ride on the end-to-end handshake: the controller's
// introduction, the host's verdict, the handshake messages themselves
// (HandshakeInit, HostHandshake, HandshakeFinish, the confirmation) and the
// Noise prologue both sides compute from the controller's first message.
// Pure functions; nothing here keeps state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/controller_msg.h"
#include "proto/rules.h"

namespace corvane::proto {

// The end-to-end session protocol version that this program speaks.
inline constexpr std::uint16_t kSessionProtocolVersion = 1;

// 0 known host (Noise IK), 1 first contact (XX), 2 pairing (XXpsk3); any
// other number is kept (and refused by the handshake).
enum class HandshakePattern : std::uint32_t { Known = 0, First = 1, Pairing = 2 };
std::string handshake_pattern_name(HandshakePattern p);

// The host's refusal of a handshake, sent instead of a verdict.
enum class HandshakeError : std::uint32_t {
  Unsupported = 0,
  UnknownKey = 1,
  PairingFailed = 2,
  PairingUnavailable = 3,
  Malformed = 4,
};
std::string handshake_error_name(HandshakeError e);

// Why a host refuses a session in its verdict.
enum class RejectReason : std::uint32_t {
  Incompatible = 0,
  PairingRequired = 1,
  TerminalUnavailable = 2,
  ApplicationUnavailable = 3,
};
// "PairingRequired", ..., "Unknown(300)".
std::string reject_reason_name(RejectReason r);

// The kind of session a controller asks for. On the wire (intro position 7):
// Desktop is not written (false is read as Desktop too), Terminal is true,
// Application 2, ViewOnly 3; any other integer is "unknown session mode".
enum class SessionMode : std::uint8_t { Desktop = 0, Terminal = 1, Application = 2, ViewOnly = 3 };
inline constexpr std::string_view kUnknownSessionMode = "unknown session mode";

}  // namespace corvane::proto

namespace corvane::proto::cbor {

template <>
struct Wire<SessionMode> {
  static void encode(Writer& w, SessionMode mode);
  static DecodeResult<SessionMode> decode(Reader& r);
};

}  // namespace corvane::proto::cbor

namespace corvane::proto {

struct ControllerIntro {
  std::uint16_t version = kSessionProtocolVersion;
  std::string name;  // the controller computer's name
  std::string os;
  QualitySettings settings;
  bool audio = false;
  std::vector<StreamView> view;  // element n describes video stream n
  bool privacy = false;          // never set in a view-only session
  SessionMode mode = SessionMode::Desktop;

  static constexpr std::string_view kName = "ControllerIntro";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&ControllerIntro::version, "version"),
                      cbor::field(&ControllerIntro::name, "name"),
                      cbor::field(&ControllerIntro::os, "os"),
                      cbor::field(&ControllerIntro::settings, "settings"),
                      cbor::field(&ControllerIntro::audio, "audio"),
                      cbor::field(&ControllerIntro::view, "view"),
                      cbor::defaulted(&ControllerIntro::privacy, "privacy", cbor::kOmitAtDefault),
                      cbor::defaulted(&ControllerIntro::mode, "mode", cbor::kOmitAtDefault)};
  }
  bool operator==(const ControllerIntro&) const = default;
};

struct HostVerdict {
  std::uint16_t version = kSessionProtocolVersion;
  std::optional<RejectReason> reason;  // absent: the session is accepted

  static constexpr std::string_view kName = "HostVerdict";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&HostVerdict::version, "version"), cbor::field(&HostVerdict::reason, "reason")};
  }
  bool operator==(const HostVerdict&) const = default;
};

// The controller's first handshake message: a map {0: pattern, 1: pairing
// message (optional), 2: the first Noise message}. Sent without a length
// prefix inside the relay's connect request.
struct HandshakeInit {
  HandshakePattern pattern = HandshakePattern::First;
  std::optional<cbor::Bytes> pairing;
  cbor::Bytes noise;

  static constexpr bool kMap = true;
  static constexpr std::string_view kName = "HandshakeInit";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&HandshakeInit::pattern, "pattern"),
                      cbor::field(&HandshakeInit::pairing, "pairing"),
                      cbor::field(&HandshakeInit::noise, "noise")};
  }
  bool operator==(const HandshakeInit&) const = default;
};

// The host's handshake message: a map whose entries appear only when they
// hold a value: {0: refusal, 1: pairing message, 2: Noise message, 3: the
// sealed HostVerdict}.
struct HostHandshake {
  std::optional<HandshakeError> error;
  std::optional<cbor::Bytes> pairing;
  std::optional<cbor::Bytes> noise;
  std::optional<cbor::Bytes> verdict;

  static constexpr bool kMap = true;
  static constexpr std::string_view kName = "HostHandshake";
  static constexpr auto fields() {
    return std::tuple{cbor::field(&HostHandshake::error, "error"),
                      cbor::field(&HostHandshake::pairing, "pairing"),
                      cbor::field(&HostHandshake::noise, "noise"),
                      cbor::field(&HostHandshake::verdict, "verdict")};
  }
  bool operator==(const HostHandshake&) const = default;
};
// The session layer's name for the same message.
using HandshakeReply = HostHandshake;

// The controller's last handshake message with XX and XXpsk3: [noise].
struct HandshakeFinish {
  cbor::Bytes noise;

  static constexpr std::string_view kName = "HandshakeFinish";
  static constexpr auto fields() { return std::tuple{cbor::field(&HandshakeFinish::noise, "noise")}; }
  bool operator==(const HandshakeFinish&) const = default;
};

// The controller's first frame after an accepting verdict: the empty map.
struct HandshakeConfirmation {
  static constexpr bool kMap = true;
  static constexpr std::string_view kName = "HandshakeConfirmation";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const HandshakeConfirmation&) const = default;
};

cbor::Bytes encode_controller_intro(const ControllerIntro& intro);
cbor::DecodeResult<ControllerIntro> decode_controller_intro(std::span<const std::uint8_t> payload);
// The reader of the intro's position 7.
cbor::DecodeResult<SessionMode> decode_session_mode(cbor::Reader& r);

// [1] accepts (81 01); [1, reason] refuses.
cbor::Bytes encode_host_verdict(const HostVerdict& verdict);
cbor::DecodeResult<HostVerdict> decode_host_verdict(std::span<const std::uint8_t> bytes);

// The fixed 13-byte label at the start of the prologue; the same on both sides.
inline constexpr std::string_view kNoisePrologueLabel = "Corvane E2E/1";
static_assert(kNoisePrologueLabel.size() == 13);

// The label, the pattern number (u32 LE) and, when the init carries a
// pairing message, its length (u32 LE) and bytes: 17 or 21 + L bytes.
cbor::Bytes noise_prologue(const HandshakeInit& init);

// 32 bytes from exactly 64 hex digits (either case), surrounding ASCII
// white space removed; nothing for any other text.
std::optional<std::array<std::uint8_t, 32>> parse_hex_key32(std::string_view text);

}  // namespace corvane::proto
