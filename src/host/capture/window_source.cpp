/*
 * Captures one application window through a platform frame pool and hands out its pictures as GPU
 * textures. Opening checks the window, builds a device and starts a session; the resulting source
 * then owns all of it, down to the thread's runtime initialisation. A worker thread only counts
 * arrivals in FrameEvents, and next_frame waits on that count, takes the frame, consults
 * window_state and either copies the surface or resizes the pool. A resize that brings no frame
 * before a timeout leads to a wholly new session.
 */
#include "src/host/capture/window_source.h"

#include <condition_variable>
#include <mutex>

#include "src/host/capture/displays.h"
#include "src/host/capture/dxgi.h"
#include "src/host/capture/windows.h"

namespace corvane::host::capture {

namespace gfx = platform::gfx;
namespace wnd = platform::wnd;

namespace {

constexpr gfx::Format kPoolFormat = gfx::Format::B8G8R8A8Unorm;
constexpr std::int32_t kPoolBuffers = 2;
constexpr int kEventCapacity = 2;

// The frame-arrived notifications: a bounded channel of empty messages. The
// sending end lives in the FrameArrived handler (a platform worker thread);
// when the last copy of the handler goes, the channel counts as closed.
class FrameEvents {
 public:
  // Shared by both ends, so it outlives whichever goes first: a handler can still hold it when the
  // receiver has been destroyed.
  struct Core {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
    bool senders_gone = false;
  };
  // One object stands for all copies of a handler. std::function copies what it holds, so the
  // handler shares this through a shared_ptr and the destructor runs only when the last copy goes.
  struct Sender {
    explicit Sender(std::shared_ptr<Core> c) : core(std::move(c)) {}
    ~Sender() {
      {
        std::lock_guard lock(core->mutex);
        core->senders_gone = true;
      }
      core->cv.notify_all();
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    // Never blocks: a notification beyond the capacity is dropped.
    void send() {
      {
        std::lock_guard lock(core->mutex);
        // With five arrivals and no receiver in between, the count goes to 1, then 2, and the
        // other three are dropped.
        if (core->count >= kEventCapacity) return;
        ++core->count;
      }
      core->cv.notify_all();
    }
    std::shared_ptr<Core> core;
  };

  FrameEvents() : core_(std::make_shared<Core>()) {}

  // The FrameArrived handler holding the sending end.
  std::function<void()> handler() const {
    return [sender = std::make_shared<Sender>(core_)] { sender->send(); };
  }
  // Waits until a notification comes (true), the time runs out or the
  // senders are gone (false).
  bool receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(core_->mutex);
    core_->cv.wait_until(lock, deadline, [&] { return core_->count > 0 || core_->senders_gone; });
    // The count decides, not the closed flag, so notifications queued before the senders went are
    // still delivered.
    if (core_->count == 0) return false;
    --core_->count;
    return true;
  }
  bool try_receive() {
    std::lock_guard lock(core_->mutex);
    if (core_->count == 0) return false;
    --core_->count;
    return true;
  }

 private:
  std::shared_ptr<Core> core_;
};

// Activation factories: kept process-wide while the window system is the
// same one and the factory is agile, else fetched for each use. A thread
// without the Windows Runtime takes an MTA usage reference and tries once
// more.
template <class T, class Get>
Result<std::shared_ptr<T>> activate(Get get) {
  auto& system = wnd::windows();
  auto factory = get(system);
  if (!factory && gfx::hresult_of(factory.error()) == wnd::kCoENotInitialized) {
    if (auto r = system.co_increment_mta_usage(); !r) return std::unexpected(std::move(r.error()));
    factory = get(system);
  }
  if (factory && !*factory) return fail("RoGetActivationFactory");
  return factory;
}

template <class T, class Get>
Result<std::shared_ptr<T>> cached_factory(Get get) {
  static std::mutex mutex;
  static std::shared_ptr<T> cached;
  static std::uint64_t generation = 0;
  // Read before the fetch: if the window system is replaced meanwhile, the factory is stored under
  // the old generation and the next call fetches again.
  const std::uint64_t now = wnd::windows_generation();
  {
    std::lock_guard lock(mutex);
    if (cached && generation == now) return cached;
  }
  auto factory = activate<T>(get);
  if (!factory) return factory;
  if ((*factory)->agile()) {
    std::lock_guard lock(mutex);
    cached = *factory;
    generation = now;
  }
  return factory;
}

// Goes past the cache, so the interop factory is fetched anew at each use.
Result<std::shared_ptr<wnd::CaptureItemInterop>> graphics_capture_item_interop() {
  return activate<wnd::CaptureItemInterop>([](wnd::WindowSystem& s) { return s.capture_item_interop(); });
}

Result<std::shared_ptr<wnd::FramePoolStatics>> frame_pool_statics() {
  return cached_factory<wnd::FramePoolStatics>([](wnd::WindowSystem& s) { return s.frame_pool_statics(); });
}

Result<std::shared_ptr<wnd::CaptureSessionStatics>> capture_session_statics() {
  return cached_factory<wnd::CaptureSessionStatics>(
      [](wnd::WindowSystem& s) { return s.capture_session_statics(); });
}

struct CaptureSessionParts {
  FrameEvents events;
  std::shared_ptr<wnd::CaptureSession> session;
  std::shared_ptr<wnd::CaptureFramePool> pool;
  std::uint64_t frame_arrived_token = 0;
};

// Removes the FrameArrived registration, closes the session and the pool;
// failures are ignored.
void stop_window_capture_session(CaptureSessionParts& parts) {
  // The handler goes first, so that no arrivals are announced while the rest closes. The null
  // checks let this run on parts whose session was never created.
  if (parts.pool) (void)parts.pool->remove_frame_arrived(parts.frame_arrived_token);
  if (parts.session) (void)parts.session->close();
  if (parts.pool) (void)parts.pool->close();
}

Result<CaptureSessionParts> create_window_capture_session(const wnd::WinrtDevice& device, wnd::CaptureItem& item,
                                                          std::int32_t width, std::int32_t height) {
  auto statics = frame_pool_statics();
  if (!statics) return std::unexpected(std::move(statics.error()));
  CaptureSessionParts parts;
  auto pool = (*statics)->create_free_threaded(device, kPoolFormat, kPoolBuffers, {width, height});
  if (!pool) return std::unexpected(std::move(pool.error()));
  if (!*pool) return fail("CreateFreeThreaded");
  parts.pool = std::move(*pool);
  // Registered before start_capture, so the first frame's notification can't be missed.
  auto token = parts.pool->add_frame_arrived(parts.events.handler());
  // There is no token to remove yet, so the pool is closed directly rather than through
  // stop_window_capture_session.
  if (!token) {
    (void)parts.pool->close();
    return std::unexpected(std::move(token.error()));
  }
  parts.frame_arrived_token = *token;
  auto session = parts.pool->create_capture_session(item);
  if (!session || !*session) {
    stop_window_capture_session(parts);
    if (!session) return std::unexpected(std::move(session.error()));
    return fail("CreateCaptureSession");
  }
  parts.session = std::move(*session);
  // The cursor switch belongs to a later session interface; where that is absent, or the call
  // fails, capture starts all the same.
  if (parts.session->has_session2()) (void)parts.session->set_is_cursor_capture_enabled(false);
  if (auto r = parts.session->start_capture(); !r) {
    stop_window_capture_session(parts);
    return std::unexpected(std::move(r.error()).context("StartCapture"));
  }
  return parts;
}

// The area rule binds long before both sides reach their limit: 16384 × 2160 is 35,389,440,
// exactly kMaxWindowArea, and passes, while 16384 × 2161 fails. There is no lower bound here, so
// callers turn away zero and negative sizes first.
bool size_allowed(std::int32_t w, std::int32_t h) {
  return w <= kMaxWindowSide && h <= kMaxWindowSide && std::int64_t{w} * h <= kMaxWindowArea;
}

// Closes a platform frame whatever path leaves the scope.
struct FrameCloser {
  std::shared_ptr<wnd::CaptureFrame> frame;
  ~FrameCloser() {
    if (frame) frame->close();
  }
};

class WindowCaptureSource final : public CaptureSource {
 public:
  WindowCaptureSource(std::shared_ptr<WindowTarget> target, std::shared_ptr<wnd::CaptureItem> item,
                      std::uint64_t closed_token, wnd::WinrtDevice device, std::shared_ptr<GpuDevice> gpu,
                      CaptureSessionParts parts, std::int32_t width, std::int32_t height, Clock& clock)
      : parts_(std::move(parts)),
        target_(std::move(target)),
        item_(std::move(item)),
        closed_token_(closed_token),
        winrt_device_(std::move(device)),
        gpu_(std::move(gpu)),
        width_(width),
        height_(height),
        clock_(clock) {}

  // The explicit releases fix the order: members left to their own destructors would be released
  // only after ro_uninitialize, so each platform object is let go here, before the runtime.
  ~WindowCaptureSource() override {
    (void)item_->remove_closed(closed_token_);
    target_.reset();
    item_.reset();
    stop_window_capture_session(parts_);
    parts_ = CaptureSessionParts{};
    winrt_device_ = {};
    gpu_.reset();
    wnd::windows().ro_uninitialize();
  }

  Result<FrameUpdate> next_frame(std::chrono::nanoseconds timeout, FramePool& pool, bool) override {
    // 1. Wait.
    if (!parts_.events.receive_until(std::chrono::steady_clock::now() + timeout)) {
      // The wait ended without a notification and no frame has been copied since the resize. The
      // flag is cleared first, so one resize causes at most one rebuild.
      if (pool_recreated_) {
        pool_recreated_ = false;
        auto rebuilt = create_window_capture_session(winrt_device_, *item_, width_, height_);
        if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
        // The old session is stopped only once the new one runs, so a failed rebuild leaves parts_
        // whole for the destructor.
        stop_window_capture_session(parts_);
        parts_ = std::move(*rebuilt);
      }
      return FrameUpdate{};
    }
    // 2. Take.
    auto taken = parts_.pool->try_get_next_frame();
    if (!taken || !*taken) return FrameUpdate{};
    FrameCloser current{std::move(*taken)};
    // 3. Skip a stale frame when a newer one is waiting.
    if (parts_.events.try_receive()) {
      // Closing the older frame hands its buffer back to the pool. If the second take brings
      // nothing, the older frame is still used.
      if (auto newer = parts_.pool->try_get_next_frame(); newer && *newer) {
        current.frame->close();
        current.frame = std::move(*newer);
      }
    }
    // 4-5. Size and state.
    const wnd::SizeInt32 size = current.frame->content_size();
    const auto state = window_state(*target_);
    // 6. No picture.
    if (size.width <= 0 || size.height <= 0 || state == proto::ApplicationsState::Minimized) return FrameUpdate{};
    // 7. Unavailable.
    if (state != proto::ApplicationsState::Active && state != proto::ApplicationsState::Inactive) {
      return fail("window is unavailable");
    }
    if (size.width == width_ && size.height == height_) return copy_frame(*current.frame, pool);
    // 9. New size.
    if (!size_allowed(size.width, size.height)) return fail("invalid window dimensions");
    // The frame uses a buffer of the old size, so it goes back before the pool is recreated; the
    // reset keeps FrameCloser from closing it twice.
    current.frame->close();
    current.frame.reset();
    if (auto r = parts_.pool->recreate(winrt_device_, kPoolFormat, kPoolBuffers, size); !r) {
      return std::unexpected(std::move(r.error()));
    }
    // Stored only after recreate succeeded, so the two stay in step with the pool's buffers.
    width_ = size.width;
    height_ = size.height;
    pool_recreated_ = true;
    return FrameUpdate{};
  }

  void set_frame_rate(std::uint8_t) override {}

 private:
  // 8. The same size: copy the surface into a pooled texture.
  Result<FrameUpdate> copy_frame(wnd::CaptureFrame& frame, FramePool& pool) {
    auto surface = frame.surface();
    if (!surface) return std::unexpected(std::move(surface.error()));
    if (!*surface) return fail("get_Surface");
    if (auto r = (*surface)->query_dxgi_interface_access(); !r) return std::unexpected(std::move(r.error()));
    auto captured = (*surface)->get_texture();
    if (!captured) return std::unexpected(std::move(captured.error()));
    if (!*captured) return fail("GetInterface");
    const auto w = static_cast<std::uint32_t>(width_), h = static_cast<std::uint32_t>(height_);
    // copy_resource needs source and target of equal size, and the content size matched earlier
    // says nothing about the texture itself.
    if ((*captured)->desc().width != w || (*captured)->desc().height != h) {
      return fail("unexpected capture texture size");
    }
    FramePtr out = take_gpu_frame(pool, gpu_, w, h, w, h, clock_.now());
    // A frame reused from the pool brings its texture along; otherwise one is made here.
    if (!out->texture) {
      auto texture = create_frame_texture(*gpu_->device, w, h);
      if (!texture) return std::unexpected(std::move(texture.error()));
      out->texture = FrameTexture{gpu_, std::move(*texture), w, h, 0};
    }
    gpu_->context->copy_resource(out->texture->texture, *captured);
    pool.push(out);
    // The new buffers have delivered, so a later timeout needs no rebuild.
    pool_recreated_ = false;
    target_->frame_seen.store(true);
    FrameUpdate update;
    update.frame = std::move(out);
    return update;
  }

  CaptureSessionParts parts_;
  std::shared_ptr<WindowTarget> target_;
  std::shared_ptr<wnd::CaptureItem> item_;
  std::uint64_t closed_token_;
  wnd::WinrtDevice winrt_device_;
  std::shared_ptr<GpuDevice> gpu_;
  std::int32_t width_, height_;
  bool pool_recreated_ = false;
  Clock& clock_;
};

// Balances a successful RoInitialize unless the source takes it over.
struct RoScope {
  bool armed = true;
  ~RoScope() {
    if (armed) wnd::windows().ro_uninitialize();
  }
};

}  // namespace

// Worked out afresh on each call. The order matters: a minimised window behind a locked desktop is
// reported as Locked, not Minimized.
proto::ApplicationsState window_state(const WindowTarget& target) {
  using S = proto::ApplicationsState;
  const WindowIdentity id{target.window, target.process_id, target.thread_id};
  if (!on_default_input_desktop()) return S::Locked;
  // The flag comes from the Closed event; the validity check also catches a window whose handler
  // has not run yet.
  if (target.closed.load() || !window_target_is_valid(id)) return S::Closed;
  if (target.ended.load()) return S::Failed;
  auto& system = wnd::windows();
  if (system.is_iconic(target.window)) return S::Minimized;
  if (system.foreground_window() == target.window && system.is_window_enabled(target.window)) return S::Active;
  return S::Inactive;
}

Result<std::unique_ptr<CaptureSource>> open_window_source(const std::shared_ptr<WindowTarget>& target,
                                                          Clock& clock) {
  auto& system = wnd::windows();
  if (auto r = system.ro_initialize(); !r) return std::unexpected(std::move(r.error()));
  // Declared before the platform objects below, so on an early return it is destroyed after them
  // and the runtime outlasts them.
  RoScope ro;
  const WindowIdentity id{target->window, target->process_id, target->thread_id};
  if (!on_default_input_desktop() || !window_target_is_valid(id)) return fail("window is unavailable");

  auto interop = graphics_capture_item_interop();
  if (!interop) return std::unexpected(std::move(interop.error()));
  auto item = (*interop)->create_for_window(target->window);
  if (!item) return std::unexpected(std::move(item.error()));
  if (!*item) return fail("CreateForWindow");
  const wnd::SizeInt32 size = (*item)->size();
  if (size.width < 1 || size.height < 1 || !size_allowed(size.width, size.height)) {
    return fail("invalid window dimensions");
  }

  auto factory = gfx::graphics().create_dxgi_factory1();
  if (!factory) return std::unexpected(std::move(factory.error()).context("CreateDXGIFactory1"));
  if (!*factory) return fail("CreateDXGIFactory1");
  auto adapter = (*factory)->enum_adapters1(0);
  if (!adapter) return std::unexpected(std::move(adapter.error()));
  if (!*adapter) return fail("EnumAdapters1");
  auto d3d = create_d3d11_device(**adapter);
  if (!d3d) return std::unexpected(std::move(d3d.error()));
  if (!d3d->video_support) return fail("the device has no video support");
  auto gpu = build_gpu_device(d3d->device, d3d->context);
  if (!gpu) return std::unexpected(std::move(gpu.error()));
  auto device = system.create_direct3d11_device((*gpu)->device);
  if (!device) return std::unexpected(std::move(device.error()));

  // The weak pointer keeps the subscription from holding the target alive; an event after the
  // target is gone does nothing.
  auto closed_token = (*item)->add_closed([weak = std::weak_ptr<WindowTarget>(target)] {
    if (auto t = weak.lock()) t->closed.store(true);
  });
  if (!closed_token) return std::unexpected(std::move(closed_token.error()));
  auto parts = create_window_capture_session(*device, **item, size.width, size.height);
  // No source exists to undo the subscription, so it is removed here; ro then releases the
  // runtime.
  if (!parts) {
    (void)(*item)->remove_closed(*closed_token);
    return std::unexpected(std::move(parts.error()));
  }
  // From here the source's destructor balances ro_initialize; left armed, the scope would do it a
  // second time. The initialisation counts per thread, so the source has to be destroyed on the
  // thread that opened it.
  ro.armed = false;
  return std::make_unique<WindowCaptureSource>(target, std::move(*item), *closed_token, std::move(*device),
                                               std::move(*gpu), std::move(*parts), size.width, size.height,
                                               clock);
}

bool window_capture_supported() {
  auto& system = wnd::windows();
  // A failed initialisation must not be balanced, so the scope starts only after it.
  if (!system.ro_initialize()) return false;
  RoScope ro;
  auto statics = capture_session_statics();
  if (!statics) return false;
  auto supported = (*statics)->is_supported();
  if (!supported || !*supported) return false;
  // Opening a window also needs the item factory, so it is fetched here as a trial.
  return graphics_capture_item_interop().has_value();
}

}  // namespace corvane::host::capture
