#include "platform/video_processor.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace corvane::platform::gfx {
namespace {

// What the fault plan decided for `call`: a failure, or (an injected kOk) a
// "successful" call that hands back no object; none when the call goes ahead.
template <class T>
std::optional<Result<std::shared_ptr<T>>> injected(Device& device, std::string_view call) {
  auto hr = device.faults()->take(call);
  if (!hr) return std::nullopt;
  if (*hr == kOk) return Result<std::shared_ptr<T>>(std::shared_ptr<T>());
  return Result<std::shared_ptr<T>>(std::unexpected(call_error(call, *hr)));
}

struct Rgb {
  double r = 0, g = 0, b = 0;
};

// The picture the processor reads: the source rectangle turned by the
// stream's rotation, sampled bilinearly at continuous positions.
class RotatedSource {
 public:
  RotatedSource(const Texture2D& texture, Rect rect, VideoRotation rotation)
      : tex_(texture), rect_(rect), rotation_(rotation) {
    const auto sw = static_cast<double>(rect.right - rect.left), sh = static_cast<double>(rect.bottom - rect.top);
    const bool quarter = rotation == VideoRotation::Rotate90 || rotation == VideoRotation::Rotate270;
    width_ = quarter ? sh : sw;
    height_ = quarter ? sw : sh;
    sw_ = sw, sh_ = sh;
  }
  double width() const { return width_; }
  double height() const { return height_; }

  // The colour at (u, v) of the rotated picture, pixel centres at whole numbers.
  Rgb at(double u, double v) const {
    double sx = u, sy = v;
    switch (rotation_) {
      case VideoRotation::Rotate90: sx = v, sy = sh_ - 1 - u; break;
      case VideoRotation::Rotate180: sx = sw_ - 1 - u, sy = sh_ - 1 - v; break;
      case VideoRotation::Rotate270: sx = sw_ - 1 - v, sy = u; break;
      case VideoRotation::Identity: break;
    }
    sx = std::clamp(sx, 0.0, sw_ - 1);
    sy = std::clamp(sy, 0.0, sh_ - 1);
    const auto x0 = static_cast<std::int32_t>(std::floor(sx)), y0 = static_cast<std::int32_t>(std::floor(sy));
    const std::int32_t x1 = std::min<std::int32_t>(x0 + 1, static_cast<std::int32_t>(sw_) - 1);
    const std::int32_t y1 = std::min<std::int32_t>(y0 + 1, static_cast<std::int32_t>(sh_) - 1);
    const double fx = sx - x0, fy = sy - y0;
    const Rgb a = texel(x0, y0), b = texel(x1, y0), c = texel(x0, y1), d = texel(x1, y1);
    auto mix = [&](double p, double q, double r, double s) {
      return (p * (1 - fx) + q * fx) * (1 - fy) + (r * (1 - fx) + s * fx) * fy;
    };
    return {mix(a.r, b.r, c.r, d.r), mix(a.g, b.g, c.g, d.g), mix(a.b, b.b, c.b, d.b)};
  }

 private:
  Rgb texel(std::int32_t x, std::int32_t y) const {
    const std::size_t at = (std::size_t(y + rect_.top) * tex_.desc().width + std::size_t(x + rect_.left)) * 4;
    const auto bytes = tex_.bytes();
    return {double(bytes[at + 2]), double(bytes[at + 1]), double(bytes[at])};
  }

  const Texture2D& tex_;
  Rect rect_;
  VideoRotation rotation_;
  double width_ = 0, height_ = 0, sw_ = 0, sh_ = 0;
};

struct YcbcrRule {
  double kr, kb;
  bool limited;
};

// The conversion the output colour space asks for: BT.709 studio range when
// set so, else what a driver does by default (BT.601, full range).
YcbcrRule rule_for(const VideoProcessor& p) {
  if (p.output_space) {
    return p.output_space == ColorSpace::YcbcrStudioG22LeftP709 ? YcbcrRule{0.2126, 0.0722, true}
                                                               : YcbcrRule{0.299, 0.114, false};
  }
  if (p.output_legacy) {
    const bool bt709 = p.output_legacy->ycbcr_matrix_bt709;
    return {bt709 ? 0.2126 : 0.299, bt709 ? 0.0722 : 0.114, p.output_legacy->nominal_range == kNominalRange16To235};
  }
  return {0.299, 0.114, false};
}

std::uint8_t to_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

bool rect_inside(const Rect& r, std::uint32_t w, std::uint32_t h) {
  return r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom && std::uint32_t(r.right) <= w &&
         std::uint32_t(r.bottom) <= h;
}

}  // namespace

Result<std::uint32_t> VideoProcessorEnumerator::check_format(Format format) {
  const std::string call = format == Format::Nv12 ? "CheckVideoProcessorFormat(NV12)"
                                                  : "CheckVideoProcessorFormat(BGRA)";
  if (auto hr = faults_->take(call)) {
    if (*hr == kOk) return 0u;
    return std::unexpected(call_error("CheckVideoProcessorFormat", *hr));
  }
  if (format == Format::B8G8R8A8Unorm) return kFormatSupportInput | kFormatSupportOutput;
  if (format == Format::Nv12) return kFormatSupportInput | kFormatSupportOutput;
  return 0u;
}

Result<VideoProcessorCaps> VideoProcessorEnumerator::caps() {
  if (auto hr = faults_->take("GetVideoProcessorCaps")) {
    if (*hr == kOk) return VideoProcessorCaps{};
    return std::unexpected(call_error("GetVideoProcessorCaps", *hr));
  }
  return VideoProcessorCaps{.feature_caps = kFeatureCapsRotation};
}

Result<std::shared_ptr<VideoProcessorEnumerator>> VideoDevice::create_enumerator(const VideoContentDesc& desc) {
  if (auto r = injected<VideoProcessorEnumerator>(*device_, "CreateVideoProcessorEnumerator")) return *r;
  if (desc.input_width == 0 || desc.input_height == 0 || desc.output_width == 0 || desc.output_height == 0) {
    return std::unexpected(call_error("CreateVideoProcessorEnumerator", kEInvalidArg));
  }
  return std::make_shared<VideoProcessorEnumerator>(desc, device_->faults());
}

Result<std::shared_ptr<VideoProcessor>> VideoDevice::create_processor(const VideoProcessorEnumerator& enumerator,
                                                                     std::uint32_t rate_conversion_index) {
  if (auto r = injected<VideoProcessor>(*device_, "CreateVideoProcessor")) return *r;
  if (rate_conversion_index != 0) return std::unexpected(call_error("CreateVideoProcessor", kEInvalidArg));
  auto p = std::make_shared<VideoProcessor>();
  p->content = enumerator.content();
  return p;
}

Result<std::shared_ptr<VideoInputView>> VideoDevice::create_input_view(std::shared_ptr<Texture2D> texture) {
  if (auto r = injected<VideoInputView>(*device_, "CreateVideoProcessorInputView")) return *r;
  if (!texture || texture->device_id() != device_->id() || texture->desc().format != Format::B8G8R8A8Unorm) {
    return std::unexpected(call_error("CreateVideoProcessorInputView", kEInvalidArg));
  }
  return std::make_shared<VideoInputView>(VideoInputView{std::move(texture)});
}

Result<std::shared_ptr<VideoOutputView>> VideoDevice::create_output_view(std::shared_ptr<Texture2D> texture) {
  if (auto r = injected<VideoOutputView>(*device_, "CreateVideoProcessorOutputView")) return *r;
  if (!texture || texture->device_id() != device_->id() || texture->desc().format != Format::Nv12 ||
      (texture->desc().bind & kBindRenderTarget) == 0) {
    return std::unexpected(call_error("CreateVideoProcessorOutputView", kEInvalidArg));
  }
  return std::make_shared<VideoOutputView>(VideoOutputView{std::move(texture)});
}

bool VideoContext::has_context1() {
  auto hr = device_->faults()->take("QueryInterface(ID3D11VideoContext1)");
  return !hr;
}

Result<void> VideoContext::blt(VideoProcessor& p, const VideoOutputView& output, const VideoInputView& input) {
  if (auto hr = device_->faults()->take("VideoProcessorBlt")) {
    return std::unexpected(call_error("VideoProcessorBlt", *hr == kOk ? kEFail : *hr));
  }
  const Texture2D& src = *input.texture;
  Texture2D& dst = *output.texture;
  const std::uint32_t sw = src.desc().width, sh = src.desc().height;
  const std::uint32_t ow = dst.desc().width, oh = dst.desc().height;
  const Rect whole_src{0, 0, std::int32_t(sw), std::int32_t(sh)};
  const Rect whole_dst{0, 0, std::int32_t(ow), std::int32_t(oh)};
  const Rect srect = p.source_rect.value_or(whole_src);
  const Rect drect = p.dest_rect.value_or(whole_dst);
  const Rect trect = p.target_rect.value_or(whole_dst);
  if (!rect_inside(srect, sw, sh) || !rect_inside(drect, ow, oh) || !rect_inside(trect, ow, oh) || ow % 2 != 0 ||
      oh % 2 != 0) {
    return std::unexpected(call_error("VideoProcessorBlt", kEInvalidArg));
  }

  std::lock_guard lock(device_->lock());
  const RotatedSource picture(src, srect, p.rotation);
  const YcbcrRule rule = rule_for(p);
  const double kg = 1 - rule.kr - rule.kb;
  const double ys = rule.limited ? 219.0 / 255 : 1.0, yo = rule.limited ? 16 : 0;
  const double cs = rule.limited ? 224.0 / 255 : 1.0;
  const double dw = drect.right - drect.left, dh = drect.bottom - drect.top;
  auto inside = [&](std::int32_t x, std::int32_t y) {
    return x >= trect.left && x < trect.right && y >= trect.top && y < trect.bottom && x >= drect.left &&
           x < drect.right && y >= drect.top && y < drect.bottom;
  };
  auto colour = [&](std::int32_t x, std::int32_t y) {
    const double u = (x - drect.left + 0.5) * picture.width() / dw - 0.5;
    const double v = (y - drect.top + 0.5) * picture.height() / dh - 0.5;
    return picture.at(u, v);
  };
  auto bytes = dst.mutable_bytes();
  std::uint8_t* luma = bytes.data();
  std::uint8_t* chroma = bytes.data() + std::size_t{ow} * oh;
  for (std::uint32_t y = 0; y < oh; y += 2) {
    for (std::uint32_t x = 0; x < ow; x += 2) {
      Rgb sum;
      int n = 0;
      for (std::uint32_t dy = 0; dy < 2; ++dy) {
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          const auto px = std::int32_t(x + dx), py = std::int32_t(y + dy);
          if (!inside(px, py)) continue;
          const Rgb c = colour(px, py);
          luma[std::size_t(py) * ow + std::size_t(px)] = to_byte(yo + (rule.kr * c.r + kg * c.g + rule.kb * c.b) * ys);
          sum.r += c.r, sum.g += c.g, sum.b += c.b, ++n;
        }
      }
      if (n == 0) continue;
      const double r = sum.r / n, g = sum.g / n, b = sum.b / n;
      const double yf = rule.kr * r + kg * g + rule.kb * b;
      std::uint8_t* cb = chroma + std::size_t{y / 2} * ow + x;
      cb[0] = to_byte(128 + (b - yf) / (2 * (1 - rule.kb)) * cs);
      cb[1] = to_byte(128 + (r - yf) / (2 * (1 - rule.kr)) * cs);
    }
  }
  return {};
}

Result<std::unique_ptr<VideoDevice>> query_video_device(std::shared_ptr<Device> device) {
  if (auto ok = device->query_video_device(); !ok) return std::unexpected(ok.error());
  return std::make_unique<VideoDevice>(std::move(device));
}

Result<std::unique_ptr<VideoContext>> query_video_context(std::shared_ptr<Device> device) {
  if (auto hr = device->faults()->take("QueryInterface(ID3D11VideoContext)")) {
    return std::unexpected(call_error("QueryInterface(ID3D11VideoContext)", *hr == kOk ? kENoInterface : *hr));
  }
  if (!device->video_support()) {
    return std::unexpected(call_error("QueryInterface(ID3D11VideoContext)", kENoInterface));
  }
  return std::make_unique<VideoContext>(std::move(device));
}

}  // namespace corvane::platform::gfx
