/*
 * Turns the text forms of the server trust choice into values and back, and keeps one remembered
 * fingerprint in memory. Parsing takes loosely written hex and gives a fingerprint, nothing, or an
 * error, while canonical_trust_text gives one fixed text for each choice, so choices can be
 * compared as text. The memory store locks its mutex around each access to its single entry.
 */
#include "src/config/relay_trust.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/encoding.h"

namespace corvane::config {
namespace {

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\f\v";
  // Once this finds a character, the search from the end finds one too. For " ca " they give 1 and
  // 2, so the length is 2 - 1 + 1 = 2.
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A character as a quoted, escaped literal: 'x', '\n', '\u{7f}'.
std::string debug_char(std::string_view utf8_char) {
  if (utf8_char.size() == 1) {
    const char c = utf8_char[0];
    switch (c) {
      case '\'': return "'\\''";
      case '\\': return "'\\\\'";
      case '\0': return "'\\0'";
      case '\v': return "'\\u{b}'";
      default:
        // The cast keeps bytes from 0x80 up, which are negative where char is signed, out of the
        // control range.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          return fmt::format("'\\u{{{:x}}}'", static_cast<unsigned>(static_cast<unsigned char>(c)));
        }
        return fmt::format("'{}'", c);
    }
  }
  return fmt::format("'{}'", utf8_char);
}

}  // namespace

std::optional<Fingerprint> MemoryTrustStore::remembered(std::string_view server) const {
  std::lock_guard lock(mutex_);
  if (entry_ && entry_->first == server) return entry_->second;
  return std::nullopt;
}

void MemoryTrustStore::remember(std::string_view server, const Fingerprint& fingerprint) {
  std::lock_guard lock(mutex_);
  // Replaces the entry whatever server it was for: remembering a second server forgets the first.
  entry_.emplace(std::string(server), fingerprint);
}

bool is_web_pki_keyword(std::string_view text) {
  std::string t(trim(text));
  std::transform(t.begin(), t.end(), t.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; });
  return t == "webpki" || t == "ca";
}

Result<std::optional<Fingerprint>> parse_server_fingerprint(std::string_view text) {
  std::string digits;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (is_hex(c)) {
      digits += c;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ':') {
      ++i;
      continue;
    }
    // Report the whole UTF-8 character.
    std::size_t len = 1;
    // The lead byte tells the length: 0xc3 & 0xe0 is 0xc0, so that character has two bytes.
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xe0) == 0xc0) len = 2;
    else if ((b & 0xf0) == 0xe0) len = 3;
    else if ((b & 0xf8) == 0xf0) len = 4;
    // A character cut off by the end of the text has fewer bytes than its lead byte announces.
    len = std::min(len, text.size() - i);
    return fail("the server certificate fingerprint contains {}: expected 64 hex digits",
                debug_char(text.substr(i, len)));
  }
  // Success with an empty optional means that no fingerprint was given; callers must tell it from
  // an error.
  if (digits.empty()) return std::optional<Fingerprint>();
  if (digits.size() != 64) {
    return fail("the server certificate fingerprint must be 64 hex digits, got {}", digits.size());
  }
  // Exactly 64 hex digits get here, so the decoded 32 bytes fill the array and the result is used
  // without a check.
  auto bytes = decode_hex(digits);
  Fingerprint fp{};
  std::copy(bytes->begin(), bytes->end(), fp.begin());
  return std::optional<Fingerprint>(fp);
}

std::string hex_encode_fingerprint(const Fingerprint& fingerprint) { return encode_hex(fingerprint); }

std::string canonical_trust_text(const ServerTrust& trust) {
  if (const auto* pin = std::get_if<PinnedSha256>(&trust)) return hex_encode_fingerprint(pin->fingerprint);
  if (std::holds_alternative<WebPki>(trust)) return "webpki";
  return "";
}

}  // namespace corvane::config
