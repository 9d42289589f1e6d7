/*
 * Resizes 4-byte pixels with fixed-point filters, one destination row at a time. scale_in_bands
 * cuts the destination into bands and runs scale_frame on each, the first on the calling thread,
 * the others on threads of their own. For each row, scale_frame takes weights from filter_taps,
 * blends source rows into the scaler's row_, then blends neighbouring pixels of row_ into the
 * output. The AVX2 kernels return how far they got and the portable loops finish from there. Bands
 * share only read-only inputs, so each needs its own FrameScaler.
 */
#include "src/host/encoder/scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CORVANE_X86 1
// Allows AVX2 instructions in one function whatever the build's baseline is, so such a function
// may only be called after use_vector_path has returned true.
#define CORVANE_AVX2 __attribute__((target("avx2")))
#endif

namespace corvane::host::encoder {
namespace {

// Weights are stored as int16 and one can exceed 1.0: when doubling a width, column 0 is centred
// at -0.25 and its taps folded onto pixel 0 add up to 17536.
constexpr int kOne = 1 << 14;       // weight of 1.0
// White becomes 255 × 16384 >> 10 = 4080, which leaves int16 room for overshoot.
constexpr int kVerticalShift = 10;  // the vertical pass keeps 4 fractional bits
// Drops the weights' 14 bits and the 4 kept bits together: 4080 × 16384 >> 18 = 255.
constexpr int kHorizontalShift = 18;

// Per thread: a band thread started by scale_in_bands begins with false, whatever its caller has
// set.
thread_local bool t_portable_only = false;

bool use_vector_path() {
#ifdef CORVANE_X86
  static const bool available = __builtin_cpu_supports("avx2");
  return available && !t_portable_only;
#else
  return false;
#endif
}

// Source indices (unclamped) and weights of one output sample centred at
// `center` in source coordinates; the weights sum to exactly kOne.
void filter_taps(double center, double scale, std::vector<int>& index, std::vector<int>& weight) {
  const double support = 2.0 * scale;
  // Samples exactly at the support's edge weigh 0 and are left out. When halving, column 0 has
  // centre 0.5 and scale 2, so its taps run from floor(-3.5) + 1 = -3 to ceil(4.5) - 1 = 4.
  const int first = static_cast<int>(std::floor(center - support)) + 1;
  const int last = static_cast<int>(std::ceil(center + support)) - 1;
  index.clear();
  weight.clear();
  double sum = 0;
  std::vector<double> raw;
  for (int i = first; i <= last; ++i) {
    const double k = catmull_rom((i - center) / scale);
    index.push_back(i);
    raw.push_back(k);
    sum += k;
  }
  // Rounding each weight separately can leave the total a few units off kOne. The largest weight
  // absorbs the difference; otherwise flat areas could change level.
  int total = 0;
  std::size_t biggest = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    weight.push_back(static_cast<int>(std::lround(raw[i] / sum * kOne)));
    total += weight.back();
    if (raw[i] > raw[biggest]) biggest = i;
  }
  weight[biggest] += kOne - total;
}

void vertical_portable(const std::uint8_t* const* rows, const std::int16_t* w, std::size_t taps, std::size_t from,
                       std::size_t n, std::int16_t* out) {
  // n counts bytes, not pixels: all four channels of a row take the same weights.
  for (std::size_t i = from; i < n; ++i) {
    int acc = 0;
    for (std::size_t k = 0; k < taps; ++k) acc += w[k] * rows[k][i];
    // The value may be negative or above 4080 beside sharp edges. It is kept that way here, as
    // clamping belongs after the horizontal pass.
    out[i] = static_cast<std::int16_t>((acc + (1 << (kVerticalShift - 1))) >> kVerticalShift);
  }
}

void horizontal_portable(const std::int16_t* row, const std::uint32_t* start, const std::int16_t* weights,
                         std::uint32_t taps, std::uint32_t from, std::uint32_t dw, std::uint8_t* out) {
  for (std::uint32_t x = from; x < dw; ++x) {
    const std::int16_t* p = row + std::size_t{start[x]} * 4;
    const std::int16_t* w = weights + std::size_t{x} * taps;
    for (int c = 0; c < 4; ++c) {
      int acc = 0;
      for (std::uint32_t k = 0; k < taps; ++k) acc += w[k] * p[k * 4 + c];
      const int v = (acc + (1 << (kHorizontalShift - 1))) >> kHorizontalShift;
      out[std::size_t{x} * 4 + c] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
    }
  }
}

#ifdef CORVANE_X86
// 16 bytes at a time; returns how many were done.
CORVANE_AVX2 std::size_t vertical_avx2(const std::uint8_t* const* rows, const std::int16_t* w, std::size_t taps,
                                       std::size_t n, std::int16_t* out) {
  const __m256i round = _mm256_set1_epi32(1 << (kVerticalShift - 1));
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256i lo = _mm256_setzero_si256();
    __m256i hi = _mm256_setzero_si256();
    // madd multiplies and adds 16-bit values in pairs, so rows[k + 1] is read without a check and
    // taps must be even.
    for (std::size_t k = 0; k < taps; k += 2) {
      const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i)));
      const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1] + i)));
      // The first weight fills the low half of each 32-bit element. The uint16_t cast keeps a
      // negative one from spreading its sign bits over the second.
      const __m256i wv = _mm256_set1_epi32(static_cast<std::uint16_t>(w[k]) |
                                           static_cast<std::int32_t>(static_cast<std::uint32_t>(w[k + 1]) << 16));
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), wv));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), wv));
    }
    lo = _mm256_srai_epi32(_mm256_add_epi32(lo, round), kVerticalShift);
    hi = _mm256_srai_epi32(_mm256_add_epi32(hi, round), kVerticalShift);
    // unpacklo/hi split each lane in halves; packing them back restores the order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_packs_epi32(lo, hi));
  }
  return i;
}

// Two destination pixels at a time, one per lane; returns how many were done.
CORVANE_AVX2 std::uint32_t horizontal_avx2(const std::int16_t* row, const std::uint32_t* start,
                                           const std::int16_t* pairs, std::uint32_t taps, std::uint32_t dw,
                                           std::uint8_t* out) {
  // Two pixels of B G R A (16 bits each) to B0 B1 G0 G1 R0 R1 A0 A1.
  const __m256i interleave = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                              0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const __m256i round = _mm256_set1_epi32(1 << (kHorizontalShift - 1));
  std::uint32_t x = 0;
  for (; x + 2 <= dw; x += 2) {
    const std::int16_t* p0 = row + std::size_t{start[x]} * 4;
    const std::int16_t* p1 = row + std::size_t{start[x + 1]} * 4;
    const std::int16_t* wp = pairs + std::size_t{x / 2} * taps * 8;
    __m256i acc = _mm256_setzero_si256();
    for (std::uint32_t k = 0; k < taps; k += 2) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + k * 4));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + k * 4));
      // Each lane holds two neighbouring source pixels for one destination column. Putting equal
      // channels side by side makes madd give one sum per channel.
      const __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1), interleave);
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wp + k * 8))));
    }
    acc = _mm256_srai_epi32(_mm256_add_epi32(acc, round), kHorizontalShift);
    // The two saturating packs have the effect of the portable clamp to 0..255 and leave each
    // finished pixel in the low four bytes of its lane.
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(acc, acc), _mm256_setzero_si256());
    const int first = _mm_cvtsi128_si32(_mm256_castsi256_si128(bytes));
    const int second = _mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1));
    std::memcpy(out + std::size_t{x} * 4, &first, 4);
    std::memcpy(out + std::size_t{x} * 4 + 4, &second, 4);
  }
  return x;
}
#endif

}  // namespace

// The two pieces meet at 0 for distance 1, and the outer one returns to 0 at 2. At 0.5 the result
// is 0.1875 - 0.625 + 1 = 0.5625; between 1 and 2 it is negative, which is where overshoot comes
// from.
double catmull_rom(double x) {
  x = std::fabs(x);
  if (x < 1) return 1.5 * x * x * x - 2.5 * x * x + 1;
  if (x < 2) return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
  return 0;
}

ScaleInputs scale_inputs(const SourceImage& source, std::uint32_t dst_width, std::uint32_t dst_height) {
  // A destination height of 0 gives ratio 0, which scale_frame refuses. Only the span is copied,
  // so the pixels must outlive the result.
  return ScaleInputs{.source = source,
                     .dst_width = dst_width,
                     .ratio = dst_height == 0 ? 0.0 : double(source.height) / double(dst_height),
                     .window_width = double(source.width)};
}

Result<void> scale_frame(const ScaleInputs& in, FrameScaler& s, std::uint32_t first_row, std::span<std::uint8_t> band) {
  const std::uint32_t dw = in.dst_width;
  const std::size_t row_bytes = std::size_t{dw} * 4;
  // The zero test must come first, as a remainder by 0 is undefined.
  if (row_bytes == 0 || band.size() % row_bytes != 0) {
    return fail(Error(fmt::format("{} bytes are not whole rows of {} pixels", band.size(), dw))
                    .context("invalid target image"));
  }
  const std::uint32_t rows = static_cast<std::uint32_t>(band.size() / row_bytes);
  const SourceImage& src = in.source;
  const std::uint32_t sw = src.width;
  const std::uint32_t sh = src.height;
  auto scaling_failed = [](std::string why) { return fail(Error(std::move(why)).context("scaling failed")); };
  if (src.pixel_bytes != 4) return fail("scaling failed");
  if (src.pixels.size() < std::size_t{sw} * sh * 4) return scaling_failed("the source is shorter than its size");

  const double r = in.ratio;
  const double top = first_row * r;
  const double height = rows * r;
  if (sw == 0) return scaling_failed("the source has no width");
  // Written as !(r > 0) so that a NaN ratio is refused too.
  if (!(r > 0) || top >= sh) return scaling_failed(fmt::format("the window starts below the source's {} rows", sh));
  // The tolerance absorbs rounding in the products with the ratio, which can put the last band's
  // end a hair past the source. Row indices are clamped later, so this reads nothing beyond it.
  if (height < 0 || top + height > sh + 1e-9) {
    return scaling_failed(fmt::format("a window of {} rows from row {} is taller than the source", height, top));
  }
  if (in.window_width > sw) return scaling_failed("the window is wider than the source");
  if (rows == 0) return {};

  const std::size_t src_stride = std::size_t{sw} * 4;
  // Nothing to scale: the rows are copied.
  if (dw == sw && r == 1.0) {
    std::memcpy(band.data(), src.pixels.data() + src_stride * first_row, band.size());
    return {};
  }

  std::vector<int> index, weight;
  // Horizontal tables, kept while the widths stay.
  if (s.h_src_ != sw || s.h_dst_ != dw) {
    const double step = double(sw) / dw;
    const double scale = std::max(1.0, step);
    std::vector<std::vector<int>> idx(dw), wts(dw);
    // All columns share the largest tap count, made even for the vector path; columns needing
    // fewer keep zero weights in the spare slots.
    std::uint32_t taps = 2;
    for (std::uint32_t x = 0; x < dw; ++x) {
      filter_taps((x + 0.5) * step - 0.5, scale, idx[x], wts[x]);
      taps = std::max<std::uint32_t>(taps, static_cast<std::uint32_t>(idx[x].size()));
    }
    taps += taps % 2;
    s.h_taps_ = taps;
    s.h_start_.assign(dw, 0);
    s.h_weights_.assign(std::size_t{dw} * taps, 0);
    for (std::uint32_t x = 0; x < dw; ++x) {
      // Shifts the window left at the right edge so that the kernels can read taps pixels
      // unchecked. Halving 64 columns, column 31 covers 59 to 66 and with 8 taps starts at 64 - 8
      // = 56. A source narrower than taps starts at 0, and row_ is sized for that.
      const int lowest = std::max(0, idx[x].front());
      const std::uint32_t start =
          sw >= taps ? static_cast<std::uint32_t>(std::min<int>(lowest, static_cast<int>(sw - taps))) : 0;
      s.h_start_[x] = start;
      for (std::size_t k = 0; k < idx[x].size(); ++k) {
        // Indices outside the row fold onto the edge pixel, hence the +=: in that example 63 to 66
        // all add to slot 7.
        const int clamped = std::clamp(idx[x][k], 0, static_cast<int>(sw) - 1);
        s.h_weights_[std::size_t{x} * taps + (clamped - start)] += static_cast<std::int16_t>(wts[x][k]);
      }
    }
    s.h_pairs_.assign(std::size_t{(dw + 1) / 2} * taps * 8, 0);
    // An odd last column has no partner and keeps zeros here; horizontal_portable computes it from
    // h_weights_.
    for (std::uint32_t x = 0; x + 1 < dw; x += 2) {
      for (std::uint32_t k = 0; k < taps; k += 2) {
        // Sixteen values per two taps: the first eight repeat column x's weight pair for the four
        // channels, the last eight that of x + 1, matching the lanes in horizontal_avx2.
        std::int16_t* out = &s.h_pairs_[std::size_t{x / 2} * taps * 8 + k * 8];
        for (int c = 0; c < 4; ++c) {
          out[2 * c] = s.h_weights_[std::size_t{x} * taps + k];
          out[2 * c + 1] = s.h_weights_[std::size_t{x} * taps + k + 1];
          out[8 + 2 * c] = s.h_weights_[std::size_t{x + 1} * taps + k];
          out[8 + 2 * c + 1] = s.h_weights_[std::size_t{x + 1} * taps + k + 1];
        }
      }
    }
    s.row_.assign(std::size_t{std::max(sw, taps) + 1} * 4, 0);
    // Heights aren't part of the key, as these tables depend on the widths alone.
    s.h_src_ = sw;
    s.h_dst_ = dw;
  }

  const bool vector = use_vector_path();
  const double vscale = std::max(1.0, r);
  for (std::uint32_t j = 0; j < rows; ++j) {
    // The centre of destination row first_row + j, from its place in the whole frame.
    filter_taps((double(first_row) + j + 0.5) * r - 0.5, vscale, index, weight);
    // The padding tap weighs 0 and repeats the last row so that the paired read has a valid
    // pointer.
    if (index.size() % 2 != 0) {
      index.push_back(index.back());
      weight.push_back(0);
    }
    s.v_rows_.clear();
    s.v_weights_.clear();
    for (std::size_t k = 0; k < index.size(); ++k) {
      const int y = std::clamp(index[k], 0, static_cast<int>(sh) - 1);
      s.v_rows_.push_back(src.pixels.data() + src_stride * y);
      s.v_weights_.push_back(static_cast<std::int16_t>(weight[k]));
    }
    std::size_t done = 0;
#ifdef CORVANE_X86
    if (vector) done = vertical_avx2(s.v_rows_.data(), s.v_weights_.data(), s.v_rows_.size(), src_stride, s.row_.data());
#endif
    // Takes over at `done`: 37 columns are 148 bytes, so 4 remain after nine vector steps. Without
    // the vector path it does the whole row.
    vertical_portable(s.v_rows_.data(), s.v_weights_.data(), s.v_rows_.size(), done, src_stride, s.row_.data());

    std::uint8_t* out = band.data() + row_bytes * j;
    std::uint32_t hdone = 0;
#ifdef CORVANE_X86
    if (vector) hdone = horizontal_avx2(s.row_.data(), s.h_start_.data(), s.h_pairs_.data(), s.h_taps_, dw, out);
#endif
    horizontal_portable(s.row_.data(), s.h_start_.data(), s.h_weights_.data(), s.h_taps_, hdone, dw, out);
  }
  return {};
}

BandSplit split_bands(std::uint32_t dst_height, std::size_t scalers) {
  // 1081 rows and 4 scalers: 1081 / 128 = 8 is capped to 4 bands of 271 rows, and the last band
  // gets 268.
  const std::uint32_t by_rows = dst_height / 128;
  const std::uint32_t bands =
      std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::min<std::size_t>(scalers, by_rows)));
  return BandSplit{.bands = bands, .rows_per_band = (dst_height + bands - 1) / bands};
}

namespace {

// Body of a scaling worker: one band, its outcome left in `result`.
void scale_band_thread(const ScaleInputs& inputs, FrameScaler& scaler, std::uint32_t first_row,
                       std::span<std::uint8_t> band, Result<void>& result) noexcept {
  // The worker would run above normal priority; our threads keep the
  // process's own, as raising it needs privileges we don't ask for.
  try {
    // An exception leaving a thread's function would end the process, so it is turned into this
    // band's error.
    result = scale_frame(inputs, scaler, first_row, band);
  } catch (const std::exception& e) {
    result = fail("a scaling thread panicked: {}", e.what());
  }
}

}  // namespace

Result<void> scale_in_bands(const SourceImage& source, std::uint32_t dst_width, std::uint32_t dst_height,
                            std::span<FrameScaler> scalers, std::span<std::uint8_t> dst) {
  if (scalers.empty()) return fail("scaling failed: no scaler");
  const std::size_t row_bytes = std::size_t{dst_width} * 4;
  if (dst.size() != row_bytes * dst_height) {
    return fail(Error(fmt::format("{} bytes for {}x{} pixels", dst.size(), dst_width, dst_height))
                    .context("invalid target image"));
  }
  const ScaleInputs inputs = scale_inputs(source, dst_width, dst_height);
  const BandSplit split = split_bands(dst_height, scalers.size());
  // Must be declared before `workers` and keep its size: threads write through references to these
  // slots. If an exception unwinds this function, the threads are destroyed, and so joined, first.
  std::vector<Result<void>> results(split.bands);
  std::vector<std::jthread> workers;
  Result<void> started;
  for (std::uint32_t b = 1; b < split.bands; ++b) {
    const std::uint32_t first = b * split.rows_per_band;
    // Rounding up can use up the rows early: 16641 rows in 130 bands make 129 per band, and band
    // 129 would start at row 16641.
    if (first >= dst_height) break;
    const std::uint32_t rows = std::min(split.rows_per_band, dst_height - first);
    const auto band = dst.subspan(row_bytes * first, row_bytes * rows);
    try {
      workers.emplace_back([&inputs, &scaler = scalers[b], first, band, &result = results[b]] {
        scale_band_thread(inputs, scaler, first, band, result);
      });
    } catch (const std::system_error& e) {
      started = fail(Error(fmt::format("can't start a scaling thread: {}", e.what()))
                         .with_detail(ScalingThreadNotStarted{}));
      // Bands already running still use the buffers, so the error is kept until they are joined.
      break;
    }
  }
  const std::uint32_t first_rows = std::min(split.rows_per_band, dst_height);
  results[0] = scale_frame(inputs, scalers[0], 0, dst.first(row_bytes * first_rows));
  workers.clear();  // joins
  // Checked before the band results, because a band that never started still holds its default,
  // successful result.
  if (!started) return started;
  for (auto& r : results) {
    if (!r) return r;
  }
  return {};
}

namespace detail {
// The destructor sets false instead of an earlier value, so the end of an inner scope also ends
// the outer one's effect.
ScopedPortableScaling::ScopedPortableScaling() { t_portable_only = true; }
ScopedPortableScaling::~ScopedPortableScaling() { t_portable_only = false; }
}  // namespace detail

}  // namespace corvane::host::encoder
