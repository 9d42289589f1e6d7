// Text forms of bytes: standard base64 (RFC 4648, "=" padding) and hexadecimal;
// UTF-16 text as UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane {

// Canonical padded base64 without line breaks.
std::string encode_base64(std::span<const std::uint8_t> bytes);

// Strict: only the standard alphabet, a length that is a multiple of four,
// "=" only at the end, and zero leftover bits in the last character. Any other
// text (whitespace included) is an error; callers trim first if they accept it.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// Lower-case hexadecimal, first byte first.
std::string encode_hex(std::span<const std::uint8_t> bytes);

// `s` without the ASCII white space (blank, tab, CR, LF, FF, VT) at either end.
std::string_view trim_ascii(std::string_view s);

// Exactly 2*n hexadecimal digits of either case, nothing else.
Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// UTF-16 units as UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view s);
// The same, but an unpaired surrogate makes the whole text invalid (none).
std::optional<std::string> utf16_to_utf8_strict(std::u16string_view s);

// Whether two UTF-16 texts are equal when ASCII letters are compared without
// their case (other units must be equal).
bool equal_ignoring_ascii_case(std::u16string_view a, std::u16string_view b);

}  // namespace corvane
