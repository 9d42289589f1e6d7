#include "src/host/encoder/color.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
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
// The vector paths keep every pixel in its 32-bit lane and split it into
// 16-bit pairs, so that one madd per pair gives each pixel's sum in place: no
// widening unpacks and no horizontal adds, which compete for the shuffle
// ports. SSE2 and AVX-512 take (B, R) with a mask and (G, A) with a shift; the
// AVX2 code makes its pairs with byte multiply-adds (color_avx2.h). The sums
// are the portable path's, bit for bit.

constexpr std::int32_t pair(int low, int high) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(high) << 16 | (static_cast<std::uint32_t>(low) & 0xFFFF));
}

// SSE2, which every x86-64 processor has: 16 columns of a row pair at a time.
// Columns [0, returned) are done.
template <bool kNv12>
std::uint32_t row_pair_sse2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                            std::uint8_t* u, std::uint8_t* v, std::uint32_t width) {
  const __m128i low_bytes = _mm_set1_epi32(0x00FF00FF);
  const __m128i ybr = _mm_set1_epi32(pair(kYB, kYR));
  const __m128i yga = _mm_set1_epi32(pair(kYG, 0));
  const __m128i cbr = _mm_setr_epi32(pair(kUB, kUR), pair(kVB, kVR), pair(kUB, kUR), pair(kVB, kVR));
  const __m128i cga = _mm_setr_epi32(pair(kUG, 0), pair(kVG, 0), pair(kUG, 0), pair(kVG, 0));
  const __m128i ybias = _mm_set1_epi32(kYBias);
  const __m128i cbias = _mm_set1_epi32(kCBias);
  auto luma4 = [&](__m128i br, __m128i ga) {
    const __m128i sum = _mm_add_epi32(_mm_madd_epi16(br, ybr), _mm_madd_epi16(ga, yga));
    return _mm_srai_epi32(_mm_add_epi32(sum, ybias), 15);
  };
  std::uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    __m128i ya[4], yb[4], c[4];
    for (int i = 0; i < 4; ++i) {
      const __m128i pa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 4 * x + 16 * i));
      const __m128i pb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 4 * x + 16 * i));
      const __m128i abr = _mm_and_si128(pa, low_bytes), aga = _mm_srli_epi16(pa, 8);
      const __m128i bbr = _mm_and_si128(pb, low_bytes), bga = _mm_srli_epi16(pb, 8);
      ya[i] = luma4(abr, aga);
      if (y1 != nullptr) yb[i] = luma4(bbr, bga);
      // Both lanes of a 2 × 2 block get its sums: U from the low lane, V from the high one.
      __m128i br = _mm_add_epi16(abr, bbr);
      __m128i ga = _mm_add_epi16(aga, bga);
      br = _mm_add_epi16(br, _mm_shuffle_epi32(br, 0xB1));
      ga = _mm_add_epi16(ga, _mm_shuffle_epi32(ga, 0xB1));
      const __m128i sum = _mm_add_epi32(_mm_madd_epi16(br, cbr), _mm_madd_epi16(ga, cga));
      c[i] = _mm_srai_epi32(_mm_add_epi32(sum, cbias), 17);
    }
    auto pack16 = [](const __m128i* q) {
      return _mm_packus_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
    };
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), pack16(ya));
    if (y1 != nullptr) _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), pack16(yb));
    const __m128i uv = pack16(c);  // U0 V0 U1 V1 ... U7 V7
    if constexpr (kNv12) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x), uv);
    } else {
      const __m128i planes = _mm_packus_epi16(_mm_and_si128(uv, _mm_set1_epi16(0xFF)), _mm_srli_epi16(uv, 8));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), planes);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_unpackhi_epi64(planes, planes));
    }
  }
  return x;
}

// AVX2 twice: with madd and add, and with the fused multiply-add of AVX-VNNI
// where the processor has it (the same sums in fewer instructions).
#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
inline __m256i dot_add(__m256i acc, __m256i a, __m256i b) { return _mm256_add_epi32(acc, _mm256_madd_epi16(a, b)); }
#include "src/host/encoder/color_avx2.h"
}  // namespace avx2
#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// AVX-512 with its fused multiply-add (VNNI): the AVX2 code at twice the
// width, 64 columns of a row pair at a time.
#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vnni"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vnni")
#endif
#pragma GCC diagnostic push
// GCC 12's AVX-512 intrinsics pass an undefined operand to their masked
// builtins, which -Wmaybe-uninitialized reports in every caller.
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
namespace avx512_vnni {
template <bool kNv12>
std::uint32_t row_pair(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                       std::uint8_t* u, std::uint8_t* v, std::uint32_t width) {
  const __m512i low_bytes = _mm512_set1_epi32(0x00FF00FF);
  const __m512i ybr = _mm512_set1_epi32(pair(kYB, kYR));
  const __m512i yga = _mm512_set1_epi32(pair(kYG, 0));
  // U's coefficients in the low 32-bit lane of each pair, V's in the high one.
  const __m512i cbr = _mm512_set4_epi32(pair(kVB, kVR), pair(kUB, kUR), pair(kVB, kVR), pair(kUB, kUR));
  const __m512i cga = _mm512_set4_epi32(pair(kVG, 0), pair(kUG, 0), pair(kVG, 0), pair(kUG, 0));
  const __m512i ybias = _mm512_set1_epi32(kYBias);
  const __m512i cbias = _mm512_set1_epi32(kCBias);
  // After the packs each 32-bit unit holds 4 values of one input vector.
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m512i planar = _mm512_set4_epi32(0x0F0D0B09, 0x07050301, 0x0E0C0A08, 0x06040200);
  const __m512i halves = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  auto luma16 = [&](__m512i br, __m512i ga) {
    return _mm512_srai_epi32(_mm512_dpwssd_epi32(_mm512_dpwssd_epi32(ybias, br, ybr), ga, yga), 15);
  };
  auto pack64 = [&](const __m512i* q) {
    const __m512i bytes = _mm512_packus_epi16(_mm512_packs_epi32(q[0], q[1]), _mm512_packs_epi32(q[2], q[3]));
    return _mm512_permutexvar_epi32(order, bytes);
  };
  std::uint32_t x = 0;
  for (; x + 64 <= width; x += 64) {
    __m512i ya[4], yb[4], c[4];
    for (int i = 0; i < 4; ++i) {
      const __m512i pa = _mm512_loadu_si512(r0 + 4 * x + 64 * i);
      const __m512i pb = _mm512_loadu_si512(r1 + 4 * x + 64 * i);
      const __m512i abr = _mm512_and_si512(pa, low_bytes), aga = _mm512_srli_epi16(pa, 8);
      const __m512i bbr = _mm512_and_si512(pb, low_bytes), bga = _mm512_srli_epi16(pb, 8);
      ya[i] = luma16(abr, aga);
      if (y1 != nullptr) yb[i] = luma16(bbr, bga);
      __m512i br = _mm512_add_epi16(abr, bbr);
      __m512i ga = _mm512_add_epi16(aga, bga);
      br = _mm512_add_epi16(br, _mm512_shuffle_epi32(br, _MM_PERM_CDAB));
      ga = _mm512_add_epi16(ga, _mm512_shuffle_epi32(ga, _MM_PERM_CDAB));
      c[i] = _mm512_srai_epi32(_mm512_dpwssd_epi32(_mm512_dpwssd_epi32(cbias, br, cbr), ga, cga), 17);
    }
    _mm512_storeu_si512(y0 + x, pack64(ya));
    if (y1 != nullptr) _mm512_storeu_si512(y1 + x, pack64(yb));
    const __m512i uv = pack64(c);  // U0 V0 U1 V1 ... U31 V31
    if constexpr (kNv12) {
      _mm512_storeu_si512(u + x, uv);
    } else {
      const __m512i split = _mm512_permutexvar_epi64(halves, _mm512_shuffle_epi8(uv, planar));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + x / 2), _mm512_castsi512_si256(split));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + x / 2), _mm512_extracti64x4_epi64(split, 1));
    }
  }
  return x;
}
}  // namespace avx512_vnni
#pragma GCC diagnostic pop
#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx2,avxvnni"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,avxvnni")
#endif
namespace avx2_vnni {
inline __m256i dot_add(__m256i acc, __m256i a, __m256i b) { return _mm256_dpwssd_avx_epi32(acc, a, b); }
#include "src/host/encoder/color_avx2.h"
}  // namespace avx2_vnni
#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

// Where one picture's planes go: Y rows `width` bytes apart, and either
// separate U and V planes of rows `chroma_width` bytes apart, or (NV12, `v`
// null) one plane of interleaved U V pairs, rows `width` bytes apart.
struct Destination {
  std::uint8_t* y;
  std::uint8_t* u;
  std::uint8_t* v;  // null for NV12: `u` is the interleaved plane
};

// Columns [0, returned) of one row pair by `path`'s vector code; the rest is
// left to the portable code. n0 and n1 are the rows converted next (the AVX2
// code fetches them ahead), or the pair's own when none follows.
template <bool kNv12>
std::uint32_t row_pair_vector(detail::Path path, const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0,
                              std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v, std::uint32_t width,
                              [[maybe_unused]] const std::uint8_t* n0, [[maybe_unused]] const std::uint8_t* n1) {
  switch (path) {
#ifdef CORVANE_X86
    case detail::Path::sse2: return row_pair_sse2<kNv12>(r0, r1, y0, y1, u, v, width);
    case detail::Path::avx2: return avx2::row_pair<kNv12>(r0, r1, y0, y1, u, v, width, n0, n1);
    case detail::Path::avx2_vnni: return avx2_vnni::row_pair<kNv12>(r0, r1, y0, y1, u, v, width, n0, n1);
    case detail::Path::avx512_vnni: return avx512_vnni::row_pair<kNv12>(r0, r1, y0, y1, u, v, width);
#endif
    default: return 0;
  }
}

// Rows [first, end) of the picture, `first` even.
void convert(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h, const Destination& out, detail::Path path,
             std::uint32_t first = 0, std::uint32_t end = UINT32_MAX) {
  const std::uint32_t cw = (w + 1) / 2;
  const std::size_t stride = std::size_t{w} * 4;
  const bool nv12 = out.v == nullptr;
  const std::uint32_t last = std::min(h, end);
  for (std::uint32_t row = first; row < last; row += 2) {
    const std::uint8_t* r0 = bgra + stride * row;
    const bool pair = row + 1 < h;
    const std::uint8_t* r1 = pair ? r0 + stride : r0;
    // The pair after this one within these rows, or this one again.
    const std::uint8_t* n0 = row + 2 < last ? r0 + 2 * stride : r0;
    const std::uint8_t* n1 = row + 3 < last ? n0 + stride : n0;
    std::uint8_t* y0 = out.y + std::size_t{w} * row;
    std::uint8_t* y1 = pair ? y0 + w : nullptr;
    std::uint8_t* u = nv12 ? out.u + std::size_t{w} * (row / 2) : out.u + std::size_t{cw} * (row / 2);
    std::uint8_t* v = nv12 ? u + 1 : out.v + std::size_t{cw} * (row / 2);
    const std::uint32_t done = nv12 ? row_pair_vector<true>(path, r0, r1, y0, y1, u, v, w, n0, n1)
                                    : row_pair_vector<false>(path, r0, r1, y0, y1, u, v, w, n0, n1);
    row_pair_portable(r0, r1, y0, y1, u, v, nv12 ? 2 : 1, done, w);
  }
}

void convert(const std::uint8_t* bgra, I420Picture& out, detail::Path path) {
  convert(bgra, out.width, out.height, Destination{out.y.data(), out.u.data(), out.v.data()}, path);
}

// The common refusals of both conversions.
Result<void> check_source(std::span<const std::uint8_t> bgra, std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0) return fail("the picture has no pixels");
  const std::size_t needed = std::size_t{w} * h * 4;
  if (bgra.size() < needed) return fail("the frame holds {} bytes, {}x{} pixels need {}", bgra.size(), w, h, needed);
  return {};
}

#ifdef CORVANE_X86
// AVX-VNNI from CPUID itself (leaf 7, sub-leaf 1, EAX bit 4): clang 16's
// __builtin_cpu_supports doesn't know the name. The operating system's
// support of the AVX registers is the AVX2 check's, made before this one.
bool has_avx_vnni() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (eax & (1u << 4)) != 0;
}
#endif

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

Result<void> check_i420(std::span<const std::uint8_t> bgra, const I420Picture& out) {
  if (auto ok = check_source(bgra, out.width, out.height); !ok) return ok;
  const std::size_t chroma = std::size_t{out.chroma_width()} * out.chroma_height();
  if (out.y.size() < std::size_t{out.width} * out.height || out.u.size() < chroma || out.v.size() < chroma) {
    return fail("the picture's planes are too small for {}x{}", out.width, out.height);
  }
  return {};
}

Result<void> bgra_to_i420(std::span<const std::uint8_t> bgra, I420Picture& out) {
  if (auto ok = check_i420(bgra, out); !ok) return ok;
  convert(bgra.data(), out, detail::usable_paths().back());
  return {};
}

Result<void> bgra_to_i420_in_bands(std::span<const std::uint8_t> bgra, I420Picture& out, unsigned bands) {
  return BandConverter(bands).convert(bgra, out);
}

namespace {

// Rows of one run of the shared work: small enough that the calling thread,
// which starts at once, takes over the runs of a worker that wakes late.
constexpr std::uint32_t kRunRows = 64;

}  // namespace

// One picture's work as the workers see it. The job, `finished` and the
// flags are guarded by `mutex`; runs are claimed through `claim`, the
// picture's number in its high half and the next run in its low half, so a
// worker that wakes after the picture is done claims nothing of the next.
struct BandConverter::Shared {
  struct Job {
    const std::uint8_t* bgra = nullptr;
    Destination to{};
    std::uint32_t width = 0, height = 0, runs = 0;
    detail::Path path = detail::Path::portable;
  };
  std::mutex mutex;
  std::condition_variable wake;  // workers: a new picture, or the end
  std::condition_variable done;  // the caller: the last run is done
  std::uint64_t picture = 0;
  std::uint32_t finished = 0;
  bool stop = false;
  Job job;
  std::atomic<std::uint64_t> claim{0};

  // Converts runs of picture `number` until none is left; returns how many.
  std::uint32_t convert_runs(std::uint64_t number, const Job& j) {
    std::uint32_t converted = 0;
    std::uint64_t c = claim.load();
    for (;;) {
      if (c >> 32 != (number & 0xFFFFFFFFu) || (c & 0xFFFFFFFFu) >= j.runs) return converted;
      if (!claim.compare_exchange_weak(c, c + 1)) continue;
      const auto first = static_cast<std::uint32_t>(c & 0xFFFFFFFFu) * kRunRows;
      ::corvane::host::encoder::convert(j.bgra, j.width, j.height, j.to, j.path, first,
                                        std::min(first + kRunRows, j.height));
      ++converted;
      c = claim.load();
    }
  }
};

BandConverter::BandConverter(unsigned bands) : bands_(std::max(bands, 1u)), shared_(std::make_unique<Shared>()) {
  workers_.reserve(bands_ - 1);
  for (unsigned k = 0; k + 1 < bands_; ++k) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // fewer threads share the runs
    }
  }
}

BandConverter::~BandConverter() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->wake.notify_all();
  for (auto& t : workers_) t.join();
}

void BandConverter::work() {
  std::uint64_t seen = 0;
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.wake.wait(lock, [&] { return s.stop || s.picture != seen; });
    if (s.stop) return;
    seen = s.picture;
    const Shared::Job job = s.job;
    lock.unlock();
    const std::uint32_t converted = s.convert_runs(seen, job);
    lock.lock();
    if (converted > 0 && (s.finished += converted) == job.runs) s.done.notify_one();
  }
}

Result<void> BandConverter::convert(std::span<const std::uint8_t> bgra, I420Picture& out) {
  if (auto ok = check_i420(bgra, out); !ok) return ok;
  const std::uint32_t h = out.height;
  const detail::Path path = detail::usable_paths().back();
  const Destination to{out.y.data(), out.u.data(), out.v.data()};
  // Fewer helpers for small pictures: one per kMinConversionBandRows rows.
  const bool shared = !workers_.empty() && h / kMinConversionBandRows >= 2;
  if (!shared) {
    ::corvane::host::encoder::convert(bgra.data(), out.width, h, to, path);
    return {};
  }
  // Runs of whole row pairs, so that each run owns its chroma rows.
  const Shared::Job job{bgra.data(), to, out.width, h, (h + kRunRows - 1) / kRunRows, path};
  Shared& s = *shared_;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(s.mutex);
    number = ++s.picture;
    s.job = job;
    s.finished = 0;
    s.claim.store((number & 0xFFFFFFFFu) << 32);
  }
  s.wake.notify_all();
  const std::uint32_t converted = s.convert_runs(number, job);
  std::unique_lock lock(s.mutex);
  s.finished += converted;
  s.done.wait(lock, [&] { return s.finished == job.runs; });
  return {};
}

Result<void> bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                          std::span<std::uint8_t> out) {
  if (auto ok = check_source(bgra, width, height); !ok) return ok;
  if (width % 2 != 0 || height % 2 != 0) return fail("NV12 needs an even size, not {}x{}", width, height);
  const std::size_t n = std::size_t{width} * height;
  if (out.size() < n + n / 2) return fail("the NV12 buffer holds {} bytes, {}x{} pixels need {}", out.size(), width, height, n + n / 2);
  convert(bgra.data(), width, height, Destination{out.data(), out.data() + n, nullptr}, detail::usable_paths().back());
  return {};
}

namespace detail {

const std::vector<Path>& usable_paths() {
  static const std::vector<Path> paths = [] {
    std::vector<Path> p{Path::portable};
#ifdef CORVANE_X86
    p.push_back(Path::sse2);
    if (__builtin_cpu_supports("avx2")) {
      p.push_back(Path::avx2);
      if (has_avx_vnni()) p.push_back(Path::avx2_vnni);
      if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni")) {
        p.push_back(Path::avx512_vnni);
      }
    }
#endif
    return p;
  }();
  return paths;
}

const char* path_name(Path path) {
  switch (path) {
    case Path::portable: return "portable";
    case Path::sse2: return "SSE2";
    case Path::avx2: return "AVX2";
    case Path::avx2_vnni: return "AVX2 with AVX-VNNI";
    case Path::avx512_vnni: return "AVX-512 with VNNI";
  }
  return "?";
}

void bgra_to_i420_by(Path path, const std::uint8_t* bgra, I420Picture& out) { convert(bgra, out, path); }

void bgra_to_nv12_by(Path path, const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                     std::uint8_t* out) {
  const std::size_t n = std::size_t{width} * height;
  convert(bgra, width, height, Destination{out, out + n, nullptr}, path);
}

}  // namespace detail
}  // namespace corvane::host::encoder
