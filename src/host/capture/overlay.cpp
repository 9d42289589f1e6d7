/*
 * Turns a reported pointer image into two forms and blends the kept one into video frames.
 * Conversion checks size, pitch and byte count before reading pixels, and the two forms are
 * checked separately, so one can fail while the other succeeds. Drawing clips the shape to the
 * frame, then works on a copy: in memory when the frame has no texture, otherwise by reading the
 * cursor's box back through a staging texture, blending there and uploading the box. Both paths
 * use the same per-pixel blend, which relies on the coverage check made before drawing starts.
 */
#include "src/host/capture/overlay.h"

#include <algorithm>
#include <cstring>

namespace corvane::host::capture {

namespace gfx = platform::gfx;

namespace {

constexpr std::uint32_t kMaxCursorSide = 256;

// The leftmost pixel is the highest bit of its byte. Column 10 reads byte 1 of the row with mask
// 0x80 >> 2 = 0x20.
bool mono_bit(std::span<const std::uint8_t> bytes, std::uint32_t pitch, std::uint32_t row, std::uint32_t column) {
  return (bytes[std::size_t{row} * pitch + column / 8] & (0x80u >> (column % 8))) != 0;
}

// Inverting pixels can't be expressed in RGBA: each becomes opaque black,
// and its transparent, unmarked neighbours opaque white, an outline that
// stays visible on any background.
void outline_inverted(std::vector<std::uint8_t>& rgba, const std::vector<bool>& inverted, std::uint32_t w,
                      std::uint32_t h) {
  auto px = [&](std::uint32_t x, std::uint32_t y) { return rgba.data() + (std::size_t{y} * w + x) * 4; };
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      if (!inverted[std::size_t{y} * w + x]) continue;
      std::uint8_t* p = px(x, y);
      p[0] = p[1] = p[2] = 0;
      p[3] = 255;
      // Signed 64-bit, so the left neighbour of x = 0 is -1 and gets skipped instead of wrapping
      // round to a huge column.
      const std::int64_t nx[4] = {std::int64_t{x} - 1, std::int64_t{x} + 1, x, x};
      const std::int64_t ny[4] = {y, y, std::int64_t{y} - 1, std::int64_t{y} + 1};
      for (int k = 0; k < 4; ++k) {
        if (nx[k] < 0 || ny[k] < 0 || nx[k] >= w || ny[k] >= h) continue;
        const auto qx = static_cast<std::uint32_t>(nx[k]), qy = static_cast<std::uint32_t>(ny[k]);
        if (inverted[std::size_t{qy} * w + qx]) continue;
        std::uint8_t* q = px(qx, qy);
        // Only fully transparent neighbours turn white; the shape's own visible pixels keep their
        // colour.
        if (q[3] != 0) continue;
        q[0] = q[1] = q[2] = q[3] = 255;
      }
    }
  }
}

std::optional<CursorShape> to_cursor_shape(const gfx::PointerShapeInfo& info, std::span<const std::uint8_t> bytes) {
  const bool mono = info.type == gfx::PointerShapeType::Monochrome;
  const std::uint32_t w = info.width;
  // A monochrome image stacks two masks, so a reported height of 64 means a cursor 32 rows high.
  const std::uint32_t h = mono ? info.height / 2 : info.height;
  // The lower bound also keeps w - 1 and h - 1 from wrapping in the hot spot clamp, and the upper
  // one lets both sides fit in 16 bits.
  if (w < 1 || w > kMaxCursorSide || h < 1 || h > kMaxCursorSide) return std::nullopt;
  // The pitch must hold a row before any pixel is read.
  if (mono ? w > std::uint64_t{info.pitch} * 8 : info.pitch < std::uint64_t{w} * 4) return std::nullopt;
  const std::uint64_t need = mono ? std::uint64_t{info.pitch} * h * 2 : std::uint64_t{info.pitch} * h;
  if (bytes.size() < need) return std::nullopt;
  if (!mono && info.type != gfx::PointerShapeType::Color && info.type != gfx::PointerShapeType::MaskedColor) {
    return std::nullopt;
  }

  CursorShape out;
  out.width = static_cast<std::uint16_t>(w);
  out.height = static_cast<std::uint16_t>(h);
  out.rgba.assign(std::size_t{w} * h * 4, 0);
  std::vector<bool> inverted(std::size_t{w} * h, false);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* o = out.rgba.data() + (std::size_t{y} * w + x) * 4;
      if (mono) {
        const bool a = mono_bit(bytes, info.pitch, y, x);
        const bool xr = mono_bit(bytes, info.pitch, y + h, x);
        // The two bits give four results: 1 and 1 inverts, 1 and 0 stays transparent, 0 and 1 is
        // white, 0 and 0 is black.
        if (a && xr) {
          inverted[std::size_t{y} * w + x] = true;
        } else if (!a) {
          const std::uint8_t v = xr ? 255 : 0;
          o[0] = o[1] = o[2] = v;
          o[3] = 255;
        }
        continue;
      }
      const std::uint8_t* s = bytes.data() + std::size_t{y} * info.pitch + std::size_t{x} * 4;
      if (info.type == gfx::PointerShapeType::Color) {
        o[0] = s[2];
        o[1] = s[1];
        o[2] = s[0];
        o[3] = s[3];
      } else if (s[3] == 0) {
        o[0] = s[2];
        o[1] = s[1];
        o[2] = s[0];
        o[3] = 255;
      } else if (s[0] != 0 || s[1] != 0 || s[2] != 0) {
        inverted[std::size_t{y} * w + x] = true;
      }
    }
  }
  if (info.type != gfx::PointerShapeType::Color) outline_inverted(out.rgba, inverted, w, h);
  // The hot spot must lie inside the image: 50 in a width of 8 becomes 7, and -3 becomes 0.
  out.hot_x = static_cast<std::uint16_t>(std::clamp<std::int64_t>(info.hot_x, 0, w - 1));
  out.hot_y = static_cast<std::uint16_t>(std::clamp<std::int64_t>(info.hot_y, 0, h - 1));
  return out;
}

// Unlike to_cursor_shape, this puts no upper limit on the height, so an 8 × 300 colour image can
// be drawn into frames though it yields no CursorShape.
std::optional<PointerShape> to_pointer_shape(const gfx::PointerShapeInfo& info, std::span<const std::uint8_t> bytes) {
  const std::uint32_t w = info.width;
  if (w < 1 || w > kMaxCursorSide) return std::nullopt;
  PointerShape s;
  s.width = w;
  if (info.type == gfx::PointerShapeType::Monochrome) {
    const std::uint32_t mh = info.height / 2;
    if (mh < 1 || w > std::uint64_t{info.pitch} * 8) return std::nullopt;
    const std::uint64_t need = std::uint64_t{info.pitch} * mh * 2;
    if (bytes.size() < need) return std::nullopt;
    s.kind = PointerShape::Kind::Monochrome;
    s.height = mh;
    s.pitch = info.pitch;
    s.bytes.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(need));
    return s;
  }
  if (info.type != gfx::PointerShapeType::Color && info.type != gfx::PointerShapeType::MaskedColor) return std::nullopt;
  const std::uint32_t h = info.height;
  if (h < 1 || info.pitch < std::uint64_t{w} * 4) return std::nullopt;
  // The last row needs only its pixels, not its padding: 2 × 3 pixels at a pitch of 16 need 16 × 2
  // + 8 = 40 bytes, not 48.
  if (bytes.size() < std::uint64_t{info.pitch} * (h - 1) + std::uint64_t{w} * 4) return std::nullopt;
  s.kind = info.type == gfx::PointerShapeType::Color ? PointerShape::Kind::Color : PointerShape::Kind::MaskedColor;
  s.height = h;
  s.bytes.resize(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    // Drops the row padding, so drawing can index colour shapes by width alone.
    std::memcpy(s.bytes.data() + std::size_t{y} * w * 4, bytes.data() + std::size_t{y} * info.pitch, std::size_t{w} * 4);
  }
  if (s.kind == PointerShape::Kind::Color) {
    // Only Color is turned into RGBA. MaskedColor keeps the frame's own byte order, so blending
    // can copy or XOR byte for byte.
    for (std::size_t i = 0; i < s.bytes.size(); i += 4) std::swap(s.bytes[i], s.bytes[i + 2]);
  }
  return s;
}

}  // namespace

bool PointerShape::covers() const {
  if (width == 0 || height == 0) return false;
  // The doubled height counts both masks; without it the XOR rows could be read past the end.
  if (kind == Kind::Monochrome) return width <= std::uint64_t{pitch} * 8 && bytes.size() >= std::uint64_t{pitch} * height * 2;
  return bytes.size() >= std::uint64_t{width} * height * 4;
}

ConvertedShape convert_pointer_shape(const gfx::PointerShapeInfo& info, std::span<const std::uint8_t> bytes) {
  return ConvertedShape{to_cursor_shape(info, bytes), to_pointer_shape(info, bytes)};
}

// Does no bounds checks: the caller must pass a column and row inside a shape whose covers() is
// true. Color shapes are RGBA and the frame is BGRA, hence the crossed indexes in that case.
void blend_cursor_pixel(const PointerShape& shape, std::uint32_t column, std::uint32_t row, std::uint8_t* px) {
  switch (shape.kind) {
    case PointerShape::Kind::Color: {
      const std::uint8_t* s = shape.bytes.data() + (std::size_t{row} * shape.width + column) * 4;
      const std::uint32_t a = s[3];
      if (a == 0) return;
      if (a == 255) {
        px[0] = s[2];
        px[1] = s[1];
        px[2] = s[0];
        return;
      }
      auto mix = [a](std::uint32_t src, std::uint32_t dst) {
        // Adding 127 rounds to the nearest value. For source 100, alpha 128 and destination 255
        // the sum is 12800 + 32385 + 127 = 45312, which divided by 255 gives 177.
        return static_cast<std::uint8_t>((src * a + dst * (255 - a) + 127) / 255);
      };
      px[0] = mix(s[2], px[0]);
      px[1] = mix(s[1], px[1]);
      px[2] = mix(s[0], px[2]);
      return;
    }
    case PointerShape::Kind::MaskedColor: {
      const std::uint8_t* s = shape.bytes.data() + (std::size_t{row} * shape.width + column) * 4;
      if (s[3] != 0) {
        px[0] ^= s[0];
        px[1] ^= s[1];
        px[2] ^= s[2];
      } else {
        px[0] = s[0];
        px[1] = s[1];
        px[2] = s[2];
      }
      return;
    }
    case PointerShape::Kind::Monochrome: {
      const bool a = mono_bit(shape.bytes, shape.pitch, row, column);
      // The XOR mask starts `height` rows below the AND mask.
      const bool x = mono_bit(shape.bytes, shape.pitch, row + shape.height, column);
      if (a) {
        if (x) {
          px[0] ^= 0xFF;
          px[1] ^= 0xFF;
          px[2] ^= 0xFF;
        }
      } else {
        px[0] = px[1] = px[2] = x ? 0xFF : 0x00;
      }
      return;
    }
  }
}

namespace {

struct TexPos {
  std::uint32_t x, y;
};

// Display pixel (c, r) of a frame to its texture pixel, by the frame's rotation.
TexPos to_texture(std::uint32_t c, std::uint32_t r, std::uint8_t rotation, std::uint32_t tw, std::uint32_t th) {
  // For odd rotations the display's sides are the texture's swapped. A 9 × 70 texture with
  // rotation 1 shows as 70 × 9, and display pixel (0, 0) comes from texture pixel (0, 69).
  switch (rotation) {
    case 1: return {r, th - 1 - c};
    case 2: return {tw - 1 - c, th - 1 - r};
    case 3: return {tw - 1 - r, c};
    default: return {c, r};
  }
}

// Rounds up to a multiple of 64: 3 gives 64, 64 stays 64, 65 gives 128.
std::uint32_t round_up_64(std::uint32_t v) { return (v + 63) / 64 * 64; }

}  // namespace

Result<FramePtr> draw_cursor_overlay(CursorOverlay& overlay, const FramePtr& frame, Clock::time_point capture_time,
                                     FramePool& pool, Clock::time_point now) {
  // These early exits hand back the caller's frame with its own capture time; only a newly drawn
  // frame gets `capture_time`.
  if (!overlay.shape || !overlay.visible || !overlay.shape->covers()) return frame;
  const PointerShape& shape = *overlay.shape;
  // Widened to 64 bits so that adding the shape's size to a position near the 32-bit limit can't
  // overflow.
  const std::int64_t x = overlay.x, y = overlay.y;
  const std::int64_t fw = frame->width, fh = frame->height;
  if (x >= fw || y >= fh || x + shape.width <= 0 || y + shape.height <= 0) return frame;
  // Clips to the frame in display pixels. At x = -1 a shape 3 wide covers columns 0 and 1, which
  // take shape columns 1 and 2.
  const auto c0 = static_cast<std::uint32_t>(std::max<std::int64_t>(x, 0));
  const auto c1 = static_cast<std::uint32_t>(std::min<std::int64_t>(x + shape.width, fw));  // exclusive
  const auto r0 = static_cast<std::uint32_t>(std::max<std::int64_t>(y, 0));
  const auto r1 = static_cast<std::uint32_t>(std::min<std::int64_t>(y + shape.height, fh));
  auto shape_col = [&](std::uint32_t c) { return static_cast<std::uint32_t>(c - x); };
  auto shape_row = [&](std::uint32_t r) { return static_cast<std::uint32_t>(r - y); };

  FramePtr out;
  if (!frame->texture) {
    out = take_cpu_frame(pool, frame->width, frame->height, now);
    auto src = read_back_gpu_frame(*frame);
    if (!src) return std::unexpected(std::move(src.error()));
    auto dst = frame_pixels_mut(*out);
    std::memcpy(dst.data(), src->data(), std::min(dst.size(), src->size()));
    for (std::uint32_t r = r0; r < r1; ++r) {
      for (std::uint32_t c = c0; c < c1; ++c) {
        blend_cursor_pixel(shape, shape_col(c), shape_row(r), dst.data() + (std::size_t{r} * out->width + c) * 4);
      }
    }
  } else {
    const FrameTexture& src = *frame->texture;
    GpuDevice& gpu = *src.gpu;
    out = take_gpu_frame(pool, src.gpu, src.width, src.height, frame->width, frame->height, now);
    // A frame from the pool may come without a texture, so one of the source's size is made for
    // it.
    if (!out->texture) {
      auto t = create_frame_texture(*gpu.device, src.width, src.height);
      if (!t) return std::unexpected(std::move(t.error()));
      out->texture = FrameTexture{src.gpu, std::move(*t), src.width, src.height, src.rotation};
    }
    // The pixels are copied as they lie in the source, so a texture that already existed must take
    // over the source's rotation too.
    out->texture->rotation = src.rotation;

    // Rotation can swap which corner is the smaller one, so both are mapped and sorted. With
    // rotation 2 on an 8 × 8 texture, display pixels 0 to 1 both ways map to (7, 7) and (6, 6),
    // giving the box 6 to 8, its end exclusive.
    const TexPos a = to_texture(c0, r0, src.rotation, src.width, src.height);
    const TexPos b = to_texture(c1 - 1, r1 - 1, src.rotation, src.width, src.height);
    const gfx::Box box{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x) + 1, std::max(a.y, b.y) + 1};
    const std::uint32_t bw = box.right - box.left, bh = box.bottom - box.top;

    // The staging texture stays in the overlay and is replaced only when the box outgrows it in
    // either direction. Rounding up to 64 avoids a new one for each small change in size.
    if (!overlay.staging || overlay.staging_width < bw || overlay.staging_height < bh) {
      auto staging = create_staging_texture(*gpu.device, round_up_64(bw), round_up_64(bh));
      if (!staging) return std::unexpected(std::move(staging.error()));
      overlay.staging = std::move(*staging);
      overlay.staging_width = round_up_64(bw);
      overlay.staging_height = round_up_64(bh);
    }
    gpu.context->copy_resource(out->texture->texture, src.texture);
    gpu.context->copy_subresource_region(overlay.staging, 0, 0, src.texture, box);
    auto mapped = gpu.context->map(overlay.staging);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    std::vector<std::uint8_t> region(std::size_t{bw} * bh * 4);
    // Copied row by row because the mapped rows may be longer than the box's: the staging texture
    // is often wider than the box.
    for (std::uint32_t r = 0; r < bh; ++r) {
      std::memcpy(region.data() + std::size_t{r} * bw * 4, mapped->data + std::size_t{r} * mapped->row_pitch,
                  std::size_t{bw} * 4);
    }
    gpu.context->unmap(overlay.staging);
    for (std::uint32_t r = r0; r < r1; ++r) {
      for (std::uint32_t c = c0; c < c1; ++c) {
        // Walks display pixels and finds each one's place in the texture, so the cursor appears
        // upright whatever the rotation. Subtracting the box's corner turns that into an index in
        // `region`.
        const TexPos t = to_texture(c, r, src.rotation, src.width, src.height);
        blend_cursor_pixel(shape, shape_col(c), shape_row(r),
                           region.data() + (std::size_t{t.y - box.top} * bw + (t.x - box.left)) * 4);
      }
    }
    gpu.context->update_subresource(out->texture->texture, box, region, bw * 4);
    gpu.context->flush();
  }
  out->capture_time = capture_time;
  pool.push(out);
  return out;
}

}  // namespace corvane::host::capture
