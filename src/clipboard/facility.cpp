/*
 * Converts between the clipboard's raw formats and the program's own text, RGBA images and path
 * lists, and reads or writes them through an opened clipboard. The byte-level converters check
 * sizes before they index, because the blocks may come from other programs. The read and write
 * functions at the end build on them: they open the clipboard, move bytes in or out, and turn
 * conversion failures into clipboard errors.
 */
#include "src/clipboard/facility.h"

#include <cstring>
#include <utility>

#include <boost/crc.hpp>

#include "base/encoding.h"
#include "base/format.h"
#include "src/image/png.h"

namespace corvane::clipboard {

namespace clip = platform::clip;

namespace {

// Like the other byte helpers here, it does no bounds check; the caller must have made sure that
// four bytes exist at the offset.
std::uint32_t le32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
std::uint32_t be32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 |
         std::uint32_t{b[at + 3]};
}
void put_le32(ClipBytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_le16(ClipBytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

bool within_limits(std::uint64_t width, std::uint64_t height) {
  // The sides are tested before the product, which keeps the 64-bit multiplication from
  // overflowing on huge values.
  return width >= 1 && height >= 1 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxImagePixels;
}

constexpr std::uint32_t kDibV5HeaderSize = 124;
constexpr std::uint32_t kBiRgb = 0, kBiBitfields = 3;
constexpr std::uint32_t kLcsSrgb = 0x73524742;  // 'sRGB'

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
  auto png = image::encode_png(image.width, image.height, image.rgba);
  if (!png) return std::nullopt;
  return std::move(*png);
}

std::optional<PngHeader> read_png_header(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // 33 bytes are the signature (8) and a whole IHDR chunk: length 4, type 4, data 13, checksum 4.
  // That covers each fixed offset read below. The checksum itself isn't compared here.
  if (png.size() < 33 || std::memcmp(png.data(), kSignature, 8) != 0) return std::nullopt;
  if (be32_at(png, 8) != 13 || std::memcmp(png.data() + 12, "IHDR", 4) != 0) return std::nullopt;
  return PngHeader{be32_at(png, 16), be32_at(png, 20), png[24], png[25]};
}

Result<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> bytes) {
  auto decoded = image::decode_png(bytes, within_limits);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return RgbaImage{decoded->width, decoded->height, std::move(decoded->rgba)};
}

// Walks the chunks from the signature to IEND, checking each checksum on the way, and is true only
// if an empty IEND is reached. An IHDR at 8 with 13 data bytes puts the next chunk at 8 + 12 + 13
// = 33. Bytes after IEND aren't looked at, and no pixels are decoded.
bool png_ends_whole(std::span<const std::uint8_t> png) {
  constexpr std::size_t kSignature = 8, kChunkFrame = 12;  // length, type, checksum
  if (png.size() < kSignature) return false;
  for (std::size_t at = kSignature; png.size() - at >= kChunkFrame;) {
    const std::uint32_t length = be32_at(png, at);
    // The length is compared with what remains after the frame, not added to the position, so a
    // huge value can't overflow. The loop condition has already ensured that the subtraction
    // doesn't go below zero.
    if (length > 0x7FFF'FFFF || length > png.size() - at - kChunkFrame) return false;
    boost::crc_32_type crc;  // over the type and the data
    crc.process_bytes(png.data() + at + 4, std::size_t{length} + 4);
    if (crc.checksum() != be32_at(png, at + 8 + length)) return false;
    if (std::memcmp(png.data() + at + 4, "IEND", 4) == 0) return length == 0;
    at += kChunkFrame + length;
  }
  return false;
}

ClipBytes dibv5_of(const RgbaImage& image) {
  // Expects width * height * 4 bytes of pixels. Rows of 32-bit pixels are always a multiple of 4
  // bytes, so they need no padding and can be copied as one run.
  const std::size_t pixels = image.rgba.size();
  ClipBytes out(kDibV5HeaderSize + pixels, 0);
  put_le32(out, 0, kDibV5HeaderSize);
  put_le32(out, 4, image.width);
  // Negative height: rows top first.
  put_le32(out, 8, static_cast<std::uint32_t>(-static_cast<std::int32_t>(image.height)));
  put_le16(out, 12, 1);   // planes
  put_le16(out, 14, 32);  // bits per pixel
  put_le32(out, 16, kBiBitfields);
  put_le32(out, 20, static_cast<std::uint32_t>(pixels));
  // The masks apply to a little-endian 32-bit value, so red in bits 16 to 23 is the third byte in
  // memory. The copy loop below must keep to the same order.
  put_le32(out, 40, 0x00FF0000);  // red mask
  put_le32(out, 44, 0x0000FF00);  // green
  put_le32(out, 48, 0x000000FF);  // blue
  put_le32(out, 52, 0xFF000000);  // alpha
  put_le32(out, 56, kLcsSrgb);
  for (std::size_t i = 0; i + 3 < pixels; i += 4) {  // BGRA in memory
    out[kDibV5HeaderSize + i] = image.rgba[i + 2];
    out[kDibV5HeaderSize + i + 1] = image.rgba[i + 1];
    out[kDibV5HeaderSize + i + 2] = image.rgba[i];
    out[kDibV5HeaderSize + i + 3] = image.rgba[i + 3];
  }
  return out;
}

Result<RgbaImage> rgba_of_dib(std::span<const std::uint8_t> dib) {
  // 40 bytes is the smallest header accepted, and the fields read below all lie within it, so they
  // can be read before the declared header size is checked.
  if (dib.size() < 40) return fail("can't decode the bitmap: {} bytes are too few for its header", dib.size());
  const std::uint32_t header = le32_at(dib, 0);
  const auto width = static_cast<std::int32_t>(le32_at(dib, 4));
  const auto height = static_cast<std::int32_t>(le32_at(dib, 8));
  const std::uint32_t bits = dib[14] | (dib[15] << 8);
  const std::uint32_t compression = le32_at(dib, 16);
  if (header < 40 || header > dib.size()) return fail("can't decode the bitmap: bad header size {}", header);
  if (width <= 0 || height == 0 || height == INT32_MIN) return fail("can't decode the bitmap: bad size");
  const std::uint64_t w = static_cast<std::uint64_t>(width);
  const std::uint64_t h = height < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(height))
                                     : static_cast<std::uint64_t>(height);
  if (!within_limits(w, h)) return fail("can't decode a bitmap of {}x{}: too large", w, h);
  if ((bits != 32 && bits != 24) || (compression != kBiRgb && !(compression == kBiBitfields && bits == 32))) {
    return fail("can't decode a bitmap of {} bits with compression {}", bits, compression);
  }
  // BI_BITFIELDS in a plain info header: three masks follow it.
  std::size_t offset = header + (header == 40 && compression == kBiBitfields ? 12 : 0);
  // Rows are padded to 4 bytes: at 24 bits a width of 2 takes 6 bytes and a stride of 8, a width
  // of 5 takes 15 and a stride of 16.
  const std::uint64_t stride = (w * bits / 8 + 3) / 4 * 4;
  // Testing the offset first keeps the subtraction from wrapping, and dividing avoids a product of
  // untested size. The last row needs its padding too: a 2x2 bitmap at 24 bits needs 16 bytes,
  // since 15 / 8 gives only one row.
  if (offset > dib.size() || (dib.size() - offset) / stride < h) return fail("can't decode the bitmap: its pixels are cut short");
  bool alpha = false;
  if (bits == 32) {
    // This pass must finish before any pixel is converted, because a single non-zero alpha byte
    // makes all of them count, zeros included.
    for (std::uint64_t y = 0; y < h && !alpha; ++y) {
      for (std::uint64_t x = 0; x < w; ++x) {
        if (dib[offset + y * stride + x * 4 + 3] != 0) {
          alpha = true;
          break;
        }
      }
    }
  }
  RgbaImage image{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), std::vector<std::uint8_t>(w * h * 4)};
  for (std::uint64_t y = 0; y < h; ++y) {
    // A positive height means the bottom row is stored first: with h = 2, output row 0 comes from
    // stored row 1.
    const std::uint64_t source_row = height < 0 ? y : h - 1 - y;
    const std::uint8_t* row = dib.data() + offset + source_row * stride;
    for (std::uint64_t x = 0; x < w; ++x) {
      const std::uint8_t* p = row + x * (bits / 8);
      std::uint8_t* q = image.rgba.data() + (y * w + x) * 4;
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
      // A 32-bit bitmap whose alpha bytes are all 0 doesn't use them.
      q[3] = bits == 32 && alpha ? p[3] : 0xFF;
    }
  }
  return image;
}

ClipBytes drop_files_of(const std::vector<std::u16string>& paths) { return clip::drop_files_bytes(paths); }

std::optional<std::vector<std::u16string>> paths_of_drop_files(std::span<const std::uint8_t> block) {
  // The fixed header takes 20 bytes, with the offset of the list at 0 and the wide-character flag
  // at 16.
  if (block.size() < 20) return std::nullopt;
  const std::uint32_t start = le32_at(block, 0);
  const bool wide = le32_at(block, 16) != 0;
  if (start < 20 || start > block.size()) return std::nullopt;
  std::vector<std::u16string> paths;
  std::u16string current;
  const std::size_t unit = wide ? 2 : 1;
  // Stops before a unit that would cross the end, so an odd last byte in a wide list is ignored.
  for (std::size_t i = start; i + unit <= block.size(); i += unit) {
    const char16_t u = wide ? static_cast<char16_t>(block[i] | (block[i + 1] << 8)) : block[i];
    if (u != 0) {
      current.push_back(u);
      continue;
    }
    if (current.empty()) break;  // the double NUL ends the list
    paths.push_back(std::move(current));
    // A moved-from string has no guaranteed content, so it is emptied before the next path is
    // collected.
    current.clear();
  }
  // A last path without its NUL makes the whole block invalid rather than giving a shortened path,
  // and an empty list counts as a failure. A missing second NUL after a finished path is accepted.
  if (!current.empty() || paths.empty()) return std::nullopt;
  return paths;
}

std::string wtf8_of(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // A proper pair has to be joined first, or each half would be written as an unpaired
      // surrogate. 0xD83D 0xDE00 becomes 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) {  // unpaired: encoded as its own three bytes
      // 0xD800 gives ED A0 80, so the unit survives in the output where strict UTF-8 has no
      // encoding for it.
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

clip::Format png_format(clip::Clipboard& clipboard) { return clipboard.register_format("PNG"); }

ClipResult<std::string> read_text(clip::Clipboard& clipboard, std::size_t max_bytes) {
  auto opened = clipboard.open();
  if (!opened) return std::unexpected(opened.error());
  // A text of max_bytes in UTF-8 takes at most two bytes in UTF-16 for each
  // (ASCII), and the NUL.
  const std::size_t max_units_bytes =
      max_bytes >= (std::numeric_limits<std::size_t>::max() - 2) / 2 ? std::numeric_limits<std::size_t>::max() : 2 * max_bytes + 2;
  auto bytes = (*opened)->get_at_most(clip::kUnicodeText, max_units_bytes);
  if (!bytes) return std::unexpected(bytes.error());
  auto text = utf16_to_utf8_strict(clip::unicode_text_units(*bytes));
  if (!text) return std::unexpected(ClipError{ClipErrorKind::Unconvertible, "the clipboard's text isn't valid Unicode"});
  // Still needed after the capped read, since text outside ASCII can grow: with a limit of 10
  // bytes the read allows 22, enough for ten "é" that take 20 bytes in UTF-8.
  if (text->size() > max_bytes) {
    return std::unexpected(ClipError{ClipErrorKind::TooLarge, fmt::format("the clipboard's text is over {} bytes", max_bytes)});
  }
  return std::move(*text);
}

ClipResult<RgbaImage> read_image(clip::Clipboard& clipboard) {
  const auto png = png_format(clipboard);
  auto opened = clipboard.open();
  if (!opened) return std::unexpected(opened.error());
  auto unconvertible = [](const Error& e) { return std::unexpected(ClipError{ClipErrorKind::Unconvertible, e.chain()}); };
  auto bytes = (*opened)->get(png);
  if (bytes) {
    auto image = decode_png_rgba(*bytes);
    // A PNG that is present but can't be decoded ends the read with an error; the bitmap isn't
    // tried in its place.
    if (!image) return unconvertible(image.error());
    return std::move(*image);
  }
  // Only a missing PNG leads on to the bitmap; other errors go to the caller as they are.
  if (bytes.error().kind != ClipErrorKind::NotAvailable) return std::unexpected(bytes.error());
  auto dib = (*opened)->get(clip::kDibV5);
  if (!dib) return std::unexpected(dib.error());
  auto image = rgba_of_dib(*dib);
  if (!image) return unconvertible(image.error());
  return std::move(*image);
}

ClipResult<void> write_text(clip::Clipboard& clipboard, std::string_view utf8) {
  auto opened = clipboard.open();
  if (!opened) return std::unexpected(opened.error());
  std::vector<std::pair<clip::Format, ClipBytes>> formats;
  formats.emplace_back(clip::kUnicodeText, clip::unicode_text_bytes(utf8));
  return (*opened)->replace(std::move(formats));
}

ClipResult<void> write_image(clip::Clipboard& clipboard, const RgbaImage& image) {
  // Encoded before the clipboard is opened, so a failure here leaves its current content
  // untouched.
  auto png = encode_png(image);
  if (!png) return std::unexpected(ClipError{ClipErrorKind::Unconvertible, "can't encode the image as PNG"});
  const auto format = png_format(clipboard);
  auto opened = clipboard.open();
  if (!opened) return std::unexpected(opened.error());
  std::vector<std::pair<clip::Format, ClipBytes>> formats;
  formats.emplace_back(format, std::move(*png));
  formats.emplace_back(clip::kDibV5, dibv5_of(image));
  // Both formats go in with one call, because replace puts the list in place of what was there; a
  // second call would drop the first format.
  return (*opened)->replace(std::move(formats));
}

}  // namespace corvane::clipboard
