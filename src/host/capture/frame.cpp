/*
 * Hands out recycled frames and fills their pixels, either by direct writing or by reading the GPU
 * texture back. The capture thread takes a frame from the pool, which empties its old pixels, and
 * then writes it or gives it a texture; readers later ask for the bytes, and the first of them
 * does the copy. `filled_` publishes the result: it is set after `view_` on read-back, so a reader
 * that sees it true also sees the right span. The frame's spare lock is taken before the device's
 * lock where both are needed.
 */
#include "src/host/capture/frame.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace corvane::host::capture {

namespace gfx = platform::gfx;

std::uint64_t next_gpu_device_id() {
  // Atomic, so devices built on different threads at the same time still get different ids.
  static std::atomic<std::uint64_t> next{0};
  return next.fetch_add(1);
}

FramePtr FramePool::remove_at(std::size_t i) {
  FramePtr f = std::move(frames_[i]);
  // The last frame fills the gap, so the order changes: taking index 1 from A, B, C, D leaves A,
  // D, C. `i` must be below the size, and a loop over the frames must stop after this call.
  if (i + 1 != frames_.size()) frames_[i] = std::move(frames_.back());
  frames_.pop_back();
  return f;
}

FramePtr FramePool::take_for_gpu(const GpuDevice* gpu, std::uint32_t texture_width, std::uint32_t texture_height) {
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    const auto& f = frames_[i];
    // A count of 1 means no one outside the pool has a reference to copy, so the count can't rise
    // while the frame is being taken. A null `gpu` matches nothing and falls through to
    // `take_any`.
    if (f.use_count() == 1 && f->texture && gpu != nullptr && f->texture->gpu && f->texture->gpu->id == gpu->id &&
        f->texture->width == texture_width && f->texture->height == texture_height) {
      return remove_at(i);
    }
  }
  return take_any();
}

FramePtr FramePool::take_any() {
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    if (frames_[i].use_count() == 1) return remove_at(i);
  }
  return nullptr;
}

CapturedFrame::~CapturedFrame() { close_in_place_read_back(*this); }

// Closes the in-place mapping, and lets the staging texture go once it no
// longer fits the frame's texture (another device or size, or none).
void close_in_place_read_back(CapturedFrame& frame) {
  auto& r = frame.in_place_;
  if (r.mapped) {
    r.gpu->context->unmap(r.staging);
    r.mapped = false;
  }
  const auto& t = frame.texture;
  // A staging texture that still fits is kept, so a recycled frame need not create it again. This
  // test reads the frame's texture, which is why callers settle the texture before they recycle
  // the pixels.
  if (r.staging && (!t || t->gpu != r.gpu || t->width != r.width || t->height != r.height)) r = {};
}

void recycle_pixels(CapturedFrame& frame) {
  {
    std::lock_guard lock(frame.spare_lock_);
    if (frame.filled_.load(std::memory_order_acquire)) {
      // Pixels read in place leave the buffer where it is, in `spare_`.
      if (!frame.in_place_.mapped) {
        // In the mapped case `pixels_` is empty, and moving it here would throw away the buffer
        // that `spare_` still holds.
        frame.spare_ = std::move(frame.pixels_);
        frame.pixels_ = {};
      }
      frame.view_ = {};
      frame.filled_.store(false, std::memory_order_release);
    }
  }
  // Runs after the view is cleared, since unmapping ends the life of the memory it pointed to. It
  // also runs for frames that were never filled, to drop a staging texture that no longer fits.
  close_in_place_read_back(frame);
}

FramePtr take_cpu_frame(FramePool& pool, std::uint32_t width, std::uint32_t height, Clock::time_point now) {
  FramePtr f = pool.take_any();
  if (!f) f = std::make_shared<CapturedFrame>();
  f->width = width;
  f->height = height;
  f->capture_time = now;
  // Reset before recycling, so that the staging texture is released along with the frame's
  // texture.
  f->texture.reset();
  recycle_pixels(*f);
  return f;
}

FramePtr take_gpu_frame(FramePool& pool, const std::shared_ptr<GpuDevice>& gpu, std::uint32_t texture_width,
                        std::uint32_t texture_height, std::uint32_t width, std::uint32_t height,
                        Clock::time_point now) {
  FramePtr f = pool.take_for_gpu(gpu.get(), texture_width, texture_height);
  if (!f) f = std::make_shared<CapturedFrame>();
  f->width = width;
  f->height = height;
  f->capture_time = now;
  // The pool may have fallen back to any free frame, so the texture is checked again here. The
  // caller gets a frame with no texture, or with a fitting one that still has its old picture and
  // rotation.
  if (f->texture && (!f->texture->gpu || f->texture->gpu->id != gpu->id || f->texture->width != texture_width ||
                     f->texture->height != texture_height)) {
    f->texture.reset();
  }
  recycle_pixels(*f);
  return f;
}

std::span<std::uint8_t> frame_pixels_mut(CapturedFrame& frame) {
  // A mapped view belongs to the staging texture; recycling unmaps it and marks the frame empty,
  // so the branch below fetches the real buffer.
  if (frame.in_place_.mapped) recycle_pixels(frame);
  if (!frame.filled_.load(std::memory_order_acquire)) {
    std::lock_guard lock(frame.spare_lock_);
    frame.pixels_ = std::move(frame.spare_);
    frame.spare_ = {};
    // Set before the caller has written anything: a reader that saw the frame now would take stale
    // bytes as its picture.
    frame.filled_.store(true, std::memory_order_release);
  }
  // Old contents are not cleared, so the caller has to write every pixel. The view is set after
  // the resize because growing can move the buffer.
  frame.pixels_.resize(std::size_t{frame.width} * frame.height * 4);
  frame.view_ = frame.pixels_;
  return frame.pixels_;
}

Result<std::shared_ptr<gfx::Texture2D>> create_staging_texture(gfx::Device& device, std::uint32_t width,
                                                              std::uint32_t height) {
  auto t = device.create_texture_2d(gfx::TextureDesc{.width = width,
                                                     .height = height,
                                                     .format = gfx::Format::B8G8R8A8Unorm,
                                                     .usage = gfx::Usage::Staging,
                                                     .bind = 0,
                                                     .cpu_read = true});
  if (!t) return std::unexpected(std::move(t.error()));
  // Creation can succeed and still give no texture; turning that into an error lets callers use
  // the result without a check.
  if (!*t) return fail("staging texture is null");
  return *t;
}

Result<std::shared_ptr<gfx::Texture2D>> create_frame_texture(gfx::Device& device, std::uint32_t width,
                                                            std::uint32_t height) {
  auto t = device.create_texture_2d(gfx::TextureDesc{.width = width,
                                                     .height = height,
                                                     .format = gfx::Format::B8G8R8A8Unorm,
                                                     .usage = gfx::Usage::Default,
                                                     .bind = gfx::kBindShaderResource | gfx::kBindRenderTarget});
  if (!t) return std::unexpected(std::move(t.error()));
  if (!*t) return fail("the texture is null");
  return *t;
}

namespace {

// The frame's spare buffer, sized for its pixels; the caller holds the
// frame's spare lock.
std::vector<std::uint8_t> take_buffer(std::vector<std::uint8_t>& spare, const CapturedFrame& frame) {
  std::vector<std::uint8_t> buffer = std::move(spare);
  spare = {};
  // Resizing keeps the capacity, so a recycled frame of the same size needs no new allocation.
  buffer.resize(std::size_t{frame.width} * frame.height * 4);
  return buffer;
}

}  // namespace

// Both readers below run under the frame's spare lock, once per filling.
Result<void> read_back_in_place(CapturedFrame& frame) {
  const FrameTexture& t = *frame.texture;
  auto& r = frame.in_place_;
  if (!r.staging || r.gpu != t.gpu || r.width != t.width || r.height != t.height) {
    auto staging = create_staging_texture(*t.gpu->device, t.width, t.height);
    if (!staging) return std::unexpected(std::move(staging.error()));
    // Replaced only once the new texture exists, so a failed creation leaves the old record whole.
    r = CapturedFrame::InPlaceReadBack{t.gpu, std::move(*staging), t.width, t.height, false};
  }
  t.gpu->context->copy_resource(r.staging, t.texture);
  auto mapped = t.gpu->context->map(r.staging);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  const std::size_t row = std::size_t{t.width} * 4;
  // At 160 pixels a row is 640 bytes. A pitch of 640 lets the mapped memory serve as the pixels,
  // and it stays mapped until the frame is recycled or destroyed; any other pitch takes the copy
  // below.
  if (mapped->row_pitch == row) {
    r.mapped = true;
    frame.view_ = std::span<const std::uint8_t>(mapped->data, row * t.height);
    return {};
  }
  // Padded rows can't be handed out as they lie: they are copied out and the
  // mapping closes at once.
  auto buffer = take_buffer(frame.spare_, frame);
  copy_rotated(mapped->data, mapped->row_pitch, t.width, t.height, 0, buffer.data());
  t.gpu->context->unmap(r.staging);
  frame.pixels_ = std::move(buffer);
  frame.view_ = frame.pixels_;
  return {};
}

Result<void> read_back_turned(CapturedFrame& frame) {
  auto buffer = take_buffer(frame.spare_, frame);
  // The lambda gathers the failure exits in one place, where the buffer goes back to `spare_` for
  // the next try.
  auto copy = [&]() -> Result<void> {
    const FrameTexture& t = *frame.texture;
    GpuDevice& gpu = *t.gpu;
    // All turned frames of a device share its staging texture, so the lock is held from the size
    // check to the unmap. Otherwise another frame's copy could replace the picture while it is
    // being read.
    std::lock_guard device_lock(gpu.lock);
    if (!gpu.staging || gpu.staging_width != t.width || gpu.staging_height != t.height) {
      auto staging = create_staging_texture(*gpu.device, t.width, t.height);
      if (!staging) return std::unexpected(std::move(staging.error()));
      gpu.staging = std::move(*staging);
      gpu.staging_width = t.width;
      gpu.staging_height = t.height;
    }
    gpu.context->copy_resource(gpu.staging, t.texture);
    auto mapped = gpu.context->map(gpu.staging);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    copy_rotated(mapped->data, mapped->row_pitch, t.width, t.height, t.rotation, buffer.data());
    gpu.context->unmap(gpu.staging);
    return {};
  };
  if (auto r = copy(); !r) {
    frame.spare_ = std::move(buffer);
    return r;
  }
  frame.pixels_ = std::move(buffer);
  frame.view_ = frame.pixels_;
  return {};
}

Result<std::span<const std::uint8_t>> read_back_gpu_frame(CapturedFrame& frame) {
  if (frame.has_pixels()) return frame.pixels();
  if (!frame.texture || !frame.texture->gpu || !frame.texture->texture) return fail("the frame has no pixels");
  std::lock_guard spare_lock(frame.spare_lock_);
  // Another reader may have filled the frame while this one waited for the lock.
  if (frame.has_pixels()) return frame.pixels();
  auto filled = frame.texture->rotation == 0 ? read_back_in_place(frame) : read_back_turned(frame);
  if (!filled) return std::unexpected(std::move(filled.error()).context("reading the frame back from the GPU"));
  // After a failure this is not reached, so the frame stays empty and a later call tries again.
  frame.filled_.store(true, std::memory_order_release);
  return frame.pixels();
}

void copy_rotated(const std::uint8_t* src, std::size_t pitch, std::uint32_t sw, std::uint32_t sh,
                  std::uint8_t rotation, std::uint8_t* dst) {
  const std::size_t row = std::size_t{sw} * 4;
  if (rotation == 0) {
    if (pitch == row) {
      std::memcpy(dst, src, row * sh);
    } else {
      for (std::uint32_t r = 0; r < sh; ++r) std::memcpy(dst + r * row, src + r * pitch, row);
    }
    return;
  }
  assert(sw > 0 && sh > 0 && pitch >= row);
  // Output size: rotations 1 and 3 turn the picture on its side.
  const std::uint32_t ow = rotation == 2 ? sw : sh;
  const std::uint32_t oh = rotation == 2 ? sh : sw;
  // A sideways turn reads down the source columns, touching a new row for each output pixel.
  // Working in tiles of 32 × 32 keeps the rows in use few enough to stay in the cache.
  constexpr std::uint32_t kTile = 32;
  auto src_at = [&](std::uint32_t col, std::uint32_t r) { return src + std::size_t{r} * pitch + std::size_t{col} * 4; };
  for (std::uint32_t ty = 0; ty < oh; ty += kTile) {
    const std::uint32_t ye = std::min(oh, ty + kTile);
    for (std::uint32_t tx = 0; tx < ow; tx += kTile) {
      // Edge tiles are cut short: an output 40 wide has tiles of 32 and 8 columns.
      const std::uint32_t xe = std::min(ow, tx + kTile);
      for (std::uint32_t y = ty; y < ye; ++y) {
        std::uint8_t* out = dst + (std::size_t{y} * ow + tx) * 4;
        for (std::uint32_t x = tx; x < xe; ++x, out += 4) {
          const std::uint8_t* in = nullptr;
          // For a 160 × 40 source, output pixel (0, 0) comes from column 0, row 39 with rotation 1
          // (a clockwise turn), from column 159, row 39 with rotation 2, and from column 159, row
          // 0 with rotation 3.
          switch (rotation) {
            case 1: in = src_at(y, sh - 1 - x); break;
            case 2: in = src_at(sw - 1 - x, sh - 1 - y); break;
            default: in = src_at(sw - 1 - y, x); break;
          }
          std::memcpy(out, in, 4);
        }
      }
    }
  }
}

}  // namespace corvane::host::capture
