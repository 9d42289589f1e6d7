// Test helpers for the encoders: a deterministic BGRA picture, OpenH264's
// own decoder as an independent peer (h264_decoder.h), PSNR, and ffprobe's view of a stream. For tests only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/error.h"
#include "src/host/encoder/h264_decoder.h"

namespace corvane::host::encoder::testing {

using encoder::Decoder;
using encoder::kBt601;
using encoder::kBt709;
using encoder::Matrix;
using encoder::Planes;
using encoder::to_bgra;

// A screen-like picture: eight saturated colour bars above, channel ramps
// and a grey ramp below, and a small checkered block whose position follows
// `frame`. Bars and block sit on even pixels so that 2 × 2 chroma doesn't
// blur their edges.
inline std::vector<std::uint8_t> pattern(std::uint32_t w, std::uint32_t h, std::uint32_t frame = 0) {
  static constexpr std::uint8_t bars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                              {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};  // B G R
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  const std::uint32_t bar_w = std::max(2u, (w / 8) & ~1u);
  const std::uint32_t half = (h / 2) & ~1u;
  const std::uint32_t stripe = std::max(2u, ((h - half) / 4) & ~1u);
  const std::uint32_t block = std::max(2u, (std::min(w, h) / 8) & ~1u);
  const std::uint32_t bx = (frame * 6) % std::max(1u, w - block) & ~1u;
  const std::uint32_t by = (half + frame * 2) % std::max(1u, h - block) & ~1u;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      const double t = w > 1 ? double(x) / (w - 1) : 0.0;
      if (y < half) {
        const auto& c = bars[std::min(7u, x / bar_w)];
        p[0] = c[0], p[1] = c[1], p[2] = c[2];
      } else {
        const std::uint8_t ramp = static_cast<std::uint8_t>(std::lround(t * 255));
        switch ((y - half) / stripe) {
          case 0: p[0] = 0, p[1] = 0, p[2] = ramp; break;
          case 1: p[0] = 0, p[1] = ramp, p[2] = 0; break;
          case 2: p[0] = ramp, p[1] = 0, p[2] = 0; break;
          default: p[0] = ramp, p[1] = ramp, p[2] = ramp; break;
        }
      }
      if (x >= bx && x < bx + block && y >= by && y < by + block) {
        const bool on = ((x - bx) / 2 + (y - by) / 2) % 2 == 0;
        p[0] = on ? 230 : 20, p[1] = on ? 200 : 40, p[2] = on ? 40 : 220;
      }
      p[3] = 255;
    }
  }
  return px;
}

// Limited-range conversion with a given matrix, in floating point, chroma
// from the average of each 2 × 2 block.
inline Planes to_yuv(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h, Matrix m) {
  Planes out{w, h, std::vector<std::uint8_t>(std::size_t{w} * h), {}, {}};
  const std::uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  out.u.resize(std::size_t{cw} * ch);
  out.v.resize(std::size_t{cw} * ch);
  const double kg = 1 - m.kr - m.kb;
  auto clamp8 = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = &bgra[(std::size_t{y} * w + x) * 4];
      out.y[std::size_t{y} * w + x] = clamp8(16 + (m.kr * p[2] + kg * p[1] + m.kb * p[0]) * 219 / 255);
    }
  }
  for (std::uint32_t cy = 0; cy < ch; ++cy) {
    for (std::uint32_t cx = 0; cx < cw; ++cx) {
      double b = 0, g = 0, r = 0;
      int n = 0;
      for (std::uint32_t y = 2 * cy; y < std::min(2 * cy + 2, h); ++y) {
        for (std::uint32_t x = 2 * cx; x < std::min(2 * cx + 2, w); ++x) {
          const std::uint8_t* p = &bgra[(std::size_t{y} * w + x) * 4];
          b += p[0], g += p[1], r += p[2], ++n;
        }
      }
      b /= n, g /= n, r /= n;
      const double yf = m.kr * r + kg * g + m.kb * b;
      out.u[std::size_t{cy} * cw + cx] = clamp8(128 + (b - yf) / (2 * (1 - m.kb)) * 224 / 255);
      out.v[std::size_t{cy} * cw + cx] = clamp8(128 + (r - yf) / (2 * (1 - m.kr)) * 224 / 255);
    }
  }
  return out;
}

// The least PSNR (dB) an encoded and decoded picture keeps of its source.
inline constexpr double kPsnrFloor = 36.0;

// PSNR in dB over the B, G and R bytes of two pictures of the same size.
inline double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
    ++n;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * n / sum);
}

// NAL unit types of an Annex-B stream, in order.
inline std::vector<int> nal_types(const std::vector<std::uint8_t>& data) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      types.push_back(data[i + 3] & 0x1f);
      i += 2;
    }
  }
  return types;
}

// A file in the temporary folder, removed with this object.
class TempFile {
 public:
  explicit TempFile(std::string suffix) {
    path_ = std::filesystem::temp_directory_path() /
            ("corvane-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()) + suffix);
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// What ffprobe reads of the first video stream of an H.264 elementary
// stream: "key=value" lines of the entries asked for.
inline Result<std::string> ffprobe_stream(const std::vector<std::uint8_t>& stream, const std::string& entries) {
  TempFile file(".h264");
  {
    std::ofstream out(file.path(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    if (!out) return fail("can't write {}", file.path().string());
  }
  const std::string command = "ffprobe -v error -f h264 -select_streams v:0 -show_entries stream=" + entries +
                              " -of default=noprint_wrappers=1 '" + file.path().string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return fail("can't run ffprobe");
  std::string text;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status != 0) return fail("ffprobe failed ({}): {}", status, text);
  return text;
}

}  // namespace corvane::host::encoder::testing
