/*
 * Holds both ends of the end-to-end handshake as message-in, message-out state machines that do no
 * network I/O. The controller goes through `start`, `on_first_reply`, `open_verdict` and
 * `accept_verdict`; the host through `begin`, `first_reply`, `read_finish`, `decide` and
 * `verdict_reply`, though Known has no finish message and fits everything into one reply. Both
 * sides must build the same prologue and pairing password from the helpers here, or authentication
 * fails. Once Noise has finished, the session keys are derived from it, and the verdict and the
 * confirmation are the first things sealed with them.
 */
#include "link/secure/handshake.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "link/secure/labels.h"

namespace corvane::link::secure {
namespace {

constexpr std::string_view kHandshakeLogTarget = "corvane_link::secure";

// Least significant byte first, whatever the machine's own order: 0x01020304 becomes 04 03 02 01.
// Both ends feed these bytes into their key material, so the order is part of the protocol.
void put_u32le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::string to_hex(ByteView bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence at `i`; none on malformed input.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  // Needs `i` to be inside `s`; the loop in `normalize_typed_code` checks that before each call.
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length; a stray continuation byte, or 0xF8 and above, gives
  // 0 and is refused. For C2 A0 the length is 2, 0xC2 & 0x1F is 2, and (2 << 6) | 0x20 makes 0xA0,
  // the no-break space.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return std::nullopt;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b >> 6) != 0x2) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and values past the end of Unicode. C0 80, for example,
  // would decode to 0, below the minimum of 0x80 for two bytes. `i` moves only on success.
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  i += len;
  return c;
}

HandshakeProblem failed(std::string detail) {
  return HandshakeProblem{.kind = HandshakeProblemKind::Failed, .peer = 0, .ours = 0, .detail = std::move(detail)};
}

HostFailure refuse(HandshakeError error, Error why) { return HostFailure{error, std::move(why)}; }

}  // namespace

std::string debug_name(HandshakePattern pattern) {
  switch (pattern) {
    case HandshakePattern::Known: return "Known";
    case HandshakePattern::First: return "First";
    case HandshakePattern::Pairing: return "Pairing";
  }
  return fmt::format("Unknown({})", static_cast<std::uint32_t>(pattern));
}

std::string debug_name(HandshakeError error) {
  switch (error) {
    case HandshakeError::Unsupported: return "Unsupported";
    case HandshakeError::UnknownKey: return "UnknownKey";
    case HandshakeError::PairingFailed: return "PairingFailed";
    case HandshakeError::PairingUnavailable: return "PairingUnavailable";
    case HandshakeError::Malformed: return "Malformed";
  }
  return fmt::format("Unknown({})", static_cast<std::uint32_t>(error));
}

std::string debug_name(RejectReason reason) {
  switch (reason) {
    case RejectReason::Incompatible: return "Incompatible";
    case RejectReason::PairingRequired: return "PairingRequired";
    case RejectReason::TerminalUnavailable: return "TerminalUnavailable";
    case RejectReason::ApplicationUnavailable: return "ApplicationUnavailable";
  }
  return fmt::format("Unknown({})", static_cast<std::uint32_t>(reason));
}

// The text is for people, while the attached detail is what `find_detail<HandshakeProblem>` picks
// up later to choose a Problem kind. `problem` is moved only after the text has been built from
// it.
Error problem_error(HandshakeProblem problem) {
  std::string text;
  switch (problem.kind) {
    case HandshakeProblemKind::Failed: text = problem.detail; break;
    case HandshakeProblemKind::HostKeyChanged: text = "the host's key has changed"; break;
    case HandshakeProblemKind::PairingRequired: text = "the host requires pairing"; break;
    case HandshakeProblemKind::PairingFailed: text = "the pairing code is wrong"; break;
    case HandshakeProblemKind::PairingUnavailable: text = "the host's pairing is unavailable"; break;
    case HandshakeProblemKind::PeerIncompatible:
      text = fmt::format("the host speaks session protocol {}, this program {}", problem.peer,
                         problem.ours);
      break;
    case HandshakeProblemKind::TerminalUnavailable:
      text = "the host's remote terminal is unavailable";
      break;
    case HandshakeProblemKind::ApplicationUnavailable:
      text = "the host can't show remote applications";
      break;
  }
  return Error(std::move(text)).with_detail(std::move(problem));
}

// UnknownKey means a changed host key only in Known, the one pattern whose first message is
// encrypted to a stored host key. In the other patterns it falls through to the general text with
// the error's name.
Error handshake_rejection_error(HandshakeError error, HandshakePattern pattern) {
  switch (error) {
    case HandshakeError::UnknownKey:
      if (pattern == HandshakePattern::Known) {
        return problem_error(HandshakeProblemKind::HostKeyChanged);
      }
      break;
    case HandshakeError::PairingFailed:
      return problem_error(HandshakeProblemKind::PairingFailed);
    case HandshakeError::PairingUnavailable:
      return problem_error(HandshakeProblemKind::PairingUnavailable);
    default: break;
  }
  return problem_error(failed(fmt::format("end-to-end handshake failed: {}", debug_name(error))));
}

// "123 456" and "123-456" both give "123456"; "12a" or broken UTF-8 gives none. The length isn't
// checked, and an empty text gives an empty string, so a caller that needs six digits must count
// them.
std::optional<std::string> normalize_typed_code(std::string_view text) {
  std::string digits;
  for (std::size_t i = 0; i < text.size();) {
    auto c = next_code_point(text, i);
    if (!c) return std::nullopt;
    if (is_unicode_space(*c) || *c == U'-') continue;
    if (*c < U'0' || *c > U'9') return std::nullopt;
    digits.push_back(static_cast<char>(*c));
  }
  return digits;
}

// Noise hashes the prologue into its transcript, so a pattern or pairing message altered on the
// way makes a later message fail authentication. Both sides pass the controller's pairing message,
// the host using the field just as it arrived; the host's own answer isn't included.
std::vector<std::uint8_t> noise_prologue(HandshakePattern pattern, std::optional<ByteView> pairing) {
  std::vector<std::uint8_t> out(labels::kPrologue.begin(), labels::kPrologue.end());
  put_u32le(out, static_cast<std::uint32_t>(pattern));
  if (pairing) {
    put_u32le(out, static_cast<std::uint32_t>(pairing->size()));
    out.insert(out.end(), pairing->begin(), pairing->end());
  }
  return out;
}

// XXpsk3 is XX with a pre-shared key mixed in at the third message, which is why a wrong pairing
// code first shows in `HostHandshake::read_finish`.
Result<NoisePattern> noise_builder_for_pattern(HandshakePattern pattern) {
  switch (pattern) {
    case HandshakePattern::Known: return NoisePattern::IK;
    case HandshakePattern::First: return NoisePattern::XX;
    case HandshakePattern::Pairing: return NoisePattern::XXpsk3;
  }
  return fail("unsupported handshake pattern {}", debug_name(pattern));
}

// The control code is part of the password, so the right digits used with another control code
// still lead to a different SPAKE2 key. `digits` must be normalised alike on both sides, since
// "123-456" and "123456" are different passwords.
std::vector<std::uint8_t> pairing_password(std::uint32_t control_code, std::string_view digits) {
  std::vector<std::uint8_t> out(labels::kPairingPassword.begin(), labels::kPairingPassword.end());
  put_u32le(out, control_code);
  out.insert(out.end(), digits.begin(), digits.end());
  return out;
}

std::vector<std::uint8_t> handshake_confirmation_frame() { return {0x01, 0x00, 0x00, 0x00, 0xA0}; }

// --- controller ---------------------------------------------------------------

ControllerHandshake::ControllerHandshake(HandshakePattern pattern, NoiseHandshake noise,
                                         std::optional<Spake2> spake2,
                                         std::vector<std::uint8_t> intro)
    : pattern_(pattern),
      noise_(std::move(noise)),
      spake2_(std::move(spake2)),
      intro_(std::move(intro)) {}

Result<ControllerHandshake::Started> ControllerHandshake::start(
    const StaticKeypair& own, std::optional<Bytes32> host_key,
    std::optional<std::string_view> pairing_digits, std::uint32_t dialled_code,
    ByteView encoded_intro) {
  // Digits win over a stored key, so a host that is already known can be paired again; `host_key`
  // is then ignored.
  const HandshakePattern pattern = pairing_digits ? HandshakePattern::Pairing
                                   : host_key     ? HandshakePattern::Known
                                                  : HandshakePattern::First;
  HandshakeInitFields init;
  init.pattern = pattern;
  std::optional<Spake2> spake2;
  if (pattern == HandshakePattern::Pairing) {
    auto password = pairing_password(dialled_code, *pairing_digits);
    // Both ends pass the two identities in the same order and differ only in the side, A here and
    // B in `HostHandshake::begin`. Swapping the identities on one end would make the keys disagree
    // even with the right code.
    spake2 = Spake2::start(Spake2Side::A, password, as_bytes(labels::kSpake2IdController),
                           as_bytes(labels::kSpake2IdHost));
    wipe(std::span<std::uint8_t>(password));
    init.pairing.emplace(spake2->message().begin(), spake2->message().end());
  }
  auto noise_pattern = noise_builder_for_pattern(pattern);
  if (!noise_pattern) return std::unexpected(noise_pattern.error());
  const auto prologue =
      noise_prologue(pattern, init.pairing ? std::optional<ByteView>(*init.pairing) : std::nullopt);
  auto noise = NoiseHandshake::initiator(*noise_pattern, own, prologue,
                                         pattern == HandshakePattern::Known ? host_key
                                                                            : std::nullopt);
  if (!noise) return std::unexpected(noise.error());
  // IK encrypts its first message to the host's static key, so the intro can travel in it. XX has
  // no key yet at this point and would send a payload in the clear, so in First and Pairing the
  // intro waits for message 3.
  auto message1 =
      noise->write_message(pattern == HandshakePattern::Known ? encoded_intro : ByteView{});
  if (!message1) return std::unexpected(message1.error());
  init.noise = std::move(*message1);
  return Started{ControllerHandshake(pattern, std::move(*noise), std::move(spake2),
                                     std::vector<std::uint8_t>(encoded_intro.begin(),
                                                               encoded_intro.end())),
                 std::move(init)};
}

Result<void> ControllerHandshake::check_init_size(std::size_t encoded_size) {
  if (encoded_size > kMaxHandshakeMessage) return fail("the handshake message is too large");
  return {};
}

Result<std::optional<std::vector<std::uint8_t>>> ControllerHandshake::on_first_reply(
    const HandshakeReplyFields& reply) {
  if (first_reply_done_) return fail("the first handshake reply was already read");
  // Set before the reply is checked, so a reply that fails can't be followed by another try on a
  // Noise state that may already have moved on.
  first_reply_done_ = true;
  if (reply.error) return std::unexpected(handshake_rejection_error(*reply.error, pattern_));
  if (pattern_ == HandshakePattern::Pairing) {
    if (!reply.pairing) return fail("the host didn't answer the pairing");
    // A wrong code doesn't fail here: SPAKE2 still yields a key, only not the host's. The key has
    // to be in place before message 3 is written below, because that is where XXpsk3 mixes it in.
    auto key = spake2_->finish(*reply.pairing);
    spake2_.reset();
    if (!key) return fail("bad pairing message from the host");
    auto psk = noise_.set_psk(*key);
    wipe(*key);
    if (!psk) return std::unexpected(psk.error());
  }
  if (!reply.noise) return fail("the host sent no handshake message");
  if (auto payload = noise_.read_message(*reply.noise); !payload) {
    // In Known the keys behind this message depend on the stored host key, so a reply that doesn't
    // authenticate is reported as a changed key. The XX patterns learn the host's key from this
    // very message and have no stored one to blame.
    if (pattern_ == HandshakePattern::Known) {
      return std::unexpected(problem_error(HandshakeProblemKind::HostKeyChanged));
    }
    return fail("the host's handshake message failed authentication");
  }
  // IK is complete after two messages, so there is nothing to send, and the caller looks for the
  // verdict in this same reply.
  if (pattern_ == HandshakePattern::Known) return std::nullopt;
  auto message3 = noise_.write_message(intro_);
  if (!message3) return std::unexpected(message3.error());
  return std::optional<std::vector<std::uint8_t>>(std::move(*message3));
}

Result<ControllerHandshake::OpenedVerdict> ControllerHandshake::open_verdict(
    HandshakeReplyFields reply) {
  // A refusal of message 3, such as PairingFailed after a wrong code, arrives in this reply, so it
  // is read before a missing verdict can be complained about.
  if (reply.error) return std::unexpected(handshake_rejection_error(*reply.error, pattern_));
  if (!noise_.is_finished()) return fail("the handshake didn't finish");
  auto secrets = derive_safety_code(KeyRole::Controller, noise_);
  if (!secrets) return std::unexpected(secrets.error());
  SessionKeys keys = derive_session_keys(std::move(*secrets));
  if (!reply.verdict) return fail("the host sent no verdict");
  std::vector<std::uint8_t> verdict = std::move(*reply.verdict);
  // The verdict is the first message under the newly derived keys. `keys` is returned after
  // opening it, and deriving a fresh set later would put the control counters out of step with the
  // host.
  if (auto opened = open_datagram_in_place(keys.control.open, verdict); !opened) {
    return std::unexpected(to_error(opened.error()));
  }
  return OpenedVerdict{std::move(keys), std::move(verdict)};
}

Result<std::vector<std::uint8_t>> ControllerHandshake::accept_verdict(
    SessionKeys& keys, std::uint16_t version, std::optional<RejectReason> reason) const {
  // Checked before the reason, so a host that answers Incompatible because the versions differ is
  // reported with both numbers. Incompatible with equal versions ends in the default branch below.
  if (version != kSessionProtocolVersion) {
    return std::unexpected(problem_error({.kind = HandshakeProblemKind::PeerIncompatible,
                                          .peer = version,
                                          .ours = kSessionProtocolVersion,
                                          .detail = {}}));
  }
  if (reason) {
    switch (*reason) {
      case RejectReason::PairingRequired:
        return std::unexpected(problem_error(HandshakeProblemKind::PairingRequired));
      case RejectReason::TerminalUnavailable:
        return std::unexpected(problem_error(HandshakeProblemKind::TerminalUnavailable));
      case RejectReason::ApplicationUnavailable:
        return std::unexpected(
            problem_error(HandshakeProblemKind::ApplicationUnavailable));
      default:
        return std::unexpected(problem_error(
            failed(fmt::format("the host refused the connection ({})", debug_name(*reason)))));
    }
  }
  auto frame = handshake_confirmation_frame();
  frame.reserve(frame.size() + kSealOverhead);
  if (auto r = seal_frame(keys.control.seal, frame); !r) return std::unexpected(r.error());
  return frame;
}

// --- host ---------------------------------------------------------------------

HostHandshake::HostHandshake(HandshakePattern pattern, NoiseHandshake noise,
                             std::unique_ptr<PairingAttempt> attempt, HostGate& gate)
    : pattern_(pattern), noise_(std::move(noise)), attempt_(std::move(attempt)), gate_(&gate) {}

std::optional<HostFailure> HostHandshake::check_init_size(std::size_t encoded_size) {
  if (encoded_size <= kMaxHandshakeMessage) return std::nullopt;
  return refuse(HandshakeError::Malformed,
                Error("the controller's first handshake message is too large"));
}

// Does everything the first message calls for, including writing message 2, before a HostHandshake
// exists. A failure with a HandshakeError names what to tell the controller; one with nullopt
// comes from setting up Noise on the host and has no such code.
std::expected<HostHandshake, HostFailure> HostHandshake::begin(const HandshakeInitFields& init,
                                                               HostGate& gate,
                                                               std::uint32_t control_code) {
  auto noise_pattern = noise_builder_for_pattern(init.pattern);
  if (!noise_pattern) {
    return std::unexpected(refuse(HandshakeError::Unsupported,
                                  Error(fmt::format("unsupported end-to-end handshake pattern {}",
                                                    debug_name(init.pattern)))));
  }
  // This copy of the private key is wiped on both early returns below and again once the responder
  // has been built, so a new return added in between has to wipe it too.
  StaticKeypair identity = gate.host_identity_keypair();
  std::unique_ptr<PairingAttempt> attempt;
  std::optional<Bytes32> psk;
  std::optional<std::vector<std::uint8_t>> host_pairing;
  if (init.pattern == HandshakePattern::Pairing) {
    // From here on, an error return destroys the attempt uncompleted, which counts as a failed
    // one.
    attempt = gate.take_pairing_attempt();
    if (!attempt) {
      wipe(identity);
      return std::unexpected(refuse(HandshakeError::PairingUnavailable,
                                    Error("a controller tried to pair, but pairing is off")));
    }
    const std::string code = attempt->pairing_code();
    // Normalising lets a code shown as "123-456" match the "123456" that the controller uses. A
    // code with other characters in it is used unchanged.
    const std::string digits = normalize_typed_code(code).value_or(code);
    auto password = pairing_password(control_code, digits);
    auto spake2 = Spake2::start(Spake2Side::B, password, as_bytes(labels::kSpake2IdController),
                                as_bytes(labels::kSpake2IdHost));
    wipe(std::span<std::uint8_t>(password));
    auto key = init.pairing ? spake2.finish(*init.pairing) : fail("no pairing message");
    if (!key) {
      wipe(identity);
      return std::unexpected(refuse(HandshakeError::Malformed, Error("bad pairing message")));
    }
    psk = *key;
    wipe(*key);
    host_pairing.emplace(spake2.message().begin(), spake2.message().end());
  }

  const auto prologue = noise_prologue(
      init.pattern, init.pairing ? std::optional<ByteView>(*init.pairing) : std::nullopt);
  auto noise = NoiseHandshake::responder(*noise_pattern, identity, prologue);
  wipe(identity);
  if (!noise) return std::unexpected(HostFailure{std::nullopt, noise.error()});
  if (psk) {
    auto r = noise->set_psk(*psk);
    wipe(*psk);
    if (!r) return std::unexpected(HostFailure{std::nullopt, r.error()});
  }

  auto first_message_failed = [](HandshakeError refusal) {
    return refuse(refusal, Error(fmt::format("the controller's first handshake message failed "
                                             "authentication ({})",
                                             debug_name(refusal))));
  };
  auto payload = noise->read_message(init.noise);
  if (!payload) {
    // In Known, message 1 is encrypted to the host key the controller has stored, so failing to
    // read it points to a different key. The controller turns the UnknownKey it gets back into
    // HostKeyChanged.
    return std::unexpected(first_message_failed(init.pattern == HandshakePattern::Known
                                                    ? HandshakeError::UnknownKey
                                                    : HandshakeError::Malformed));
  }
  // In the XX patterns the host's reply is the first use of the controller's
  // ephemeral key: a key of small order (its Diffie-Hellman result all zero)
  // fails only here, and it is the controller's first message that was bad.
  // Nothing else can make this write fail.
  auto message2 = noise->write_message({});
  if (!message2) return std::unexpected(first_message_failed(HandshakeError::Malformed));

  HostHandshake hs(init.pattern, std::move(*noise), std::move(attempt), gate);
  hs.host_pairing_ = std::move(host_pairing);
  hs.message2_ = std::move(*message2);
  // Only IK's first message carries the intro. In the XX patterns `read_finish` fills
  // `intro_payload_`, so it holds nothing useful before that call.
  if (init.pattern == HandshakePattern::Known) hs.intro_payload_ = std::move(*payload);
  return hs;
}

HandshakeReplyFields HostHandshake::first_reply() const {
  HandshakeReplyFields reply;
  reply.pairing = host_pairing_;
  reply.noise = message2_;
  return reply;
}

// Message 3 is the first that depends on the pairing code, so in Pairing a failure is put down to
// a wrong code. `attempt_` stays uncompleted and counts as failed when this object is destroyed.
std::expected<void, HostFailure> HostHandshake::read_finish(ByteView noise3) {
  auto payload = noise_.read_message(noise3);
  if (!payload) {
    if (pattern_ == HandshakePattern::Pairing) {
      return std::unexpected(
          refuse(HandshakeError::PairingFailed, Error("a controller entered a wrong pairing code")));
    }
    return std::unexpected(
        refuse(HandshakeError::Malformed,
               Error("the controller's last handshake message failed authentication")));
  }
  intro_payload_ = std::move(*payload);
  return {};
}

// Tests the version, then the pairing, then the requested mode, and the first that fails sets
// `reason`. That is still a successful return, since the refusal travels in the sealed verdict; a
// HostFailure means there is no decision to send. `admission` is preset to Paired even for a
// controller refused with PairingRequired, so read it only when `reason` is empty.
std::expected<HostDecision, HostFailure> HostHandshake::decide(const IntroSummary& intro) {
  if (!noise_.is_finished()) {
    return std::unexpected(HostFailure{std::nullopt, Error("the handshake didn't finish")});
  }
  auto secrets = derive_safety_code(KeyRole::Host, noise_);
  if (!secrets) return std::unexpected(HostFailure{std::nullopt, secrets.error()});
  // Copied out first because the next line moves `secrets` into the key derivation.
  const Bytes32 peer = secrets->peer_static;
  HostDecision decision{derive_session_keys(std::move(*secrets)), Admission::Paired, std::nullopt};

  if (intro.version != kSessionProtocolVersion) {
    decision.reason = RejectReason::Incompatible;
  } else if (pattern_ != HandshakePattern::Pairing && !gate_->is_paired_controller(peer)) {
    decision.reason = RejectReason::PairingRequired;
  } else {
    if (pattern_ == HandshakePattern::Pairing) {
      // The key is stored before the mode is checked, so a controller that pairs and asks for a
      // terminal the host doesn't allow is refused this time but remains paired.
      const bool completed = attempt_ && attempt_->complete(peer, intro.name);
      if (!completed) {
        attempt_.reset();  // counts as a failed attempt
        return std::unexpected(refuse(HandshakeError::PairingUnavailable,
                                      Error("pairing was revoked during the handshake")));
      }
      attempt_.reset();
      decision.admission = Admission::PairedNow;
      log::get(kHandshakeLogTarget)->info("a controller paired with this host name={} key={}", intro.name,
                                 to_hex(peer));
    }
    if (intro.mode == SessionMode::Terminal && !gate_->remote_terminal_allowed()) {
      decision.reason = RejectReason::TerminalUnavailable;
    } else if (intro.mode == SessionMode::Application && !gate_->window_capture_supported()) {
      decision.reason = RejectReason::ApplicationUnavailable;
    }
  }
  // A pairing attempt still held here was not completed; dropping it counts.
  attempt_.reset();
  return decision;
}

// Known has a single reply, so message 2 and the verdict share it; the other patterns need message
// 2 earlier, from `first_reply`. The verdict must be the first thing sealed with the decision's
// control key, because the controller opens it with newly derived keys.
Result<HandshakeReplyFields> HostHandshake::verdict_reply(HostDecision& decision,
                                                          ByteView encoded_verdict) const {
  auto sealed = seal_message(decision.keys.control.seal, encoded_verdict);
  if (!sealed) return std::unexpected(sealed.error());
  HandshakeReplyFields reply;
  if (pattern_ == HandshakePattern::Known) reply.noise = message2_;
  reply.verdict = std::move(*sealed);
  return reply;
}

// Describes a refusal made by verdict, after the Noise handshake itself succeeded, for example
// "refused the controller: PairingRequired".
Error refusal_error(RejectReason reason) {
  return Error(fmt::format("refused the controller: {}", debug_name(reason)));
}

}  // namespace corvane::link::secure
