/*
 * Implements a bounded queue of captured pictures between a back end's worker and the code that
 * takes frames. deliver() draws into a new texture, queues it as a frame and hands back the
 * handlers to call; try_get_next_frame() pops the oldest frame, whose surface then gives out the
 * texture. One mutex guards the queue, the handlers, the size and the closed flag, and on_close is
 * moved out from under it before it runs. The fault plan is consulted first in each fallible call,
 * so an injected failure leaves the pool unchanged.
 */
#include "platform/window_capture_pool.h"

namespace corvane::platform::wnd {

using gfx::call_error;

namespace {

class BufferedSurface final : public Surface {
 public:
  BufferedSurface(std::shared_ptr<gfx::FaultPlan> faults, std::shared_ptr<gfx::Texture2D> texture)
      : faults_(std::move(faults)), texture_(std::move(texture)) {}
  Result<void> query_dxgi_interface_access() override {
    return faults_->check("IDirect3DDxgiInterfaceAccess");
  }
  Result<std::shared_ptr<gfx::Texture2D>> get_texture() override {
    if (auto hr = faults_->take("GetInterface")) {
      if (*hr != gfx::kOk) return std::unexpected(call_error("GetInterface", *hr));
      return std::shared_ptr<gfx::Texture2D>();
    }
    return texture_;
  }

 private:
  std::shared_ptr<gfx::FaultPlan> faults_;
  std::shared_ptr<gfx::Texture2D> texture_;
};

class BufferedFrame final : public CaptureFrame {
 public:
  BufferedFrame(std::shared_ptr<gfx::FaultPlan> faults, SizeInt32 content, std::shared_ptr<gfx::Texture2D> texture)
      : faults_(std::move(faults)), content_(content), texture_(std::move(texture)) {}
  SizeInt32 content_size() override { return content_; }
  Result<std::shared_ptr<Surface>> surface() override {
    if (auto hr = faults_->take("get_Surface")) {
      if (*hr != gfx::kOk) return std::unexpected(call_error("get_Surface", *hr));
      return std::shared_ptr<Surface>();
    }
    return std::make_shared<BufferedSurface>(faults_, texture_);
  }
  // Nothing to give back: deliver() counts only frames still queued, so a buffer is free again
  // once its frame is taken.
  void close() override {}

 private:
  std::shared_ptr<gfx::FaultPlan> faults_;
  SizeInt32 content_;
  std::shared_ptr<gfx::Texture2D> texture_;
};

}  // namespace

BufferedFramePool::BufferedFramePool(std::shared_ptr<gfx::FaultPlan> faults, WinrtDevice device,
                                     std::int32_t buffers, SizeInt32 size, std::function<void()> on_close)
    : faults_(std::move(faults)),
      on_close_(std::move(on_close)),
      device_(std::move(device)),
      buffers_(buffers),
      size_(size) {}

// Goes past close(), which an injected fault could make return before on_close has run.
BufferedFramePool::~BufferedFramePool() { close_now(); }

Result<std::uint64_t> BufferedFramePool::add_frame_arrived(std::function<void()> handler) {
  if (auto r = faults_->check("add_FrameArrived"); !r) return std::unexpected(r.error());
  std::lock_guard lock(mutex_);
  handlers_.emplace(next_token_, std::move(handler));
  return next_token_++;
}

Result<void> BufferedFramePool::remove_frame_arrived(std::uint64_t token) {
  if (auto r = faults_->check("remove_FrameArrived"); !r) return r;
  std::function<void()> dropped;  // destroyed after the lock
  // Declared after `dropped`, so it unlocks first: destroying a handler's captures may run code
  // that calls this pool, and the mutex isn't recursive.
  std::lock_guard lock(mutex_);
  if (auto it = handlers_.find(token); it != handlers_.end()) {
    dropped = std::move(it->second);
    handlers_.erase(it);
  }
  return {};
}

Result<std::shared_ptr<CaptureFrame>> BufferedFramePool::try_get_next_frame() {
  if (auto hr = faults_->take("TryGetNextFrame")) {
    if (*hr != gfx::kOk) return std::unexpected(call_error("TryGetNextFrame", *hr));
    return std::shared_ptr<CaptureFrame>();
  }
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(call_error("TryGetNextFrame", kRoOriginateClosed));
  if (queued_.empty()) return std::shared_ptr<CaptureFrame>();
  auto frame = std::move(queued_.front());
  queued_.pop_front();
  return frame;
}

Result<void> BufferedFramePool::recreate(const WinrtDevice& device, gfx::Format format, std::int32_t buffers,
                                         SizeInt32 size) {
  if (auto r = faults_->check("Recreate"); !r) return r;
  if (format != gfx::Format::B8G8R8A8Unorm || buffers < 1 || size.width < 1 || size.height < 1) {
    return std::unexpected(call_error("Recreate", gfx::kEInvalidArg));
  }
  std::lock_guard lock(mutex_);
  device_ = device;
  buffers_ = buffers;
  size_ = size;
  // Waiting frames have textures made for the old size and device, so they go; the handlers stay
  // registered.
  queued_.clear();
  return {};
}

Result<void> BufferedFramePool::close() {
  if (auto r = faults_->check("Close"); !r) return r;
  close_now();
  return {};
}

void BufferedFramePool::close_now() {
  std::map<std::uint64_t, std::function<void()>> dropped;
  std::function<void()> on_close;
  {
    std::lock_guard lock(mutex_);
    // A second close, or the destructor after a close, ends here, which keeps on_close to a single
    // run.
    if (closed_) return;
    closed_ = true;
    dropped.swap(handlers_);
    queued_.clear();
    on_close.swap(on_close_);
  }
  if (on_close) on_close();
}

bool BufferedFramePool::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::vector<std::function<void()>> BufferedFramePool::deliver(SizeInt32 content, const Fill& fill) {
  std::lock_guard lock(mutex_);
  if (closed_) return {};
  // With 2 buffers and 2 frames waiting a third picture is dropped, yet the handlers are still
  // returned below.
  if (static_cast<std::int32_t>(queued_.size()) < buffers_ && size_.width > 0 && size_.height > 0) {
    gfx::TextureDesc desc;
    desc.width = static_cast<std::uint32_t>(size_.width);
    desc.height = static_cast<std::uint32_t>(size_.height);
    desc.bind = gfx::kBindShaderResource;
    // The texture has the pool's size, not the content's; `content` travels beside it in the
    // frame, so a reader can tell when the two differ.
    auto texture = std::make_shared<gfx::Texture2D>(device_.device ? device_.device->id() : 0, desc);
    // Runs with the mutex held, so `fill` must not call back into the pool.
    fill(texture->mutable_bytes(), desc.width, desc.height);
    queued_.push_back(std::make_shared<BufferedFrame>(faults_, content, std::move(texture)));
  }
  std::vector<std::function<void()>> out;
  for (auto& [token, handler] : handlers_) out.push_back(handler);
  return out;
}

}  // namespace corvane::platform::wnd
