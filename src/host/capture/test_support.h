// Helpers for the capture tests (test code only).
#pragma once

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <span>
#include <vector>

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

// The BGRA pixels as 32-bit numbers (for pictures of numbered pixels).
inline std::vector<std::uint32_t> pixel_ids(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint32_t> ids(bytes.size() / 4);
  std::memcpy(ids.data(), bytes.data(), ids.size() * 4);
  return ids;
}

}  // namespace corvane::host::capture::testing
