// HDR desktops to SDR pictures. With HDR on, the duplication delivers
// R16G16B16A16_FLOAT images in linear scRGB (1.0 = 80 nits); the encoders
// take 8-bit BGRA. A BGRA image is copied as it is; an FP16 image is drawn
// through a pixel shader that scales by the display's SDR white level, rolls
// the highlights off towards white and encodes sRGB. Runs on the capture
// thread; the recorded command list executes on the shared immediate context.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "platform/graphics.h"

namespace corvane::host::capture {

struct HdrConverter {
  std::array<char16_t, 32> device_name{};  // of the output, to find its white level
  // Made on the first FP16 image, all four or none.
  std::unique_ptr<platform::gfx::DeviceContext> deferred;
  std::shared_ptr<platform::gfx::VertexShader> vertex_shader;
  std::shared_ptr<platform::gfx::PixelShader> pixel_shader;
  std::shared_ptr<platform::gfx::ConstantBuffer> constants;
  float inverse_sdr_white = 1.0f;

  std::shared_ptr<platform::gfx::Texture2D> fp16_scratch;
  std::uint32_t fp16_width = 0, fp16_height = 0;
  std::shared_ptr<platform::gfx::Texture2D> bgra_scratch;
  std::uint32_t bgra_width = 0, bgra_height = 0;
};

// Copies or converts `source` into `destination`. `through_scratch` is set
// when the destination can't be a render target (a staging texture).
Result<void> convert_hdr_to_sdr(HdrConverter& converter, platform::gfx::Device& device,
                                platform::gfx::DeviceContext& immediate,
                                const std::shared_ptr<platform::gfx::Texture2D>& source,
                                const platform::gfx::TextureDesc& source_desc,
                                const std::shared_ptr<platform::gfx::Texture2D>& destination, bool through_scratch);

// One entry point ("vertex" / vs_4_0 or "pixel" / ps_4_0) of the shader.
Result<platform::gfx::ShaderCode> compile_hdr_shader(platform::gfx::Device& device, std::string_view entry,
                                                     std::string_view target);

// The pixel shader's maths: the output (r, g, b, 1) for one scRGB texel.
std::array<float, 4> hdr_to_sdr_pixel(std::array<float, 4> texel, float inverse_sdr_white);

// The display's SDR white level as a multiple of 80 nits (1 when unknown).
float sdr_white_factor(const std::array<char16_t, 32>& device_name);

}  // namespace corvane::host::capture
