// The clipboard library of the clipboard code: text, RGBA images and file
// lists in and out of the Windows formats of the platform layer
// (platform/clipboard.h). Text is CF_UNICODETEXT; an image is written as
// "PNG" and CF_DIBV5 together and read from "PNG" when offered, else from
// CF_DIBV5; a file list is CF_HDROP. Each call opens and closes the
// clipboard; all of them block and may hang on an owner that renders late.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/clipboard.h"

namespace corvane::clipboard {

using platform::clip::ClipBytes;
using platform::clip::ClipError;
using platform::clip::ClipErrorKind;
template <class T>
using ClipResult = platform::clip::ClipResult<T>;

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // rows top first, R G B A
};

// Image sides and pixel count the clipboard code handles at most.
inline constexpr std::uint32_t kMaxImageSide = 16384;
inline constexpr std::uint64_t kMaxImagePixels = 16'777'216;

// --- PNG (libpng) ---
// 8-bit RGBA, colour type 6, not interlaced; none when libpng fails.
std::optional<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);
struct PngHeader {
  std::uint32_t width = 0, height = 0;
  std::uint8_t bit_depth = 0, colour_type = 0;
};
// The IHDR fields of PNG bytes; none when they don't start as a PNG does.
std::optional<PngHeader> read_png_header(std::span<const std::uint8_t> png);
// Any PNG as 8-bit RGBA, refusing sides over 16384 or over 16,777,216
// pixels before any pixel memory is taken.
Result<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> png);
// Whether the chunks of PNG bytes run whole, each with its right checksum,
// through the end chunk (IEND). The decoder stops after the pixels, so a
// stream cut short after them still decodes.
bool png_ends_whole(std::span<const std::uint8_t> png);

// --- CF_DIBV5 ---
// A BITMAPV5HEADER (32 bits, BI_BITFIELDS, sRGB) and top-down pixels.
ClipBytes dibv5_of(const RgbaImage& image);
// A DIB of 24 or 32 bits (BI_RGB or BI_BITFIELDS with the usual masks),
// bottom-up or top-down, as RGBA top row first.
Result<RgbaImage> rgba_of_dib(std::span<const std::uint8_t> dib);

// --- CF_HDROP ---
// A DROPFILES block of wide paths.
ClipBytes drop_files_of(const std::vector<std::u16string>& paths);
// Its paths as UTF-16 units; none when the block is malformed or empty.
std::optional<std::vector<std::u16string>> paths_of_drop_files(std::span<const std::uint8_t> block);
// UTF-16 units as UTF-8, keeping unpaired surrogates (as WTF-8), so no path
// is lost or changed.
std::string wtf8_of(std::u16string_view units);

// --- The clipboard ---
// CF_UNICODETEXT as UTF-8, ending at the first NUL. NotAvailable without it;
// Unconvertible when it holds an unpaired surrogate; TooLarge over
// `max_bytes` of UTF-8, found before more than the most such a text takes
// in UTF-16 is read.
ClipResult<std::string> read_text(platform::clip::Clipboard& clipboard,
                                  std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
// "PNG" when offered, else CF_DIBV5, as RGBA. NotAvailable with neither;
// Unconvertible when the data can't be decoded.
ClipResult<RgbaImage> read_image(platform::clip::Clipboard& clipboard);
ClipResult<void> write_text(platform::clip::Clipboard& clipboard, std::string_view utf8);
ClipResult<void> write_image(platform::clip::Clipboard& clipboard, const RgbaImage& image);
// The number of the registered format "PNG".
platform::clip::Format png_format(platform::clip::Clipboard& clipboard);

}  // namespace corvane::clipboard
