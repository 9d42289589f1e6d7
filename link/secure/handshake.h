// The end-to-end handshake's logic, without its transport: the state
// machines of the controller and the host that produce and consume the
// fields of the handshake messages. The CBOR records that carry them, and the
// lanes and deadlines that move them, are host_handshake.h's and
// controller_handshake.h's.
//
// Controller: ControllerHandshake::start -> (HandshakeInit with the connect
// request) -> on_first_reply -> [XX patterns: send HandshakeFinish, read the
// second reply] -> open_verdict -> decode the HostVerdict -> accept_verdict
// -> write the sealed confirmation.
//
// Host: (decode HandshakeInit; too large or undecodable: refuse Malformed)
// -> HostHandshake::begin -> [Known: nothing sent yet; XX patterns: write
// first_reply(), read HandshakeFinish, read_finish] -> decode the
// ControllerIntro from intro_payload() -> decide -> verdict_reply.
//
// Each object is used by one session task at a time. Log target
// "corvane_link::secure"; no key, pairing code or password is ever logged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "link/secure/host_gate.h"
#include "link/secure/keys.h"
#include "link/secure/noise.h"
#include "link/secure/spake2.h"

namespace corvane::link::secure {

// The end-to-end session protocol's version.
inline constexpr std::uint16_t kSessionProtocolVersion = 1;
// HandshakeInit, every HandshakeReply and HandshakeFinish frame body.
inline constexpr std::size_t kMaxHandshakeMessage = 16384;

// Wire numbers; any other value is Unknown(n).
enum class HandshakePattern : std::uint32_t { Known = 0, First = 1, Pairing = 2 };
enum class HandshakeError : std::uint32_t {
  Unsupported = 0,
  UnknownKey = 1,
  PairingFailed = 2,
  PairingUnavailable = 3,
  Malformed = 4,
};
enum class RejectReason : std::uint32_t {
  Incompatible = 0,
  PairingRequired = 1,
  TerminalUnavailable = 2,
  ApplicationUnavailable = 3,
};
enum class SessionMode : std::uint8_t { Desktop, Terminal, Application, ViewOnly };

// "Known", ..., "Unknown(7)".
std::string debug_name(HandshakePattern pattern);
std::string debug_name(HandshakeError error);
std::string debug_name(RejectReason reason);

// The fields of HandshakeInit.
struct HandshakeInitFields {
  HandshakePattern pattern = HandshakePattern::First;
  std::optional<std::vector<std::uint8_t>> pairing;  // 33 bytes, Pairing only
  std::vector<std::uint8_t> noise;                   // Noise message 1
};

// The fields of a HandshakeReply; absent ones are left out on the wire.
struct HandshakeReplyFields {
  std::optional<HandshakeError> error;
  std::optional<std::vector<std::uint8_t>> pairing;
  std::optional<std::vector<std::uint8_t>> noise;
  std::optional<std::vector<std::uint8_t>> verdict;  // the sealed HostVerdict
};

// What the ControllerIntro says that the host's verdict reads.
struct IntroSummary {
  std::uint16_t version = kSessionProtocolVersion;
  std::string name;
  SessionMode mode = SessionMode::Desktop;
};

// Why a controller's handshake failed, in the kinds the controller link
// shows; attached as the typed detail of the Error the controller gets
// (`error.find_detail<HandshakeProblem>()`). Errors without it become the
// controller link's generic failure with the error's full text.
enum class HandshakeProblemKind : std::uint8_t {
  Failed,
  HostKeyChanged,
  PairingRequired,
  PairingFailed,
  PairingUnavailable,
  PeerIncompatible,
  TerminalUnavailable,
  ApplicationUnavailable,
};
struct HandshakeProblem {
  HandshakeProblemKind kind = HandshakeProblemKind::Failed;
  std::uint16_t peer = 0;  // PeerIncompatible: the host's version
  std::uint16_t ours = 0;  // PeerIncompatible: ours
  std::string detail;      // Failed: the text
};
Error problem_error(HandshakeProblem problem);
inline Error problem_error(HandshakeProblemKind kind) {
  return problem_error(HandshakeProblem{.kind = kind, .peer = 0, .ours = 0, .detail = {}});
}

// What the controller makes of a host's refusal (an `error` in a reply).
Error handshake_rejection_error(HandshakeError error, HandshakePattern pattern);

// Removes every Unicode white-space character and every hyphen-minus; none
// when anything else but ASCII digits remains (or the text is not UTF-8).
std::optional<std::string> normalize_typed_code(std::string_view text);

// The prologue: the 13-byte label, the pattern number (u32 LE), and with a
// pairing message its length (u32 LE) and bytes.
std::vector<std::uint8_t> noise_prologue(HandshakePattern pattern,
                                         std::optional<ByteView> pairing = std::nullopt);

// The Noise protocol of a pattern; "unsupported handshake pattern Unknown(n)".
Result<NoisePattern> noise_builder_for_pattern(HandshakePattern pattern);

// The SPAKE2 password: the 17-byte label, the control code (u32 LE), the digits.
std::vector<std::uint8_t> pairing_password(std::uint32_t control_code, std::string_view digits);

// The unsealed confirmation frame: 01 00 00 00 A0 (an empty CBOR map).
std::vector<std::uint8_t> handshake_confirmation_frame();

class ControllerHandshake {
 public:
  struct Started;

  // Chooses the pattern (Pairing with digits, else Known with a host key,
  // else First), runs SPAKE2 side A for Pairing and writes Noise message 1
  // (the intro as its payload for Known). The caller encodes HandshakeInit
  // and fails with "the handshake message is too large" above 16,384 bytes.
  static Result<Started> start(const StaticKeypair& own, std::optional<Bytes32> host_key,
                               std::optional<std::string_view> pairing_digits,
                               std::uint32_t dialled_code, ByteView encoded_intro);

  // The check the caller makes on the encoded HandshakeInit: 16,385 bytes or
  // more fail with "the handshake message is too large".
  static Result<void> check_init_size(std::size_t encoded_size);

  ControllerHandshake(ControllerHandshake&&) noexcept = default;
  ControllerHandshake& operator=(ControllerHandshake&&) noexcept = default;

  HandshakePattern pattern() const { return pattern_; }

  // The host's first reply. For First and Pairing returns Noise message 3
  // (the intro as payload), to send as HandshakeFinish; the verdict then
  // comes in a second reply. For Known returns nothing: pass the same reply
  // to open_verdict.
  Result<std::optional<std::vector<std::uint8_t>>> on_first_reply(const HandshakeReplyFields& reply);

  struct OpenedVerdict {
    SessionKeys keys;
    std::vector<std::uint8_t> verdict;  // the HostVerdict's CBOR, to decode
  };
  // The reply that carries the verdict: refusals, then the key schedule
  // (role 1), then the verdict opened with the control lane's key (counter 0).
  Result<OpenedVerdict> open_verdict(HandshakeReplyFields reply);

  // Judges the decoded verdict: another version gives PeerIncompatible before
  // the reason is looked at; a reason gives its problem. Admitted: returns the
  // sealed confirmation frame (29 bytes, control counter 0) to write.
  Result<std::vector<std::uint8_t>> accept_verdict(SessionKeys& keys, std::uint16_t version,
                                                   std::optional<RejectReason> reason) const;

 private:
  ControllerHandshake(HandshakePattern pattern, NoiseHandshake noise, std::optional<Spake2> spake2,
                      std::vector<std::uint8_t> intro);

  HandshakePattern pattern_;
  NoiseHandshake noise_;
  std::optional<Spake2> spake2_;
  std::vector<std::uint8_t> intro_;
  bool first_reply_done_ = false;
};

struct ControllerHandshake::Started {
  ControllerHandshake handshake;
  HandshakeInitFields init;
};

// A failed host handshake: with `refusal`, a reply holding only that error
// goes to the controller first; without, nothing is sent. Either way the
// session ends with `error`.
struct HostFailure {
  std::optional<HandshakeError> refusal;
  Error error;
};

enum class Admission : std::uint8_t { Paired, PairedNow };

struct HostDecision {
  SessionKeys keys;
  Admission admission = Admission::Paired;
  std::optional<RejectReason> reason;  // set: the controller is refused
};

// The error a host's session ends with after it sent a refusing verdict.
Error refusal_error(RejectReason reason);

class HostHandshake {
 public:
  // Steps after HandshakeInit was decoded: refuses Unknown patterns, takes a
  // pairing attempt and runs SPAKE2 side B for Pairing, reads Noise message
  // 1 and writes message 2.
  static std::expected<HostHandshake, HostFailure> begin(const HandshakeInitFields& init,
                                                         HostGate& gate,
                                                         std::uint32_t control_code);

  // Before decoding: HandshakeInit bytes longer than 16,384 are refused with
  // Malformed ("the controller's first handshake message is too large").
  static std::optional<HostFailure> check_init_size(std::size_t encoded_size);
  // A HandshakeInit or ControllerIntro that doesn't decode: Malformed, the
  // decode error as the session's error.
  static HostFailure malformed(Error decode_error) {
    return HostFailure{HandshakeError::Malformed, std::move(decode_error)};
  }

  HostHandshake(HostHandshake&&) noexcept = default;
  HostHandshake& operator=(HostHandshake&&) noexcept = default;

  HandshakePattern pattern() const { return pattern_; }
  // First and Pairing: the first reply is written now and HandshakeFinish
  // read next; Known: the reply waits for the verdict.
  bool expects_finish() const { return pattern_ != HandshakePattern::Known; }
  // {pairing, noise} (First, Pairing).
  HandshakeReplyFields first_reply() const;

  // Noise message 3 from HandshakeFinish (First, Pairing).
  std::expected<void, HostFailure> read_finish(ByteView noise3);

  // The payload that holds the ControllerIntro (message 1 for Known, 3
  // otherwise). An intro that doesn't decode: refuse with Malformed.
  ByteView intro_payload() const { return intro_payload_; }

  // Derives the keys (role 0) and decides; for Pairing completes the attempt
  // (a revoked pairing is a refusal with PairingUnavailable, not a verdict).
  std::expected<HostDecision, HostFailure> decide(const IntroSummary& intro);

  // The verdict reply: the encoded HostVerdict sealed with the control lane's
  // key (counter 0), with Noise message 2 for Known.
  Result<HandshakeReplyFields> verdict_reply(HostDecision& decision, ByteView encoded_verdict) const;

 private:
  HostHandshake(HandshakePattern pattern, NoiseHandshake noise,
                std::unique_ptr<PairingAttempt> attempt, HostGate& gate);

  HandshakePattern pattern_;
  NoiseHandshake noise_;
  std::unique_ptr<PairingAttempt> attempt_;
  HostGate* gate_;
  std::optional<std::vector<std::uint8_t>> host_pairing_;
  std::vector<std::uint8_t> message2_;
  std::vector<std::uint8_t> intro_payload_;
};

}  // namespace corvane::link::secure
