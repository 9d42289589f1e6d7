// Helpers for the capture tests (test code only).
#pragma once

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <algorithm>
#include <thread>
#include <span>
#include <vector>

#include "base/clock.h"
#include "platform/graphics.h"
#include "tests/support/eventually.h"
#include "src/host/capture/frame.h"

namespace corvane::host::capture::testing {

using corvane::testing::eventually;

// A GpuDevice on a device of its own, its faults planned by `faults`.
inline std::shared_ptr<GpuDevice> make_gpu(std::shared_ptr<platform::gfx::FaultPlan> faults) {
  auto gpu = std::make_shared<GpuDevice>();
  gpu->device = std::make_shared<platform::gfx::Device>(platform::gfx::next_device_id(),
                                                        platform::gfx::AdapterDesc{u"test", {7, 0}}, true,
                                                        std::move(faults));
  gpu->context = &gpu->device->immediate_context();
  gpu->id = next_gpu_device_id();
  return gpu;
}

// A clock on which waiting takes no time: a wait moves the clock to its
// deadline at once, so retry and pacing rules run instantly and exactly.
class SkipClock final : public Clock {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  std::chrono::system_clock::time_point wall_now() const override { return {}; }
  boost::asio::awaitable<void> sleep_until(time_point) override { co_return; }
  bool wait_until(time_point deadline, std::stop_token) override {
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, deadline);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  time_point now_ = time_point{} + std::chrono::hours(1);
};

// The BGRA pixels as 32-bit numbers (for pictures of numbered pixels).
inline std::vector<std::uint32_t> pixel_ids(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint32_t> ids(bytes.size() / 4);
  std::memcpy(ids.data(), bytes.data(), ids.size() * 4);
  return ids;
}

}  // namespace corvane::host::capture::testing
