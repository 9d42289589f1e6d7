/*
 * Turns a captured desktop image into 8-bit BGRA, by a plain copy or by a draw through the HDR
 * pixel shader. convert_hdr_to_sdr picks the path by format, and on the first FP16 image has build
 * fill the HdrConverter with context, shaders and white level. Each draw is recorded on the
 * deferred context and reaches the immediate context as one finished command list. The converter
 * also caches up to two scratch textures, for inputs a shader can't read and destinations that
 * can't be drawn to. hdr_to_sdr_pixel repeats the shader's arithmetic on the CPU, so a change to
 * either has to be made in both.
 */
#include "src/host/capture/hdr.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/log.h"

namespace corvane::host::capture {

namespace gfx = platform::gfx;

namespace {

constexpr std::string_view kHdrLogTarget = "corvane_lib::host::capture::dxgi::hdr";

// The shader Direct3D compiles; the platform layer runs its pixel stage as
// hdr_to_sdr_pixel, the same maths on the CPU.
constexpr std::string_view kShaderSource = R"hlsl(
cbuffer Display : register(b0) { float inverseSdrWhite; float3 pad; };
Texture2D<float4> desktop : register(t0);
float4 vertex(uint id : SV_VertexID) : SV_Position {
  float u = (id * 2) & 2;
  float v = id & 2;
  return float4(2 * u - 1, 1 - 2 * v, 0, 1);
}
float3 srgb(float3 c) { return c < 0.0031308 ? 12.92 * c : 1.055 * pow(c, 1 / 2.4) - 0.055; }
float4 pixel(float4 pos : SV_Position) : SV_Target {
  float3 c = max(0, desktop.Load(int3(pos.xy, 0)).rgb * inverseSdrWhite);
  float peak = max(c.r, max(c.g, c.b));
  if (peak > 0.75) c *= (1 - 0.0625 / (peak - 0.5)) / peak;
  return float4(srgb(c), 1);
}
)hlsl";

// The CPU twin of srgb in the shader. The linear part serves dark values, 0.001 giving 0.01292,
// and meets the power curve at about 0.04045; 0.5 encodes to about 0.7354.
float srgb_encode(float c) { return c < 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f; }

// Tells two failures apart: a call that reports an error, which gains the context, and one that
// succeeds but yields a null object. A result that passes can be dereferenced and used without
// another check.
template <class T>
Result<std::shared_ptr<T>> required(Result<std::shared_ptr<T>> made, std::string_view context, std::string_view null_text) {
  if (!made) return std::unexpected(std::move(made.error()).context(std::string(context)));
  if (!*made) return fail("{}", null_text);
  return made;
}

Result<std::shared_ptr<gfx::Texture2D>> scratch(std::shared_ptr<gfx::Texture2D>& cache, std::uint32_t& cw,
                                               std::uint32_t& ch, gfx::Device& device, std::uint32_t w,
                                               std::uint32_t h, gfx::Format format, std::uint32_t bind) {
  // Format and bind flags are not compared, so a cache must be used with one combination of them.
  // The two callers each keep their own.
  if (cache && cw == w && ch == h) return cache;
  auto t = device.create_texture_2d(gfx::TextureDesc{.width = w, .height = h, .format = format, .bind = bind});
  if (!t) return std::unexpected(std::move(t.error()).context("HDR scratch texture"));
  if (!*t) return fail("null HDR scratch texture");
  // The cache and its size change together and after creation succeeded, so a failure leaves the
  // previous texture with its matching size.
  cache = *t;
  cw = w;
  ch = h;
  return cache;
}

// Creates everything in locals and moves it into the converter at the end. A failure halfway
// therefore leaves c.deferred null, and since that pointer is the sign of a finished build, the
// next image tries again from the start.
Result<void> build(HdrConverter& c, gfx::Device& device) {
  // Read once per build, so a later change of the display's white level doesn't reach this
  // converter. The factor is never zero, which keeps the division below finite: 2.5 means 200 nits
  // and an inverse of 0.4.
  const float f = sdr_white_factor(c.device_name);
  log::get(kHdrLogTarget)->info("converting FP16 desktop to SDR on the GPU sdr_white_nits={}", 80.0f * f);
  const float inverse = 1.0f / f;

  auto deferred = device.create_deferred_context();
  if (!deferred) return std::unexpected(std::move(deferred.error()).context("HDR deferred context"));
  if (!*deferred) return fail("null deferred context");
  auto vs_code = compile_hdr_shader(device, "vertex", "vs_4_0");
  if (!vs_code) return std::unexpected(std::move(vs_code.error()));
  auto vs = required(device.create_vertex_shader(*vs_code), "HDR vertex shader", "null vertex shader");
  if (!vs) return std::unexpected(std::move(vs.error()));
  auto ps_code = compile_hdr_shader(device, "pixel", "ps_4_0");
  if (!ps_code) return std::unexpected(std::move(ps_code.error()));
  auto ps = required(device.create_pixel_shader(*ps_code), "HDR pixel shader", "null pixel shader");
  if (!ps) return std::unexpected(std::move(ps.error()));
  // Four floats to match the shader's Display buffer: the inverse white level, then three of
  // padding to fill the 16-byte register.
  const std::array<float, 4> initial{inverse, 0, 0, 0};
  auto cb = required(device.create_constant_buffer(initial), "HDR SDR white level", "null constant buffer");
  if (!cb) return std::unexpected(std::move(cb.error()));

  c.deferred = std::move(*deferred);
  c.vertex_shader = std::move(*vs);
  c.pixel_shader = std::move(*ps);
  c.constants = std::move(*cb);
  c.inverse_sdr_white = inverse;
  return {};
}

}  // namespace

std::array<float, 4> hdr_to_sdr_pixel(std::array<float, 4> texel, float inverse_sdr_white) {
  std::array<float, 3> c{};
  // scRGB allows negative channels for colours outside the sRGB gamut; they are cut to zero before
  // the peak is taken.
  for (int i = 0; i < 3; ++i) c[i] = std::max(0.0f, texel[i] * inverse_sdr_white);
  const float peak = std::max({c[0], c[1], c[2]});
  if (peak > 0.75f) {
    // At a peak of 0.75 this gives 0.75, so the curve joins the untouched range without a step. A
    // peak of 1 becomes 1 - 0.0625 / 0.5 = 0.875, and larger peaks approach 1.
    const float m = 1.0f - 0.0625f / (peak - 0.5f);
    // One factor for all three channels keeps their ratios: (1, 0.5, 0) becomes (0.875, 0.4375,
    // 0).
    for (auto& v : c) v *= m / peak;
  }
  return {srgb_encode(c[0]), srgb_encode(c[1]), srgb_encode(c[2]), 1.0f};
}

float sdr_white_factor(const std::array<char16_t, 32>& device_name) {
  std::u16string_view want(device_name.data(), device_name.size());
  // The name ends at the first NUL, or fills all 32 units if there is none. Both sides are cut
  // this way so that padding doesn't spoil the comparison.
  if (auto nul = want.find(u'\0'); nul != std::u16string_view::npos) want = want.substr(0, nul);
  auto paths = gfx::graphics().query_display_config();
  if (!paths) return 1.0f;
  for (const auto& p : *paths) {
    if (!p.source_name) continue;
    std::u16string_view name = *p.source_name;
    if (auto nul = name.find(u'\0'); nul != std::u16string_view::npos) name = name.substr(0, nul);
    if (name != want) continue;
    // The level is in thousandths of 80 nits, so 2500 gives 2.5. A matching path whose level is
    // missing or zero doesn't end the search, as a later path may name the same display.
    if (p.sdr_white_level && *p.sdr_white_level != 0) return static_cast<float>(*p.sdr_white_level) / 1000.0f;
  }
  return 1.0f;
}

Result<gfx::ShaderCode> compile_hdr_shader(gfx::Device& device, std::string_view entry, std::string_view target) {
  // An injected kOk stands for a compile that succeeds without producing bytecode, which gets an
  // error of its own.
  if (auto hr = device.faults()->take("D3DCompile")) {
    if (*hr == gfx::kOk) return fail("empty shader bytecode");
    return std::unexpected(gfx::call_error("compile HDR desktop shader", *hr));
  }
  gfx::ShaderCode code{std::string(entry), std::string(target),
                       std::vector<std::uint8_t>(kShaderSource.begin(), kShaderSource.end()), {}};
  if (entry == "pixel") {
    // The first constant is the inverse white level that build stores; without constants the texel
    // is not scaled.
    code.pixel = [](std::array<float, 4> texel, std::span<const float> constants) {
      return hdr_to_sdr_pixel(texel, constants.empty() ? 1.0f : constants[0]);
    };
  }
  return code;
}

Result<void> convert_hdr_to_sdr(HdrConverter& c, gfx::Device& device, gfx::DeviceContext& immediate,
                                const std::shared_ptr<gfx::Texture2D>& source, const gfx::TextureDesc& desc,
                                const std::shared_ptr<gfx::Texture2D>& destination, bool through_scratch) {
  if (desc.format == gfx::Format::B8G8R8A8Unorm) {
    immediate.copy_resource(destination, source);
    return {};
  }
  if (desc.format != gfx::Format::R16G16B16A16Float) {
    return fail("unsupported desktop pixel format: {}", gfx::format_text(desc.format));
  }
  // Checked after the formats, so BGRA and unsupported images never cause a build.
  if (!c.deferred) {
    if (auto r = build(c, device); !r) return r;
  }
  const std::uint32_t w = desc.width, h = desc.height;
  std::shared_ptr<gfx::Texture2D> input = source;
  // A texture created without the shader resource flag can't have a shader view, so its contents
  // go through a copy that has it.
  const bool copy_in = (desc.bind & gfx::kBindShaderResource) == 0;
  if (copy_in) {
    auto s = scratch(c.fp16_scratch, c.fp16_width, c.fp16_height, device, w, h, gfx::Format::R16G16B16A16Float,
                     gfx::kBindShaderResource);
    if (!s) return std::unexpected(std::move(s.error()));
    input = *s;
  }
  std::shared_ptr<gfx::Texture2D> output = destination;
  if (through_scratch) {
    auto s = scratch(c.bgra_scratch, c.bgra_width, c.bgra_height, device, w, h, gfx::Format::B8G8R8A8Unorm,
                     gfx::kBindRenderTarget);
    if (!s) return std::unexpected(std::move(s.error()));
    output = *s;
  }
  // Both views are made before anything is recorded. A failure here thus leaves no stray commands
  // on the deferred context to end up in the next image's list.
  auto srv = device.create_shader_resource_view(input);
  if (!srv) return std::unexpected(std::move(srv.error()).context("HDR desktop input view"));
  if (!*srv) return fail("HDR desktop input view");
  auto rtv = device.create_render_target_view(output);
  if (!rtv) return std::unexpected(std::move(rtv.error()).context("SDR desktop output view"));
  if (!*rtv) return fail("SDR desktop output view");

  auto& d = *c.deferred;
  // Recorded in the same list ahead of the draw, so the shader samples this image and not the
  // scratch's previous one.
  if (copy_in) d.copy_resource(input, source);
  d.ia_set_triangle_list();
  d.set_viewport(static_cast<float>(w), static_cast<float>(h));
  d.vs_set_shader(c.vertex_shader);
  d.ps_set_shader(c.pixel_shader);
  d.ps_set_constant_buffer(c.constants);
  d.ps_set_shader_resource(*srv);
  d.om_set_render_target(*rtv);
  // No vertex buffer is needed: ids 0, 1 and 2 become the corners (-1, 1), (3, 1) and (-1, -3),
  // one triangle that covers the whole viewport.
  d.draw(3, 0);
  if (through_scratch) {
    // Unbinds the scratch as output before it serves as the source of the copy.
    d.om_set_render_target(nullptr);
    d.copy_resource(destination, output);
  }
  auto list = d.finish_command_list();
  if (!list) return std::unexpected(std::move(list.error()).context("record HDR desktop conversion"));
  if (!*list) return fail("null HDR command list");
  // The first use of the immediate context on this path, so every earlier error return leaves the
  // destination untouched.
  immediate.execute_command_list(**list);
  return {};
}

}  // namespace corvane::host::capture
