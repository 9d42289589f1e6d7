/*
 * Captures one display through DXGI desktop duplication and delivers images, pointer state and
 * cursor overlays. open_dxgi_source creates the device, picks the GPU or memory path and starts
 * the duplication; DxgiSource::next_frame then acquires one update at a time. On the GPU path the
 * image goes straight into a pooled texture, otherwise through a staging texture into a CPU frame.
 * Each acquired frame is released before the next acquire, and the last image is kept so that a
 * moved cursor can be redrawn without a new one.
 */
#include "src/host/capture/dxgi.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "src/host/capture/hdr.h"
#include "src/host/capture/overlay.h"

namespace corvane::host::capture {

namespace gfx = platform::gfx;

namespace {

constexpr std::string_view kDxgiTarget = "corvane_lib::host::capture::dxgi";
// Older present times are not used, and the frame then keeps the time given to it when it was
// taken from the pool.
constexpr std::int64_t kMaxAgeSeconds = 5;

class DxgiSource final : public CaptureSource {
 public:
  DxgiSource(D3dDevice d3d, std::shared_ptr<GpuDevice> gpu, std::unique_ptr<gfx::OutputDuplication> dupl,
             const gfx::OutputDesc& desc, std::uint8_t rotation, Clock& clock)
      : clock_(clock),
        device_(std::move(d3d.device)),
        context_(d3d.context),
        gpu_(std::move(gpu)),
        dupl_(std::move(dupl)),
        rect_(desc.desktop),
        rotation_(rotation) {
    // The HDR converter is told which display it works for before its first conversion.
    hdr_.device_name = desc.device_name;
  }

  ~DxgiSource() override {
    // The duplication goes before the device it was made on.
    dupl_.reset();
  }

  // Does nothing: the pace comes from the desktop's own updates and from the timeout handed to
  // next_frame.
  void set_frame_rate(std::uint8_t) override {}

  Result<FrameUpdate> next_frame(std::chrono::nanoseconds timeout, FramePool& pool, bool draw_cursor) override {
    // 1. A stream that just asked for the cursor gets it drawn on the last
    //    image at once, without waiting for the desktop to change.
    if (draw_cursor && !overlay_current_ && last_frame_) {
      const auto now = clock_.now();
      auto drawn = draw_cursor_overlay(overlay_, last_frame_, now, pool, now);
      if (!drawn) return std::unexpected(std::move(drawn.error()));
      overlay_current_ = true;
      FrameUpdate u;
      u.overlay_frame = std::move(*drawn);
      return u;
    }
    // Images that arrive while the cursor is off get no overlay, so the last overlay goes stale.
    // Clearing the flag makes step 1 draw a new one as soon as the cursor is wanted again.
    if (!draw_cursor) overlay_current_ = false;

    // 2. Acquire.
    const auto ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(timeout.count() / 1'000'000, 0, UINT32_MAX));
    auto acquired = dupl_->acquire_next_frame(ms);
    if (!acquired) {
      // A timeout only means that nothing changed. No frame was acquired, so there is none to
      // release and the update stays empty.
      if (gfx::hresult_of(acquired.error()) == gfx::kDxgiErrorWaitTimeout) return FrameUpdate{};
      return std::unexpected(std::move(acquired.error()));
    }
    const gfx::FrameInfo& info = acquired->info;
    FrameUpdate update;
    bool news = false;

    // 3. Pointer position and visibility.
    if (info.last_mouse_update_time != 0) {
      const bool visible = info.pointer.visible;
      dda_visible_ = visible;
      // A move counts as news only while the pointer was and stays visible. Otherwise only a
      // change of visibility does, so a hidden pointer that moves causes no redraw.
      if (overlay_.visible && visible) {
        news = info.pointer.x != overlay_.x || info.pointer.y != overlay_.y;
      } else {
        news = visible != overlay_.visible;
      }
      overlay_.x = info.pointer.x;
      overlay_.y = info.pointer.y;
      overlay_.visible = visible;
      if (visible) {
        update.pointer_state = static_cast<std::int32_t>(PointerState::Shown);
        update.cursor_on_display = 1;
      } else {
        // Duplication reports the pointer as not visible also when it is on another display, so
        // the system is asked where it really is.
        system_pointer_check(update);
      }
    } else if (!dda_visible_) {
      system_pointer_check(update);
    }

    // 4. Pointer shape.
    if (info.pointer_shape_buffer_size > 0) {
      news = true;
      // The buffer only grows and is reused, so it may be larger than this shape. That is why the
      // calls below get just its first pointer_shape_buffer_size bytes.
      if (shape_buffer_.size() < info.pointer_shape_buffer_size) shape_buffer_.resize(info.pointer_shape_buffer_size);
      std::uint32_t required = 0;
      // Has to run before release_frame, since the shape belongs to the acquired frame. If it
      // fails, the previous shape stays in use.
      auto shape = dupl_->get_frame_pointer_shape(std::span(shape_buffer_).first(info.pointer_shape_buffer_size),
                                                  required);
      if (shape) {
        auto converted = convert_pointer_shape(*shape, std::span(shape_buffer_).first(info.pointer_shape_buffer_size));
        update.cursor_shape = std::move(converted.cursor);
        overlay_.shape = std::move(converted.pointer);
      }
    }

    // 5-7. The image.
    FramePtr frame;
    Clock::time_point taken_at{};
    // A frame may carry only pointer changes, with a present time of 0. The first one is copied
    // regardless, so that a still desktop yields an image too.
    if (info.last_present_time != 0 || need_image_) {
      auto copied = copy_image(*acquired, pool, taken_at);
      // Our reference to the desktop image is dropped first, then the frame is released, and only
      // then is the copy's result looked at. Returning early on a failed copy would leave the
      // frame held and make the next acquire fail.
      acquired->resource.reset();
      (void)dupl_->release_frame();
      if (!copied) return std::unexpected(std::move(copied.error()));
      need_image_ = false;
      if (!gpu_) {
        // The staging texture already has its own copy, so the slower read into memory happens
        // after the duplication has its frame back.
        auto filled = fill_from_staging(pool, taken_at);
        if (!filled) return std::unexpected(std::move(filled.error()));
        frame = std::move(*filled);
      } else {
        frame = std::move(*copied);
      }
    } else {
      acquired->resource.reset();
      (void)dupl_->release_frame();
    }

    if (frame) {
      // 8. When was the image presented? Ticks are compared against 5 s
      //    before converting, so the arithmetic can't overflow.
      auto& sys = gfx::graphics();
      const std::int64_t c = sys.query_performance_counter();
      const std::int64_t f = std::max<std::int64_t>(sys.query_performance_frequency(), 1);
      // A present time later than the counter reading would give a negative age, so it counts as
      // 0.
      const std::int64_t ticks = std::max<std::int64_t>(c - info.last_present_time, 0);
      if (info.last_present_time > 0 && ticks / f <= kMaxAgeSeconds) {
        // At 10,000,000 ticks per second, 250,000 ticks become 25,000,000 ns. The product is
        // formed in 128 bits before the division.
        const auto age_ns = static_cast<std::int64_t>(static_cast<__int128>(ticks) * 1'000'000'000 / f);
        // The whole-second check above rounds down and lets 5.5 s through as 5. This one compares
        // the exact age and turns it away.
        if (age_ns <= kMaxAgeSeconds * 1'000'000'000) {
          frame->capture_time = clock_.now() - std::chrono::nanoseconds(age_ns);
        }
      }
      // 9.
      pool.push(frame);
      // Kept as the base for later overlays, when only the pointer changes.
      last_frame_ = frame;
      update.frame = frame;
    }

    // 10. The overlay.
    if (draw_cursor) {
      FramePtr base;
      Clock::time_point when;
      if (frame) {
        // An overlay on a new image shares that image's capture time. One redrawn on an old image
        // is stamped with the current time, because it shows the cursor as it is now.
        base = frame;
        when = frame->capture_time;
      } else if (last_frame_ && (news || !overlay_current_)) {
        base = last_frame_;
        when = clock_.now();
      }
      if (base) {
        auto drawn = draw_cursor_overlay(overlay_, base, when, pool, clock_.now());
        if (!drawn) return std::unexpected(std::move(drawn.error()));
        overlay_current_ = true;
        update.overlay_frame = std::move(*drawn);
      }
    }
    return update;
  }

 private:
  // Asks the system about the cursor when duplication doesn't show it. Inside this display's
  // rectangle it is ShownUnreported; elsewhere it is Shown with cursor_on_display 0. A failed
  // query counts as Hidden.
  void system_pointer_check(FrameUpdate& update) {
    auto ci = gfx::graphics().get_cursor_info();
    PointerState state = PointerState::Hidden;
    if (ci && ci->showing && !ci->suppressed && ci->handle != 0 && ci->handle != UINT64_MAX) {
      // The right and bottom edges are exclusive: with a rectangle from 0 to 1920, x = 1920
      // already belongs to the neighbouring display.
      const bool inside = rect_.left <= ci->x && ci->x < rect_.right && rect_.top <= ci->y && ci->y < rect_.bottom;
      state = inside ? PointerState::ShownUnreported : PointerState::Shown;
    }
    update.pointer_state = static_cast<std::int32_t>(state);
    update.cursor_on_display = state == PointerState::Shown ? 0 : 1;
  }

  // Copies (or converts) the desktop image: into a pooled frame's texture on
  // the GPU path, into the staging texture on the memory path (the frame is
  // then null).
  Result<FramePtr> copy_image(const gfx::AcquiredFrame& acquired, FramePool& pool, Clock::time_point& taken_at) {
    if (!acquired.resource) return fail("the desktop image is missing");
    const gfx::TextureDesc desc = acquired.resource->desc();
    taken_at = clock_.now();
    if (gpu_) {
      // The texture keeps the unrotated layout and carries its rotation along, while the frame is
      // given its upright size. A 1920x1080 texture with rotation 1 makes a 1080x1920 frame.
      const bool sideways = rotation_ % 2 == 1;
      const std::uint32_t w = sideways ? desc.height : desc.width;
      const std::uint32_t h = sideways ? desc.width : desc.height;
      FramePtr f = take_gpu_frame(pool, gpu_, desc.width, desc.height, w, h, taken_at);
      if (!f->texture) {
        auto t = create_frame_texture(*gpu_->device, desc.width, desc.height);
        if (!t) return std::unexpected(std::move(t.error()));
        f->texture = FrameTexture{gpu_, std::move(*t), desc.width, desc.height, rotation_};
      }
      // Set on each use, as a frame that came with a texture skips the creation above.
      f->texture->rotation = rotation_;
      auto r = convert_hdr_to_sdr(hdr_, *device_, *context_, acquired.resource, desc, f->texture->texture, false);
      if (!r) return std::unexpected(std::move(r.error()));
      // D3D11 queues commands, so the copy is submitted now for whoever uses the texture next.
      context_->flush();
      return f;
    }
    // Reused until the desktop size changes. The stored size is updated only once a new texture
    // exists, so the two stay in step if creation fails.
    if (!staging_ || staging_width_ != desc.width || staging_height_ != desc.height) {
      auto s = create_staging_texture(*device_, desc.width, desc.height);
      if (!s) return std::unexpected(std::move(s.error()));
      staging_ = std::move(*s);
      staging_width_ = desc.width;
      staging_height_ = desc.height;
    }
    auto r = convert_hdr_to_sdr(hdr_, *device_, *context_, acquired.resource, desc, staging_, true);
    if (!r) return std::unexpected(std::move(r.error()));
    return FramePtr();
  }

  Result<FramePtr> fill_from_staging(FramePool& pool, Clock::time_point taken_at) {
    auto mapped = context_->map(staging_);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    const bool sideways = rotation_ % 2 == 1;
    FramePtr f = take_cpu_frame(pool, sideways ? staging_height_ : staging_width_,
                                sideways ? staging_width_ : staging_height_, taken_at);
    // Takes the unrotated size and the source row pitch, which can be larger than the width in
    // bytes. The target was sized upright above.
    copy_rotated(mapped->data, mapped->row_pitch, staging_width_, staging_height_, rotation_,
                 frame_pixels_mut(*f).data());
    context_->unmap(staging_);
    return f;
  }

  Clock& clock_;
  std::shared_ptr<gfx::Device> device_;
  // A plain pointer that is not owned here; device_ keeps the device alive beside it.
  gfx::DeviceContext* context_;
  // Null selects the memory path throughout this class.
  std::shared_ptr<GpuDevice> gpu_;
  std::unique_ptr<gfx::OutputDuplication> dupl_;
  std::shared_ptr<gfx::Texture2D> staging_;
  // The unrotated size of staging_.
  std::uint32_t staging_width_ = 0, staging_height_ = 0;
  HdrConverter hdr_;
  gfx::Rect rect_;
  bool dda_visible_ = true;
  CursorOverlay overlay_;
  std::vector<std::uint8_t> shape_buffer_;
  FramePtr last_frame_;
  // Stays set until a first image has been copied.
  bool need_image_ = true;
  bool overlay_current_ = false;
  std::uint8_t rotation_;
};

}  // namespace

Result<D3dDevice> d3d11_create_device(gfx::Adapter& adapter, std::uint32_t flags) {
  auto created = gfx::graphics().d3d11_create_device(adapter, flags);
  if (!created) return std::unexpected(std::move(created.error()));
  if (!created->device) return fail("D3D11 device is null");
  if (created->context == nullptr) return fail("D3D11 context is null");
  // Video support is taken from the requested flags, because creation with that flag has succeeded
  // by this point.
  return D3dDevice{std::move(created->device), created->context, (flags & gfx::kCreateDeviceVideoSupport) != 0};
}

// Tries with video support first and falls back to a plain device. If both attempts fail, the
// caller gets the error of the second.
Result<D3dDevice> create_d3d11_device(gfx::Adapter& adapter) {
  auto with_video = d3d11_create_device(adapter, gfx::kCreateDeviceBgraSupport | gfx::kCreateDeviceVideoSupport);
  if (with_video) return with_video;
  log::get(kDxgiTarget)->debug("no D3D11 video support: {:#}", with_video.error());
  return d3d11_create_device(adapter, gfx::kCreateDeviceBgraSupport);
}

Result<std::shared_ptr<GpuDevice>> build_gpu_device(std::shared_ptr<gfx::Device> device,
                                                    gfx::DeviceContext* context) {
  // Only a probe: the result is dropped, but a device without a video interface is no use on the
  // GPU path.
  if (auto r = device->query_video_device(); !r) {
    return std::unexpected(std::move(r.error()).context("the device has no video support"));
  }
  // The device and its context are shared through GpuDevice, so D3D11 is told to serialise calls
  // coming from several threads.
  if (auto r = device->set_multithread_protected(); !r) return std::unexpected(std::move(r.error()));
  auto adapter = device->adapter_desc();
  if (!adapter) return std::unexpected(std::move(adapter.error()));
  auto gpu = std::make_shared<GpuDevice>();
  gpu->device = std::move(device);
  gpu->context = context;
  gpu->luid = adapter->luid;
  gpu->id = next_gpu_device_id();
  return gpu;
}

Result<std::unique_ptr<CaptureSource>> open_dxgi_source(const DesktopOutput& entry, std::uint8_t index, Clock& clock) {
  auto log = log::get(kDxgiTarget);
  auto d3d = create_d3d11_device(*entry.adapter);
  if (!d3d) return std::unexpected(std::move(d3d.error()));

  std::shared_ptr<GpuDevice> gpu;
  if (d3d->video_support) {
    // Passes a copy of the device pointer, as the duplication and the source still need the
    // device. A failure here isn't fatal: gpu stays null and frames are read back instead.
    auto built = build_gpu_device(d3d->device, d3d->context);
    if (built) {
      gpu = std::move(*built);
    } else {
      log->info("frames will be read back from the GPU: {:#}", built.error());
    }
  } else {
    log->info("no D3D11 video support, frames will be read back from the GPU");
  }

  std::unique_ptr<gfx::OutputDuplication> dupl;
  if (entry.output->has_output5()) {
    // Offering the float format lets an HDR desktop arrive unconverted; plain DuplicateOutput
    // delivers 8-bit BGRA.
    const std::array formats{gfx::Format::B8G8R8A8Unorm, gfx::Format::R16G16B16A16Float};
    auto d1 = entry.output->duplicate_output1(*d3d->device, formats);
    if (d1 && *d1) {
      dupl = std::move(*d1);
    } else {
      // A call that succeeded but returned no duplication is logged as 0x00000000, and an error
      // without an HRESULT as the generic failure code.
      const gfx::HResult hr = d1 ? 0 : gfx::hresult_of(d1.error()).value_or(gfx::kEFail);
      log->debug("DuplicateOutput1 failed ({}), trying DuplicateOutput", fmt::format("0x{:08X}", hr));
    }
  }
  if (!dupl) {
    auto d = entry.output->duplicate_output(*d3d->device);
    if (!d) return std::unexpected(std::move(d.error()));
    if (!*d) return fail("DuplicateOutput");
    dupl = std::move(*d);
  }

  const gfx::DuplicationDesc desc = dupl->desc();
  // The image conversion is only ever given these two formats, so any other is refused before a
  // source exists.
  if (desc.format != gfx::Format::R16G16B16A16Float && desc.format != gfx::Format::B8G8R8A8Unorm) {
    return fail("unsupported desktop pixel format: {}", gfx::format_text(desc.format));
  }
  // Counted in quarter turns, which is why odd values swap width and height in DxgiSource.
  // Identity and unspecified both stay 0.
  std::uint8_t rotation = 0;
  switch (desc.rotation) {
    case gfx::ModeRotation::Rotate90: rotation = 1; break;
    case gfx::ModeRotation::Rotate180: rotation = 2; break;
    case gfx::ModeRotation::Rotate270: rotation = 3; break;
    default: break;
  }
  if (rotation != 0) log->info("the display is rotated index={} rotation={}", index, rotation);
  return std::make_unique<DxgiSource>(std::move(*d3d), std::move(gpu), std::move(dupl), entry.desc, rotation, clock);
}

}  // namespace corvane::host::capture
