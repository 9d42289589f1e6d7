#include "platform/clipboard.h"

#include "base/format.h"
#include "base/utf16.h"

namespace corvane::platform::clip {

namespace detail {
Clipboard& default_clipboard();  // platform/linux
}

Clipboard& clipboard() { return replaceable(detail::default_clipboard); }

ClipResult<ClipBytes> OpenedClipboard::get_at_most(Format format, std::size_t max_bytes) {
  auto bytes = get(format);
  if (bytes && bytes->size() > max_bytes) {
    return std::unexpected(ClipError{ClipErrorKind::TooLarge, fmt::format("the clipboard's content is over {} bytes", max_bytes)});
  }
  return bytes;
}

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

std::u16string unicode_text_units(std::span<const std::uint8_t> bytes) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto u = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  return units;
}

ClipBytes drop_files_bytes(const std::vector<std::u16string>& paths) {
  ClipBytes out(20, 0);
  out[0] = 20;  // pFiles: the list follows the header
  out[16] = 1;  // fWide
  for (const auto& p : paths) {
    for (char16_t u : p) {
      out.push_back(static_cast<std::uint8_t>(u));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    out.insert(out.end(), {0, 0});
  }
  out.insert(out.end(), {0, 0});
  return out;
}

Format RegisteredFormats::number(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == key) return kFirstRegisteredFormat + static_cast<Format>(i);
  }
  names_.push_back(std::move(key));
  return kFirstRegisteredFormat + static_cast<Format>(names_.size() - 1);
}

std::string RegisteredFormats::name_of(Format format) const {
  std::lock_guard lock(mutex_);
  if (format < kFirstRegisteredFormat || format - kFirstRegisteredFormat >= names_.size()) return {};
  return names_[format - kFirstRegisteredFormat];
}

Result<void> Clipboard::set_text(std::string_view text) {
  auto opened = open();
  if (!opened) return fail("{}", opened.error().description);
  std::vector<std::pair<Format, ClipBytes>> formats;
  formats.emplace_back(kUnicodeText, unicode_text_bytes(text));
  if (auto r = (*opened)->replace(std::move(formats)); !r) return fail("{}", r.error().description);
  return {};
}

com::HResult Clipboard::ole_set_clipboard(com::DataObject*) { return com::kCantOpenClipboard; }

com::HResult Clipboard::ole_get_clipboard(com::DataObject** out) {
  if (out != nullptr) *out = nullptr;
  return com::kCantOpenClipboard;
}

}  // namespace corvane::platform::clip
