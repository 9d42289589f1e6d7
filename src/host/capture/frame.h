// What travels from capture to the encoders: captured frames (a GPU texture,
// its pixels in memory, or both), the device they live on, the pool that
// recycles them, and the interface every capture back end implements.
//
// A frame is written only by the thread that holds the one reference to it
// (the capture thread, through its pool); once published it is read-only
// except for its pixel cell, which is filled at most once, under its own lock,
// by whichever reader needs the bytes first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/graphics.h"

namespace corvane::host::capture {

// The Direct3D 11 device a capture works on, shared by the capture source,
// its frames and the encoders. Its immediate context is multithread
// protected; `lock` guards the read-back staging texture.
// The next GpuDevice id (0, 1, 2 ... in the process).
std::uint64_t next_gpu_device_id();

struct GpuDevice {
  std::shared_ptr<platform::gfx::Device> device;
  platform::gfx::DeviceContext* context = nullptr;
  // From a process-wide counter starting at 0: tells devices apart when
  // frames and encoders are matched.
  std::uint64_t id = 0;
  platform::gfx::Luid luid;

  std::mutex lock;
  std::shared_ptr<platform::gfx::Texture2D> staging;
  std::uint32_t staging_width = 0, staging_height = 0;
};

// The GPU part of a frame: a B8G8R8A8 texture in the output's own, unrotated
// orientation, and the rotation (0 to 3, quarter turns) that turns it upright.
struct FrameTexture {
  std::shared_ptr<GpuDevice> gpu;
  std::shared_ptr<platform::gfx::Texture2D> texture;
  std::uint32_t width = 0, height = 0;  // the texture's
  std::uint8_t rotation = 0;
};

class CapturedFrame {
 public:
  CapturedFrame() = default;
  CapturedFrame(const CapturedFrame&) = delete;
  CapturedFrame& operator=(const CapturedFrame&) = delete;
  // Unmaps the frame's own staging texture if its pixels were read in place.
  ~CapturedFrame();

  Clock::time_point capture_time{};
  std::optional<FrameTexture> texture;
  // The picture's size in display orientation.
  std::uint32_t width = 0, height = 0;

  // True once the BGRA pixels (width × height × 4, display orientation) are there.
  bool has_pixels() const { return filled_.load(std::memory_order_acquire); }
  // The pixels; empty until has_pixels().
  std::span<const std::uint8_t> pixels() const {
    return has_pixels() ? view_ : std::span<const std::uint8_t>();
  }
  // The reusable buffer's capacity (for tests of recycling).
  std::size_t spare_capacity() {
    std::lock_guard lock(spare_lock_);
    return spare_.capacity();
  }

 private:
  friend Result<std::span<const std::uint8_t>> read_back_gpu_frame(CapturedFrame& frame);
  friend std::span<std::uint8_t> frame_pixels_mut(CapturedFrame& frame);
  friend void recycle_pixels(CapturedFrame& frame);

  // A staging texture of the frame's own, for reading an upright texture
  // in place: its mapping stays open while the frame's pixels are in use
  // and closes when the frame is recycled or destroyed. Saves copying every
  // picture once more on its way to a software encoder.
  struct InPlaceReadBack {
    std::shared_ptr<GpuDevice> gpu;
    std::shared_ptr<platform::gfx::Texture2D> staging;
    std::uint32_t width = 0, height = 0;
    bool mapped = false;
  };
  friend void close_in_place_read_back(CapturedFrame& frame);
  friend Result<void> read_back_in_place(CapturedFrame& frame);
  friend Result<void> read_back_turned(CapturedFrame& frame);

  std::atomic<bool> filled_{false};
  // The filled pixels: `pixels_`, or the mapped staging texture.
  std::span<const std::uint8_t> view_;
  std::vector<std::uint8_t> pixels_;
  InPlaceReadBack in_place_;
  // Guards `spare_` and serialises the filling of `pixels_` by read-back.
  std::mutex spare_lock_;
  std::vector<std::uint8_t> spare_;
};

using FramePtr = std::shared_ptr<CapturedFrame>;

// The frames a capture thread may recycle. A frame is taken again only when
// the pool's reference is the only one.
class FramePool {
 public:
  static constexpr std::size_t kMaxFrames = 6;

  // Keeps `frame` while the pool holds fewer than kMaxFrames.
  void push(const FramePtr& frame) {
    if (frames_.size() < kMaxFrames) frames_.push_back(frame);
  }
  void clear() { frames_.clear(); }
  std::size_t size() const { return frames_.size(); }

  // Removes and returns a frame nobody else holds: first one whose texture is
  // on `gpu` with the given texture size, else any; none when all are held.
  FramePtr take_for_gpu(const GpuDevice* gpu, std::uint32_t texture_width, std::uint32_t texture_height);
  FramePtr take_any();

 private:
  FramePtr remove_at(std::size_t i);
  std::vector<FramePtr> frames_;
};

// Moves filled pixels into the spare buffer (or closes the in-place mapping)
// and marks them empty; only the frame's sole holder may call it, after
// giving the frame its new texture, if any.
void recycle_pixels(CapturedFrame& frame);

// A frame held only by the caller, with no texture, empty pixels, the given
// size and `now` as its capture time. A frame of the pool that nobody else
// holds is taken first, its filled pixels kept as the spare buffer that the
// next `frame_pixels_mut` writes into; only when there is none is a new one
// made. The caller pushes it back into the pool when done with it.
FramePtr take_cpu_frame(FramePool& pool, std::uint32_t width, std::uint32_t height, Clock::time_point now);

// A frame for the GPU path: taken like take_cpu_frame but preferring one
// with a texture on `gpu` of the texture size; a texture of another device
// or size is dropped. The frame gets the display size and `now`.
FramePtr take_gpu_frame(FramePool& pool, const std::shared_ptr<GpuDevice>& gpu, std::uint32_t texture_width,
                        std::uint32_t texture_height, std::uint32_t width, std::uint32_t height,
                        Clock::time_point now);

// The frame's bytes, read back from its texture on first use; exactly one of
// several concurrent readers does the copy. An upright texture is read
// through a staging texture of the frame's own and, when the mapping's rows
// are unpadded, used where it lies; a turned one is copied upright through
// the device's staging texture into the frame's buffer.
Result<std::span<const std::uint8_t>> read_back_gpu_frame(CapturedFrame& frame);

// The pixel buffer, width × height × 4 bytes, ready to be written; the cell
// counts as filled. Only the holder of a frame nobody else sees may call it.
std::span<std::uint8_t> frame_pixels_mut(CapturedFrame& frame);

// A B8G8R8A8 staging texture for CPU reads.
Result<std::shared_ptr<platform::gfx::Texture2D>> create_staging_texture(platform::gfx::Device& device,
                                                                         std::uint32_t width, std::uint32_t height);
// A B8G8R8A8 texture a frame keeps (shader resource and render target).
Result<std::shared_ptr<platform::gfx::Texture2D>> create_frame_texture(platform::gfx::Device& device,
                                                                       std::uint32_t width, std::uint32_t height);

// Copies `sh` rows of `sw` BGRA pixels (rows `pitch` bytes apart) into `dst`
// in display orientation: rotation 1 and 3 make the output sh wide and sw
// tall. Callers guarantee dst holds sw × sh × 4 bytes and, for a rotation,
// sw, sh > 0 and pitch ≥ sw × 4.
void copy_rotated(const std::uint8_t* src, std::size_t pitch, std::uint32_t sw, std::uint32_t sh,
                  std::uint8_t rotation, std::uint8_t* dst);

// ---- the capture back-end interface --------------------------------------

// PointerState values.
enum class PointerState : std::int32_t { Hidden = 0, Shown = 1, ShownUnreported = 2 };
inline constexpr std::int32_t kNoPointerNews = -1;
inline constexpr std::uint8_t kNoDisplayNews = 2;

// A pointer image as the controller draws it: straight-alpha RGBA.
struct CursorShape {
  std::vector<std::uint8_t> rgba;
  std::uint16_t width = 0, height = 0, hot_x = 0, hot_y = 0;
  bool operator==(const CursorShape&) const = default;
};

struct FrameUpdate {
  std::optional<CursorShape> cursor_shape;
  std::int32_t pointer_state = kNoPointerNews;
  FramePtr frame;
  FramePtr overlay_frame;
  std::uint8_t cursor_on_display = kNoDisplayNews;

  bool empty() const {
    return !cursor_shape && pointer_state == kNoPointerNews && !frame && !overlay_frame &&
           cursor_on_display == kNoDisplayNews;
  }
};

// A capture back end, owned and used by one capture thread.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // Waits at most `timeout` for news. `draw_cursor` asks for an overlay frame.
  virtual Result<FrameUpdate> next_frame(std::chrono::nanoseconds timeout, FramePool& pool, bool draw_cursor) = 0;
  virtual void set_frame_rate(std::uint8_t fps) = 0;
};

}  // namespace corvane::host::capture
