// A clipboard picture as the peer sends it: PNG bytes decoded within the
// clipboard's limits (sides and pixels checked before any pixel memory is
// taken). A picture that decodes is within them, has its size's bytes, and
// encodes to a PNG that decodes to the same pixels.
#include <span>

#include "fuzz/fuzz_check.h"
#include "src/clipboard/facility.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::clipboard;
  using corvane::fuzz::require;
  const std::span<const std::uint8_t> png(data, size);
  (void)read_png_header(png);
  auto image = decode_png_rgba(png);
  if (!image) return 0;
  require(image->width >= 1 && image->height >= 1 && image->width <= kMaxImageSide && image->height <= kMaxImageSide &&
              std::uint64_t{image->width} * image->height <= kMaxImagePixels,
          "a picture beyond the limits was decoded");
  require(image->rgba.size() == std::size_t{image->width} * image->height * 4, "a picture's bytes don't match its size");
  // The round trip of a large picture takes seconds; a small one finds the same faults.
  if (image->rgba.size() > 4'000'000) return 0;
  auto encoded = encode_png(*image);
  require(encoded.has_value(), "a decoded picture can't be encoded");
  auto again = decode_png_rgba(*encoded);
  require(again.has_value() && again->width == image->width && again->height == image->height &&
              again->rgba == image->rgba,
          "a picture changed on a round trip");
  return 0;
}
