// OpenH264's own decoder, independent of our encoders, and the colour
// matrices that turn its pictures back into BGRA: the tests check our
// streams with it, and the demo shows a frame the console received.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <wels/codec_api.h>

#include "base/error.h"

namespace corvane::host::encoder {

struct Matrix {
  double kr, kb;
};
inline constexpr Matrix kBt709{0.2126, 0.0722};
inline constexpr Matrix kBt601{0.299, 0.114};

struct Planes {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> y, u, v;  // rows packed; chroma ceil(w/2) × ceil(h/2)
};

// Back to BGRA with a given matrix, limited range.
inline std::vector<std::uint8_t> to_bgra(const Planes& in, Matrix m) {
  const std::uint32_t w = in.width, h = in.height, cw = (w + 1) / 2;
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  const double kg = 1 - m.kr - m.kb;
  auto clamp8 = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t c = std::size_t{y / 2} * cw + x / 2;
      const double yf = (in.y[std::size_t{y} * w + x] - 16) * 255.0 / 219;
      const double pb = (in.u[c] - 128) * 255.0 / 224, pr = (in.v[c] - 128) * 255.0 / 224;
      const double r = yf + 2 * (1 - m.kr) * pr;
      const double b = yf + 2 * (1 - m.kb) * pb;
      const double g = (yf - m.kr * r - m.kb * b) / kg;
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      p[0] = clamp8(b), p[1] = clamp8(g), p[2] = clamp8(r), p[3] = 255;
    }
  }
  return px;
}

// OpenH264's decoder, fed one access unit at a time.
class Decoder {
 public:
  Decoder() {
    if (WelsCreateDecoder(&decoder_) != 0 || decoder_ == nullptr) return;
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    param.eEcActiveIdc = ERROR_CON_DISABLE;
    int level = WELS_LOG_QUIET;
    decoder_->SetOption(DECODER_OPTION_TRACE_LEVEL, &level);
    if (decoder_->Initialize(&param) != 0) {
      WelsDestroyDecoder(decoder_);
      decoder_ = nullptr;
    }
  }
  ~Decoder() {
    if (decoder_ != nullptr) {
      decoder_->Uninitialize();
      WelsDestroyDecoder(decoder_);
    }
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The picture of one encoded frame.
  Result<Planes> decode(const std::vector<std::uint8_t>& frame) {
    if (decoder_ == nullptr) return fail("can't create OpenH264's decoder");
    unsigned char* dst[3] = {};
    SBufferInfo info{};
    const auto state = decoder_->DecodeFrameNoDelay(frame.data(), static_cast<int>(frame.size()), dst, &info);
    if (state != dsErrorFree) return fail("the decoder reports state {}", static_cast<int>(state));
    if (info.iBufferStatus != 1) return fail("the decoder gave no picture");
    const auto& sys = info.UsrData.sSystemBuffer;
    Planes out;
    out.width = static_cast<std::uint32_t>(sys.iWidth);
    out.height = static_cast<std::uint32_t>(sys.iHeight);
    const std::uint32_t cw = (out.width + 1) / 2, ch = (out.height + 1) / 2;
    for (std::uint32_t y = 0; y < out.height; ++y) out.y.insert(out.y.end(), dst[0] + y * sys.iStride[0], dst[0] + y * sys.iStride[0] + out.width);
    for (std::uint32_t y = 0; y < ch; ++y) {
      out.u.insert(out.u.end(), dst[1] + y * sys.iStride[1], dst[1] + y * sys.iStride[1] + cw);
      out.v.insert(out.v.end(), dst[2] + y * sys.iStride[1], dst[2] + y * sys.iStride[1] + cw);
    }
    return out;
  }

 private:
  ISVCDecoder* decoder_ = nullptr;
};

}  // namespace corvane::host::encoder
