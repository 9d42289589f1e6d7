// Clipboard content as clipboard sync handles it: a text, an image (its PNG
// bytes and the fingerprint of the pixels they were made from) or a list of
// file paths, each with a 64-bit fingerprint. Fingerprints are compared,
// never sent: they are equal for equal content within one process, never 0
// (the low bit is always set), and need not match across builds.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace corvane::clipboard {

namespace content {
struct Text {
  std::string utf8;
};
struct Image {
  std::uint64_t fingerprint = 0;  // of the RGBA pixels, before encoding
  std::shared_ptr<const std::vector<std::uint8_t>> png;
};
struct Files {
  std::vector<std::string> paths;  // as the clipboard gave them
};
}  // namespace content

using ClipContent = std::variant<content::Text, content::Image, content::Files>;

// SipHash-1-3 with zero keys over the text's bytes and 0xFF, low bit set.
std::uint64_t text_fingerprint(std::string_view utf8);
// Over "rgba", 0xFF, width, height, the byte count (u64 LE each) and the
// pixels (rows top first, R G B A).
std::uint64_t image_fingerprint(std::uint64_t width, std::uint64_t height, std::span<const std::uint8_t> rgba);
// Over "files", 0xFF, the count and each path's digest, in which forward and
// back slashes, repeated separators and single-dot components don't count.
std::uint64_t files_fingerprint(const std::vector<std::string>& paths);
std::uint64_t clip_fingerprint(const ClipContent& content);

// A session's own copy: text and paths copied, the PNG buffer shared.
inline ClipContent clone_clip_content(const ClipContent& content) { return content; }

}  // namespace corvane::clipboard
