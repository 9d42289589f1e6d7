// UTF-8 to UTF-16, for the texts the Windows-shaped interfaces take.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// The code point that starts at `s[i]`, with `i` moved past it; an invalid
// sequence gives U+FFFD and moves one byte. `i` must be below s.size().
inline char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  bool ok = true;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xC0) != 0x80) ok = false;
    c = (c << 6) | (cont & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (!ok || c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return c;
}

// Calls `unit(char16_t)` for each UTF-16 unit of the UTF-8 text `s`, in
// order (a surrogate pair for a code point past U+FFFF); invalid sequences
// become U+FFFD. Allocates nothing.
template <class F>
void for_each_utf16_unit(std::string_view s, F&& unit) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = next_code_point(s, i);
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(static_cast<char16_t>(0xD800 + (c >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(c));
    }
  }
}

// UTF-8 as UTF-16 units; invalid sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view s);

}  // namespace corvane
