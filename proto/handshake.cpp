/*
 * Turns the handshake records into bytes and back, and builds the Noise prologue. The intro and
 * verdict functions hand over to the generic CBOR codec, which works from each record's field
 * list. Written by hand are the session mode, whose wire form mixes booleans and integers, the
 * prologue, which is plain bytes and not CBOR, and the reader of hexadecimal keys.
 */
#include "proto/handshake.h"

namespace corvane::proto {
namespace {

// Shifts out the lowest byte first, whatever the machine's own byte order: 0x01020304 gives 04 03
// 02 01.
void put_u32le(cbor::Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string handshake_pattern_name(HandshakePattern p) {
  // The enum number is the index into this table, so the names must stay in enumerator order. A
  // number past the end is printed as itself, such as Unknown(9). The two tables below work the
  // same way.
  static constexpr std::array<std::string_view, 3> kNames{"Known", "First", "Pairing"};
  return cbor::open_kind_name(p, kNames);
}

std::string handshake_error_name(HandshakeError e) {
  static constexpr std::array<std::string_view, 5> kNames{"Unsupported", "UnknownKey", "PairingFailed",
                                                          "PairingUnavailable", "Malformed"};
  return cbor::open_kind_name(e, kNames);
}

std::string reject_reason_name(RejectReason r) {
  static constexpr std::array<std::string_view, 4> kNames{"Incompatible", "PairingRequired",
                                                          "TerminalUnavailable", "ApplicationUnavailable"};
  return cbor::open_kind_name(r, kNames);
}

cbor::Bytes encode_controller_intro(const ControllerIntro& intro) { return cbor::encode_to_vec(intro); }

cbor::DecodeResult<ControllerIntro> decode_controller_intro(std::span<const std::uint8_t> payload) {
  return cbor::decode<ControllerIntro>(payload);
}

cbor::DecodeResult<SessionMode> decode_session_mode(cbor::Reader& r) {
  return cbor::Wire<SessionMode>::decode(r);
}

cbor::Bytes encode_host_verdict(const HostVerdict& verdict) { return cbor::encode_to_vec(verdict); }

cbor::DecodeResult<HostVerdict> decode_host_verdict(std::span<const std::uint8_t> bytes) {
  return cbor::decode<HostVerdict>(bytes);
}

cbor::Bytes noise_prologue(const HandshakeInit& init) {
  cbor::Bytes out(kNoisePrologueLabel.begin(), kNoisePrologueLabel.end());
  // The 8 covers two u32 values, the pattern and the pairing length.
  out.reserve(out.size() + 8 + (init.pairing ? init.pairing->size() : 0));
  put_u32le(out, static_cast<std::uint32_t>(init.pattern));
  // An empty pairing message still adds four zero bytes, so it gives a different prologue from an
  // absent one. The first Noise message is left out in both cases.
  if (init.pairing) {
    // Pairing messages are a few dozen bytes; a decoded init is bounded by
    // its frame, so the length always fits.
    put_u32le(out, static_cast<std::uint32_t>(init.pairing->size()));
    out.insert(out.end(), init.pairing->begin(), init.pairing->end());
  }
  return out;
}

std::optional<std::array<std::uint8_t, 32>> parse_hex_key32(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  // This check keeps index 2 * i + 1 within the text. White space between digits is not removed
  // and fails below as a non-digit.
  if (text.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace corvane::proto

namespace corvane::proto::cbor {

void Wire<SessionMode>::encode(Writer& w, SessionMode mode) {
  switch (mode) {
    case SessionMode::Desktop: w.boolean(false); return;
    case SessionMode::Terminal: w.boolean(true); return;
    case SessionMode::Application: w.u64(2); return;
    case SessionMode::ViewOnly: w.u64(3); return;
  }
  // A value outside the enumerators is written like Desktop.
  w.boolean(false);
}

DecodeResult<SessionMode> Wire<SessionMode>::decode(Reader& r) {
  // Taken before anything is read, so that the error points at the start of the mode.
  const std::size_t at = r.position();
  const Type type = CORVANE_CBOR_TRY(r.peek_type());
  if (type == Type::Bool) {
    const bool terminal = CORVANE_CBOR_TRY(r.boolean());
    return terminal ? SessionMode::Terminal : SessionMode::Desktop;
  }
  // Reading as u8 refuses 258 as out of range instead of wrapping it to 2. The integers 0 and 1
  // are refused below, since Desktop and Terminal have only boolean forms.
  const std::uint8_t n = CORVANE_CBOR_TRY(r.u8());
  if (n == 2) return SessionMode::Application;
  if (n == 3) return SessionMode::ViewOnly;
  return std::unexpected(DecodeError::message(std::string(kUnknownSessionMode), at));
}

}  // namespace corvane::proto::cbor
