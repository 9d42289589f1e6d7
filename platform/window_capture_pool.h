// The part of a Direct3D11CaptureFramePool that every window-system back end
// shares: the FrameArrived registrations, at most `buffers` delivered frames
// waiting to be taken (a further picture is dropped until one is taken, as
// Windows does when all buffers are in use), Recreate and Close, and the
// frames with their surfaces. Back ends add the capture sessions and call
// deliver() from their worker thread. Safe from any thread.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "platform/graphics.h"
#include "platform/window_system.h"

namespace corvane::platform::wnd {

class BufferedFramePool : public CaptureFramePool {
 public:
  // `on_close` runs once, when the pool closes or goes.
  BufferedFramePool(std::shared_ptr<gfx::FaultPlan> faults, WinrtDevice device, std::int32_t buffers,
                    SizeInt32 size, std::function<void()> on_close);
  ~BufferedFramePool() override;

  Result<std::uint64_t> add_frame_arrived(std::function<void()> handler) override;
  Result<void> remove_frame_arrived(std::uint64_t token) override;
  Result<std::shared_ptr<CaptureFrame>> try_get_next_frame() override;
  Result<void> recreate(const WinrtDevice& device, gfx::Format format, std::int32_t buffers, SizeInt32 size) override;
  Result<void> close() override;

  // For the back end's worker: queues a picture whose content has the size
  // `content` (when a buffer is free), `fill` writing it into BGRA rows of
  // the pool's size (width × 4 bytes each, `width` and `height` given), and
  // returns the FrameArrived handlers to call, outside any lock.
  using Fill = std::function<void(std::span<std::uint8_t> bgra, std::uint32_t width, std::uint32_t height)>;
  std::vector<std::function<void()>> deliver(SizeInt32 content, const Fill& fill);
  bool closed() const;

 protected:
  const std::shared_ptr<gfx::FaultPlan>& faults() const { return faults_; }

 private:
  void close_now();

  std::shared_ptr<gfx::FaultPlan> faults_;
  std::function<void()> on_close_;
  mutable std::mutex mutex_;
  WinrtDevice device_;
  std::int32_t buffers_;
  SizeInt32 size_;
  std::deque<std::shared_ptr<CaptureFrame>> queued_;
  std::map<std::uint64_t, std::function<void()>> handlers_;
  std::uint64_t next_token_ = 1;
  bool closed_ = false;
};

}  // namespace corvane::platform::wnd
