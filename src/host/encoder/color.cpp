#include "src/host/encoder/color.h"

#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CORVANE_X86 1
#endif

namespace corvane::host::encoder {
namespace {

// Coefficients with 15 fractional bits. Luma: Kr, Kg, Kb scaled by 219/255;
// chroma: the BT.709 colour differences scaled by 224/255. Each chroma row
// sums to exactly 0 so that every grey gets 128.
constexpr int q15(double v) { return static_cast<int>(v * 32768.0 + (v < 0 ? -0.5 : 0.5)); }
constexpr double kKr = 0.2126;
constexpr double kKb = 0.0722;
constexpr double kKg = 1.0 - kKr - kKb;
constexpr double kYScale = 219.0 / 255.0;
constexpr double kCScale = 224.0 / 255.0;

constexpr int kYR = q15(kKr * kYScale);
constexpr int kYB = q15(kKb * kYScale);
constexpr int kYG = q15(kYScale) - kYR - kYB;
constexpr int kUR = q15(-kKr / (2 * (1 - kKb)) * kCScale);
constexpr int kUB = q15(0.5 * kCScale);
constexpr int kUG = -kUR - kUB;
constexpr int kVR = q15(0.5 * kCScale);
constexpr int kVB = q15(-kKb / (2 * (1 - kKr)) * kCScale);
constexpr int kVG = -kVR - kVB;

// Rounding and offsets: luma from one pixel (>> 15), chroma from a sum of
// four pixels (>> 17).
constexpr int kYBias = (16 << 15) + (1 << 14);
constexpr int kCBias = (128 << 17) + (1 << 16);

inline std::uint8_t luma(const std::uint8_t* p) {
  return static_cast<std::uint8_t>((kYB * p[0] + kYG * p[1] + kYR * p[2] + kYBias) >> 15);
}

// Chroma of the 2 × 2 block whose top-left pixel is at `x` of rows r0 and r1;
// a block cut by the right edge repeats its last column.
inline void chroma(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t x, std::uint32_t width,
                   std::uint8_t* u, std::uint8_t* v) {
  const std::uint32_t x1 = x + 1 < width ? x + 1 : x;
  const std::uint8_t* a = r0 + 4 * x;
  const std::uint8_t* b = r0 + 4 * x1;
  const std::uint8_t* c = r1 + 4 * x;
  const std::uint8_t* d = r1 + 4 * x1;
  const int sb = a[0] + b[0] + c[0] + d[0];
  const int sg = a[1] + b[1] + c[1] + d[1];
  const int sr = a[2] + b[2] + c[2] + d[2];
  *u = static_cast<std::uint8_t>((kUB * sb + kUG * sg + kUR * sr + kCBias) >> 17);
  *v = static_cast<std::uint8_t>((kVB * sb + kVG * sg + kVR * sr + kCBias) >> 17);
}

// Columns [from, width) of one row pair. `y1` is null when r1 repeats r0 (the
// last row of an odd height). `from` is even. Chroma sample i goes to
// u[i * step] and v[i * step]: step 1 for planes, 2 for NV12's pairs.
void row_pair_portable(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                       std::uint8_t* u, std::uint8_t* v, std::uint32_t step, std::uint32_t from,
                       std::uint32_t width) {
  for (std::uint32_t x = from; x < width; ++x) {
    y0[x] = luma(r0 + 4 * x);
    if (y1 != nullptr) y1[x] = luma(r1 + 4 * x);
  }
  for (std::uint32_t x = from; x < width; x += 2) chroma(r0, r1, x, width, u + x / 2 * step, v + x / 2 * step);
}

#ifdef CORVANE_X86
#define CORVANE_AVX2 __attribute__((target("avx2")))

// The vector path keeps every pixel in its 32-bit lane and splits it with a
// mask and a shift into 16-bit pairs (B, R) and (G, A), so that one madd per
// pair gives each pixel's sum in place: no widening unpacks and no
// horizontal adds, which compete for the one shuffle port. The sums are the
// portable path's, bit for bit.

constexpr std::int32_t pair(int low, int high) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(high) << 16 | (static_cast<std::uint32_t>(low) & 0xFFFF));
}

struct Split {
  __m256i br, ga;  // per pixel: B and R, G and A as 16-bit lanes
};

CORVANE_AVX2 inline Split split(__m256i px, __m256i low_bytes) {
  return {_mm256_and_si256(px, low_bytes), _mm256_srli_epi16(px, 8)};
}

// Luma of 8 pixels, one per 32-bit lane, in order.
CORVANE_AVX2 inline __m256i luma8(Split p, __m256i cbr, __m256i cga, __m256i bias) {
  const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(p.br, cbr), _mm256_madd_epi16(p.ga, cga));
  return _mm256_srai_epi32(_mm256_add_epi32(sum, bias), 15);
}

// Chroma of the 4 blocks of 8 columns of a row pair: U, V, U, V ... one per
// 32-bit lane, in order. Sums of four pixels fit 16 bits (at most 1020).
CORVANE_AVX2 inline __m256i chroma4(Split a, Split b, __m256i cbr, __m256i cga, __m256i bias) {
  const __m256i br = _mm256_add_epi16(a.br, b.br);
  const __m256i ga = _mm256_add_epi16(a.ga, b.ga);
  // Both 32-bit lanes of a block get the block's sums, so the coefficients
  // can hold U's in the low lane and V's in the high one.
  const __m256i br2 = _mm256_add_epi16(br, _mm256_shuffle_epi32(br, 0xB1));
  const __m256i ga2 = _mm256_add_epi16(ga, _mm256_shuffle_epi32(ga, 0xB1));
  const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(br2, cbr), _mm256_madd_epi16(ga2, cga));
  return _mm256_srai_epi32(_mm256_add_epi32(sum, bias), 17);
}

// Packs four vectors of 8 values (each 0..255) into 32 bytes in order.
CORVANE_AVX2 inline __m256i pack32(__m256i a, __m256i b, __m256i c, __m256i d, __m256i order) {
  const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
  return _mm256_permutevar8x32_epi32(bytes, order);
}

// Columns [0, returned) of one row pair, 32 at a time. NV12 writes U V pairs
// at `u`; planes get U at `u` and V at `v`.
template <bool kNv12>
CORVANE_AVX2 std::uint32_t row_pair_avx2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0,
                                         std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v, std::uint32_t width) {
  const __m256i low_bytes = _mm256_set1_epi32(0x00FF00FF);
  const __m256i ybr = _mm256_set1_epi32(pair(kYB, kYR));
  const __m256i yga = _mm256_set1_epi32(pair(kYG, 0));
  const __m256i cbr = _mm256_setr_epi32(pair(kUB, kUR), pair(kVB, kVR), pair(kUB, kUR), pair(kVB, kVR),
                                        pair(kUB, kUR), pair(kVB, kVR), pair(kUB, kUR), pair(kVB, kVR));
  const __m256i cga = _mm256_setr_epi32(pair(kUG, 0), pair(kVG, 0), pair(kUG, 0), pair(kVG, 0), pair(kUG, 0),
                                        pair(kVG, 0), pair(kUG, 0), pair(kVG, 0));
  const __m256i ybias = _mm256_set1_epi32(kYBias);
  const __m256i cbias = _mm256_set1_epi32(kCBias);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // U V pairs to U0..7 V0..7 in each 128-bit half.
  const __m256i planar = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10,
                                          12, 14, 1, 3, 5, 7, 9, 11, 13, 15);

  std::uint32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i ya[4], yb[4], c[4];
    for (int i = 0; i < 4; ++i) {
      const Split a = split(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + 4 * x + 32 * i)), low_bytes);
      const Split b = split(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + 4 * x + 32 * i)), low_bytes);
      ya[i] = luma8(a, ybr, yga, ybias);
      if (y1 != nullptr) yb[i] = luma8(b, ybr, yga, ybias);
      c[i] = chroma4(a, b, cbr, cga, cbias);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), pack32(ya[0], ya[1], ya[2], ya[3], order));
    if (y1 != nullptr) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), pack32(yb[0], yb[1], yb[2], yb[3], order));
    }
    const __m256i uv = pack32(c[0], c[1], c[2], c[3], order);  // U0 V0 U1 V1 ... U15 V15
    if constexpr (kNv12) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + x), uv);
    } else {
      const __m256i halves = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(uv, planar), 0xD8);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(halves));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(halves, 1));
    }
  }
  return x;
}

bool avx2_available() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}
#endif

// Where one picture's planes go: Y rows `width` bytes apart, and either
// separate U and V planes of rows `chroma_width` bytes apart, or (NV12, `v`
// null) one plane of interleaved U V pairs, rows `width` bytes apart.
struct Destination {
  std::uint8_t* y;
  std::uint8_t* u;
  std::uint8_t* v;  // null for NV12: `u` is the interleaved plane
};

void convert(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h, const Destination& out, bool vector) {
  const std::uint32_t cw = (w + 1) / 2;
  const std::size_t stride = std::size_t{w} * 4;
  const bool nv12 = out.v == nullptr;
  for (std::uint32_t row = 0; row < h; row += 2) {
    const std::uint8_t* r0 = bgra + stride * row;
    const bool pair = row + 1 < h;
    const std::uint8_t* r1 = pair ? r0 + stride : r0;
    std::uint8_t* y0 = out.y + std::size_t{w} * row;
    std::uint8_t* y1 = pair ? y0 + w : nullptr;
    std::uint8_t* u = nv12 ? out.u + std::size_t{w} * (row / 2) : out.u + std::size_t{cw} * (row / 2);
    std::uint8_t* v = nv12 ? u + 1 : out.v + std::size_t{cw} * (row / 2);
    std::uint32_t done = 0;
#ifdef CORVANE_X86
    if (vector) done = nv12 ? row_pair_avx2<true>(r0, r1, y0, y1, u, v, w) : row_pair_avx2<false>(r0, r1, y0, y1, u, v, w);
#else
    (void)vector;
#endif
    row_pair_portable(r0, r1, y0, y1, u, v, nv12 ? 2 : 1, done, w);
  }
}

void convert(const std::uint8_t* bgra, I420Picture& out, bool vector) {
  convert(bgra, out.width, out.height, Destination{out.y.data(), out.u.data(), out.v.data()}, vector);
}

// The common refusals of both conversions.
Result<void> check_source(std::span<const std::uint8_t> bgra, std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0) return fail("the picture has no pixels");
  const std::size_t needed = std::size_t{w} * h * 4;
  if (bgra.size() < needed) return fail("the frame holds {} bytes, {}x{} pixels need {}", bgra.size(), w, h, needed);
  return {};
}

}  // namespace

I420Picture I420Picture::allocate(std::uint32_t width, std::uint32_t height) {
  I420Picture p;
  p.width = width;
  p.height = height;
  const std::size_t chroma = std::size_t{p.chroma_width()} * p.chroma_height();
  p.y.assign(std::size_t{width} * height, 0);
  p.u.assign(chroma, 128);
  p.v.assign(chroma, 128);
  return p;
}

Result<void> bgra_to_i420(std::span<const std::uint8_t> bgra, I420Picture& out) {
  if (auto ok = check_source(bgra, out.width, out.height); !ok) return ok;
  const std::size_t chroma = std::size_t{out.chroma_width()} * out.chroma_height();
  if (out.y.size() < std::size_t{out.width} * out.height || out.u.size() < chroma || out.v.size() < chroma) {
    return fail("the picture's planes are too small for {}x{}", out.width, out.height);
  }
  convert(bgra.data(), out, detail::has_vector_path());
  return {};
}

Result<void> bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                          std::span<std::uint8_t> out) {
  if (auto ok = check_source(bgra, width, height); !ok) return ok;
  if (width % 2 != 0 || height % 2 != 0) return fail("NV12 needs an even size, not {}x{}", width, height);
  const std::size_t n = std::size_t{width} * height;
  if (out.size() < n + n / 2) return fail("the NV12 buffer holds {} bytes, {}x{} pixels need {}", out.size(), width, height, n + n / 2);
  convert(bgra.data(), width, height, Destination{out.data(), out.data() + n, nullptr}, detail::has_vector_path());
  return {};
}

namespace detail {

void bgra_to_i420_portable(const std::uint8_t* bgra, I420Picture& out) { convert(bgra, out, false); }

bool has_vector_path() {
#ifdef CORVANE_X86
  return avx2_available();
#else
  return false;
#endif
}

}  // namespace detail
}  // namespace corvane::host::encoder
