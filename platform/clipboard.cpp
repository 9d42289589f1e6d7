#include "platform/clipboard.h"

#include "base/utf16.h"

namespace corvane::platform::clip {

namespace detail {
Clipboard& default_clipboard();  // platform/linux
}

Clipboard& clipboard() { return replaceable(detail::default_clipboard); }

ClipBytes unicode_text_bytes(std::string_view utf8) {
  const std::u16string units = utf8_to_utf16(utf8);
  ClipBytes out;
  out.reserve(units.size() * 2 + 2);
  for (char16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

Result<void> Clipboard::set_text(std::string_view text) {
  auto opened = open();
  if (!opened) return fail("{}", opened.error().description);
  std::vector<std::pair<Format, ClipBytes>> formats;
  formats.emplace_back(kUnicodeText, unicode_text_bytes(text));
  if (auto r = (*opened)->replace(std::move(formats)); !r) return fail("{}", r.error().description);
  return {};
}

}  // namespace corvane::platform::clip
