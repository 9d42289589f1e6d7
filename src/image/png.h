// PNG in memory through libpng's simplified interface: the clipboard's
// pictures and the tray's icons, both 8-bit RGBA with rows top first.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.h"

namespace corvane::image {

struct RgbaPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes
};

// Fails on an empty picture or one whose bytes don't match its size.
Result<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height,
                                             std::span<const std::uint8_t> rgba);

// Sees the size the header gives before a pixel is allocated: false refuses
// the picture.
using SizeCheck = std::function<bool(std::uint32_t width, std::uint32_t height)>;

// Any PNG, converted to RGBA; a size `accept` refuses fails with "too large".
Result<RgbaPixels> decode_png(std::span<const std::uint8_t> png, const SizeCheck& accept = {});

}  // namespace corvane::image
