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
#include <memory>
#include <span>
#include <thread>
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

// The same conversion shared by up to `bands` threads: the calling thread
// and bands − 1 more, started for the call and joined before it returns,
// each converting runs of row pairs as it comes to them; pictures of fewer
// than 2 × kMinConversionBandRows rows are converted on the calling thread
// alone, as are all of them when no thread can start. The bytes are
// bgra_to_i420's whatever the split.
inline constexpr std::uint32_t kMinConversionBandRows = 128;
Result<void> bgra_to_i420_in_bands(std::span<const std::uint8_t> bgra, I420Picture& out, unsigned bands);

// bgra_to_i420_in_bands on threads kept from one picture to the next, so
// that a stream of pictures doesn't start and join threads for each one:
// `bands` − 1 workers wait for the next picture, and convert() returns once
// all of it is converted. Used by one thread at a time; the workers end with
// the converter.
class BandConverter {
 public:
  explicit BandConverter(unsigned bands);
  ~BandConverter();
  BandConverter(const BandConverter&) = delete;
  BandConverter& operator=(const BandConverter&) = delete;

  Result<void> convert(std::span<const std::uint8_t> bgra, I420Picture& out);

 private:
  struct Shared;
  void work();

  unsigned bands_;
  std::unique_ptr<Shared> shared_;
  std::vector<std::thread> workers_;
};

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
