#include "proto/host_msg.h"

#include "base/encoding.h"

namespace corvane::proto {

bool is_usable_cursor_image(const CursorRef& reference, const CursorShape& image) {
  return reference.slot < kCursorSlots && image.width != 0 && image.height != 0 &&
         image.rgba.size() == cursor_image_len(image.width, image.height);
}

std::string encode_base64_standard(std::span<const std::uint8_t> bytes) { return encode_base64(bytes); }

}  // namespace corvane::proto
