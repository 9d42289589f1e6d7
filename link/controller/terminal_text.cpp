#include "link/controller/terminal_text.h"

namespace corvane::link::controller {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the sequence `lead` starts and the range its second byte
// must lie in (later continuation bytes are 0x80..0xBF); 0 for a byte that
// starts no sequence.
struct Lead {
  std::size_t len = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
};

Lead lead_of(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {};
}

}  // namespace

DecodedOutput decode_terminal_output(std::vector<std::uint8_t>& pending, bool final) {
  DecodedOutput out;
  out.text.reserve(pending.size());
  const std::size_t n = pending.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = pending[i];
    if (b < 0x80) {
      out.text.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const Lead lead = lead_of(b);
    if (lead.len == 0) {
      out.text.append(kReplacement);
      ++i;
      continue;
    }
    // How many bytes of the sequence are valid so far.
    std::size_t valid = 1;
    while (valid < lead.len && i + valid < n) {
      const std::uint8_t c = pending[i + valid];
      const std::uint8_t lo = valid == 1 ? lead.lo : 0x80;
      const std::uint8_t hi = valid == 1 ? lead.hi : 0xBF;
      if (c < lo || c > hi) break;
      ++valid;
    }
    if (valid == lead.len) {
      out.text.append(reinterpret_cast<const char*>(&pending[i]), valid);
      i += valid;
    } else if (i + valid == n && !final) {
      break;  // a character still arriving
    } else {
      out.text.append(kReplacement);
      i += valid;
    }
  }
  out.consumed = i;
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(i));
  return out;
}

}  // namespace corvane::link::controller
