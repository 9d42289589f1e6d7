// Pointer shapes and the cursor drawn into the video. The duplication
// reports the pointer's image as monochrome masks, colour, or masked colour;
// each new image becomes a CursorShape (plain RGBA that the controller draws
// itself) and a PointerShape that the source keeps to draw the cursor into
// frames for streams that ask for it. Runs on the capture thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/graphics.h"
#include "src/host/capture/frame.h"

namespace corvane::host::capture {

struct PointerShape {
  enum class Kind : std::uint8_t { Color, MaskedColor, Monochrome };
  Kind kind = Kind::Color;
  // Color: RGBA rows of width × 4 bytes. MaskedColor: BGRA rows of width × 4
  // bytes, alpha being the mask. Monochrome: the AND mask then the XOR mask,
  // each `height` rows of `pitch` bytes.
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // Monochrome: the mask height
  std::uint32_t pitch = 0;   // Monochrome only

  // The bytes cover the size (checked again before drawing).
  bool covers() const;
};

struct ConvertedShape {
  std::optional<CursorShape> cursor;
  std::optional<PointerShape> pointer;
};

// A new pointer image: the shape to send and the shape to keep. Either is
// none when the image fails its checks (size, pitch, byte count).
ConvertedShape convert_pointer_shape(const platform::gfx::PointerShapeInfo& info,
                                     std::span<const std::uint8_t> bytes);

// Blends the shape's pixel (column, row) into one BGRA frame pixel; the
// frame's alpha is never changed.
void blend_cursor_pixel(const PointerShape& shape, std::uint32_t column, std::uint32_t row, std::uint8_t* bgra);

// What a source keeps for drawing the cursor: the shape, the pointer's last
// reported position (the image's top-left corner in display orientation) and
// visibility, and the staging texture for the cursor's box on the GPU.
struct CursorOverlay {
  std::optional<PointerShape> shape;
  std::int32_t x = 0, y = 0;
  bool visible = false;
  std::shared_ptr<platform::gfx::Texture2D> staging;
  std::uint32_t staging_width = 0, staging_height = 0;
};

// A frame like `frame` with the cursor drawn in, carrying `capture_time`; the
// frame itself when there is nothing to draw. The new frame comes from (and
// goes back to) `pool`; `now` stamps frames taken from it.
Result<FramePtr> draw_cursor_overlay(CursorOverlay& overlay, const FramePtr& frame, Clock::time_point capture_time,
                                     FramePool& pool, Clock::time_point now);

}  // namespace corvane::host::capture
