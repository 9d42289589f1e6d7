// BGRA to I420 conversion for the software encoder: BT.709 matrix
// (Kr = 0.2126, Kb = 0.0722), limited range (Y 16..235, Cb and Cr 16..240
// around 128), chroma averaged over 2 × 2 pixels; alpha is ignored.
//
// The conversion is integer arithmetic with 15 fractional bits, rounded to
// nearest. The vector paths (SSE2; AVX2, AVX2 with AVX-VNNI and AVX-512 with
// VNNI, chosen at run time) and the portable path give the same bytes, so
// the portable path serves as the others' reference.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace corvane::host::encoder {

// Three planes of one I420 picture, rows packed: Y is width × height bytes,
// U and V are ceil(width / 2) × ceil(height / 2) each, so odd sizes keep
// their last column and row of chroma (averaged over the pixels there are).
struct I420Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> u;
  std::vector<std::uint8_t> v;

  // Planes of the given size, Y filled with 0 and chroma with 128.
  static I420Picture allocate(std::uint32_t width, std::uint32_t height);
  std::uint32_t chroma_width() const { return (width + 1) / 2; }
  std::uint32_t chroma_height() const { return (height + 1) / 2; }
};

// Converts `bgra` (rows width × 4 bytes apart, at the picture's size) into
// `out`. Fails when the picture has no pixels or `bgra` is shorter than
// width × height × 4 bytes; a longer buffer is read only as far as needed.
Result<void> bgra_to_i420(std::span<const std::uint8_t> bgra, I420Picture& out);

// The same conversion in up to `bands` horizontal bands of row pairs (of at
// least kMinConversionBandRows rows), the first on the calling thread and
// each further one on a thread of its own, all joined before it returns; a
// band whose thread can't start is converted on the calling thread. The
// bytes are bgra_to_i420's whatever the split.
inline constexpr std::uint32_t kMinConversionBandRows = 128;
Result<void> bgra_to_i420_in_bands(std::span<const std::uint8_t> bgra, I420Picture& out, unsigned bands);

// Converts `bgra` (rows width × 4 bytes apart) into NV12 in `out`: the Y
// plane (rows `width` bytes apart) followed by the interleaved Cb Cr plane of
// height / 2 rows of `width` bytes. Fails like bgra_to_i420, and also for an
// odd size or an `out` shorter than width × height × 3 / 2 bytes.
Result<void> bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                          std::span<std::uint8_t> out);

namespace detail {
enum class Path { portable, sse2, avx2, avx2_vnni, avx512_vnni };
// The paths this processor runs, the portable one first; the conversions
// above use the last.
const std::vector<Path>& usable_paths();
const char* path_name(Path path);
// The conversions by one path, unchecked: the sizes must be valid (and even for NV12).
void bgra_to_i420_by(Path path, const std::uint8_t* bgra, I420Picture& out);
void bgra_to_nv12_by(Path path, const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                     std::uint8_t* out);
}  // namespace detail

}  // namespace corvane::host::encoder
