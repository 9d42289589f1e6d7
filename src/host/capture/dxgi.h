// Desktop duplication: the capture back end for a whole display. Each
// next_frame waits for the next desktop image, copies it into a frame of its
// own (on the GPU when the device allows video work, else into memory),
// reports the pointer's position, visibility and shape, and on request makes
// a second frame with the cursor drawn in. Used by one capture thread.
#pragma once

#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "platform/graphics.h"
#include "src/host/capture/displays.h"
#include "src/host/capture/frame.h"

namespace corvane::host::capture {

struct D3dDevice {
  std::shared_ptr<platform::gfx::Device> device;
  platform::gfx::DeviceContext* context = nullptr;
  bool video_support = false;
};

// D3D11CreateDevice on `adapter` with `flags` (feature levels 11.1 to 10.0).
Result<D3dDevice> d3d11_create_device(platform::gfx::Adapter& adapter, std::uint32_t flags);
// A device with video support when the adapter offers it, else without.
Result<D3dDevice> create_d3d11_device(platform::gfx::Adapter& adapter);
// The shared record of a device that keeps frames on the GPU.
Result<std::shared_ptr<GpuDevice>> build_gpu_device(std::shared_ptr<platform::gfx::Device> device,
                                                    platform::gfx::DeviceContext* context);

// Opens duplication on the output `entry` (display `index`, for the logs).
// `clock` stamps frames.
Result<std::unique_ptr<CaptureSource>> open_dxgi_source(const DesktopOutput& entry, std::uint8_t index,
                                                        Clock& clock = Clock::system());

}  // namespace corvane::host::capture
