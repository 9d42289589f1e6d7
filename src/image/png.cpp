/*
 * Wraps libpng's simplified API, where one png_image carries the size, the format and the error
 * text from call to call. Encoding checks the byte count, then runs the writer twice. Decoding
 * reads the header, lets the caller judge the size, and only then allocates and reads the pixels.
 */
#include "src/image/png.h"

#include <png.h>

#include <cstring>

namespace corvane::image {

namespace {

// libpng refuses a png_image whose version isn't set, and the other fields have to start at zero.
png_image blank_image() {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  return png;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height,
                                             std::span<const std::uint8_t> rgba) {
  if (width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4) {
    return fail("can't encode a picture of {}x{} with {} bytes", width, height, rgba.size());
  }
  png_image png = blank_image();
  png.width = width;
  png.height = height;
  png.format = PNG_FORMAT_RGBA;
  // The first call only measures; the second writes into a buffer of that size.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
    return fail("can't encode the picture: {}", png.message);
  }
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
    return fail("can't encode the picture: {}", png.message);
  }
  out.resize(size);
  return out;
}

Result<RgbaPixels> decode_png(std::span<const std::uint8_t> bytes, const SizeCheck& accept) {
  png_image png = blank_image();
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    return fail("can't decode the picture: {}", png.message);
  }
  if (accept && !accept(png.width, png.height)) {
    // After the header is read the image owns libpng's read state, so leaving before
    // png_image_finish_read has to free it.
    png_image_free(&png);
    return fail("can't decode a picture of {}x{}: too large", png.width, png.height);
  }
  // Set after the header read, which fills in the file's own format; PNG_IMAGE_SIZE and the
  // conversion both follow this value.
  png.format = PNG_FORMAT_RGBA;
  RgbaPixels out{png.width, png.height, {}};
  out.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&png);
    return fail("can't decode the picture: {}", png.message);
  }
  return out;
}

}  // namespace corvane::image
