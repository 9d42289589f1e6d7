// The AVX2 row-pair code of color.cpp, included there once per instruction
// set (inside a namespace and a target pragma of its own) after
// `dot_add(acc, a, b)`: acc plus the sums of the 16-bit products of a and b
// in each 32-bit lane. No include guard: it is meant to be included twice.
// Uses color.cpp's coefficients and pair().
//
// Each pixel's bytes are arranged as B G R G, so that one byte multiply-add
// gives the 16-bit pair (B + 10 G, 31 R - G) for luma and another (B - G,
// R - G) for chroma. The luma pair then gives the exact luma sum in one
// 16-bit multiply-add, since kYB (B + 10 G) + kYR / 31 (31 R - G) has
// exactly luma's coefficients:
static_assert(kYR % 31 == 0 && 10 * kYB - kYR / 31 == kYG);
// and the chroma rows' coefficients sum to 0, so U = kUB (B - G) + kUR (R - G)
// and the same for V.

// Luma's pair lands four times its sum in its 32-bit lane, so that the lane's
// high half is the sum with one fraction bit: an average with 32 rounds it
// and adds luma's 16 (floor((floor(s / 2^14) + 33) / 2) is (s + kYBias) >> 15).
constexpr int kYScaleB = 4 * kYB, kYScaleR = 4 * (kYR / 31);
static_assert(kYBias == (33 << 14));
static_assert(kYScaleB <= INT16_MAX && kYScaleR <= INT16_MAX);
static_assert(4LL * (kYB + kYG + kYR) * 255 < (1LL << 31));
// The byte pairs stay well within 16 bits (B + 10 G <= 2805, -255 <= 31 R - G
// <= 7905, |B - G| <= 255), so the byte multiply-add never saturates.
static_assert(kUB % 2 == 0 && kUR % 2 == 0 && kVB % 2 == 0 && kVR % 2 == 0);

// The byte weights, one pixel's four bytes in a 32-bit lane.
constexpr std::int32_t byte_weights(int b, int g, int r, int g2) {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(g2) & 0xFF) << 24 |
                                   (static_cast<std::uint32_t>(r) & 0xFF) << 16 |
                                   (static_cast<std::uint32_t>(g) & 0xFF) << 8 | (static_cast<std::uint32_t>(b) & 0xFF));
}

struct Pairs {
  __m256i luma, chroma;  // per pixel: (B + 10 G, 31 R - G) and (B - G, R - G) as 16-bit lanes
};

inline Pairs pairs(__m256i px, __m256i arrange, __m256i yweights, __m256i cweights) {
  const __m256i bgrg = _mm256_shuffle_epi8(px, arrange);
  return {_mm256_maddubs_epi16(bgrg, yweights), _mm256_maddubs_epi16(bgrg, cweights)};
}

// Chroma of the 4 blocks of 8 columns of a row pair: U, V, U, V ... one per
// 32-bit lane, in order, in bits 16..23 (zero above). The differences of a
// block, summed over its 4 pixels, fit 16 bits (at most ±1020).
inline __m256i chroma4(__m256i a, __m256i b, __m256i cuv, __m256i bias) {
  const __m256i d = _mm256_add_epi16(a, b);
  // Both 32-bit lanes of a block get the block's differences, so the
  // coefficients can hold U's in the low lane and V's in the high one.
  const __m256i d2 = _mm256_add_epi16(d, _mm256_shuffle_epi32(d, 0xB1));
  return dot_add(bias, d2, cuv);
}

// Two vectors of 8 values in the high halves of their 32-bit lanes as 16
// 16-bit values: a's in the even words, b's in the odd ones.
inline __m256i pack16(__m256i a, __m256i b) { return _mm256_blend_epi16(_mm256_srli_epi32(a, 16), b, 0xAA); }

// Columns [0, returned) of one row pair, 32 at a time: all of them but an odd
// last one when there are at least 32. With kOneRow, r1 repeats r0 and only
// y0 gets luma. NV12 writes U V pairs at `u`; planes get U at `u` and V at
// `v`. Each 16 columns are packed to bytes as soon as they are done, so that
// the loop's values stay in registers. The 128-bit lanes are crossed only by
// exchanging or extracting halves and unpacking, which is cheaper than a full
// permute.
//
// The rows n0 and n1 (the row pair converted next) are fetched into the
// level-2 cache at the columns the loop is at: left to the processor's own
// prefetcher, a frame that isn't in the caches waits on memory at each pair
// (fetching ahead takes about a fifth off such a 1080p frame).
template <bool kNv12, bool kOneRow>
std::uint32_t row_pair_rows(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                            std::uint8_t* u, std::uint8_t* v, std::uint32_t width, const std::uint8_t* n0,
                            const std::uint8_t* n1) {
  const __m256i arrange = _mm256_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13, 0, 1, 2, 1, 4, 5, 6, 5,
                                           8, 9, 10, 9, 12, 13, 14, 13);
  const __m256i yweights = _mm256_set1_epi32(byte_weights(1, 10, 31, -1));
  const __m256i cweights = _mm256_set1_epi32(byte_weights(1, -1, 1, -1));
  const __m256i yscale = _mm256_set1_epi32(pair(kYScaleB, kYScaleR));
  const __m256i yround = _mm256_set1_epi16(32);
  const __m256i cuv = _mm256_setr_epi32(pair(kUB / 2, kUR / 2), pair(kVB / 2, kVR / 2), pair(kUB / 2, kUR / 2),
                                        pair(kVB / 2, kVR / 2), pair(kUB / 2, kUR / 2), pair(kVB / 2, kVR / 2),
                                        pair(kUB / 2, kUR / 2), pair(kVB / 2, kVR / 2));
  const __m256i cbias = _mm256_set1_epi32(kCBias / 2);
  // Packed bytes hold a 128-bit lane's 4 values of each vector, interleaved:
  // these gather each vector's into one 32-bit unit, or (planes) U pairs and
  // V pairs, for the unpacks of the two halves that put them in order.
  const __m256i units = _mm256_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15, 0, 2, 4, 6, 1, 3, 5, 7,
                                         8, 10, 12, 14, 9, 11, 13, 15);
  const __m256i uv_pairs = _mm256_setr_epi8(0, 4, 1, 5, 8, 12, 9, 13, 2, 6, 3, 7, 10, 14, 11, 15, 0, 4, 1, 5, 8, 12, 9,
                                            13, 2, 6, 3, 7, 10, 14, 11, 15);

  // The 32 columns from x, x even.
  const auto step = [&](std::uint32_t x) __attribute__((always_inline)) {
    // All the loads first, so that their latency overlaps the first half's
    // work: per half, row 0's first 8 columns, row 1's, row 0's next 8, row 1's.
    for (const std::uint8_t* next : {n0, n1}) {
      _mm_prefetch(reinterpret_cast<const char*>(next + 4 * x), _MM_HINT_T1);
      _mm_prefetch(reinterpret_cast<const char*>(next + 4 * x + 64), _MM_HINT_T1);
    }
    __m256i px[2][4];
    for (int half = 0; half < 2; ++half) {
      for (int i = 0; i < 4; ++i) {
        const std::uint8_t* row = i % 2 == 0 ? r0 : r1;
        px[half][i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 4 * x + 64 * half + 32 * (i / 2)));
      }
    }
    __m256i c[2], y[2];
    for (int half = 0; half < 2; ++half) {
      const Pairs a0 = pairs(px[half][0], arrange, yweights, cweights);
      const Pairs b0 = kOneRow ? a0 : pairs(px[half][1], arrange, yweights, cweights);
      const __m256i c0 = chroma4(a0.chroma, b0.chroma, cuv, cbias);
      const __m256i la0 = _mm256_madd_epi16(a0.luma, yscale);
      const __m256i lb0 = kOneRow ? la0 : _mm256_madd_epi16(b0.luma, yscale);
      const Pairs a1 = pairs(px[half][2], arrange, yweights, cweights);
      const Pairs b1 = kOneRow ? a1 : pairs(px[half][3], arrange, yweights, cweights);
      c[half] = pack16(c0, chroma4(a1.chroma, b1.chroma, cuv, cbias));
      const __m256i ya = _mm256_avg_epu16(pack16(la0, _mm256_madd_epi16(a1.luma, yscale)), yround);
      const __m256i yb = kOneRow ? ya : _mm256_avg_epu16(pack16(lb0, _mm256_madd_epi16(b1.luma, yscale)), yround);
      // Both rows' 16 columns: row 0's in the low units of the two 128-bit
      // halves, row 1's in the high ones.
      y[half] = _mm256_shuffle_epi8(_mm256_packus_epi16(ya, yb), units);
    }
    const __m256i lows = _mm256_permute2x128_si256(y[0], y[1], 0x20);
    const __m256i highs = _mm256_permute2x128_si256(y[0], y[1], 0x31);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), _mm256_unpacklo_epi32(lows, highs));
    if constexpr (!kOneRow) _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), _mm256_unpackhi_epi32(lows, highs));
    if constexpr (kNv12) {
      const __m256i uv = _mm256_shuffle_epi8(_mm256_packus_epi16(c[0], c[1]), units);
      const __m256i swapped = _mm256_permute2x128_si256(uv, uv, 1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x), _mm256_castsi256_si128(_mm256_unpacklo_epi32(uv, swapped)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x + 16), _mm256_castsi256_si128(_mm256_unpackhi_epi32(uv, swapped)));
    } else {
      // U0 U1 U4 U5 ... V0 V1 V4 V5 ... in the low half, U2 U3 U6 U7 ... in the high.
      const __m256i pairs = _mm256_shuffle_epi8(_mm256_packus_epi16(c[0], c[1]), uv_pairs);
      const __m256i swapped = _mm256_permute2x128_si256(pairs, pairs, 1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(_mm256_unpacklo_epi16(pairs, swapped)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_castsi256_si128(_mm256_unpackhi_epi16(pairs, swapped)));
    }
  };
  std::uint32_t x = 0;
  for (; x + 32 <= width; x += 32) step(x);
  // A row whose width isn't a multiple of 32 ends with one more step, over
  // columns already done (their bytes again) up to its last even column, so
  // that at most its last column is left to the portable code.
  const std::uint32_t even = width & ~1u;
  if (x >= 32 && x < even) {
    step(even - 32);
    x = even;
  }
  return x;
}

// Columns [0, returned) of one row pair. `y1` is null when r1 repeats r0.
template <bool kNv12>
std::uint32_t row_pair(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                       std::uint8_t* u, std::uint8_t* v, std::uint32_t width, const std::uint8_t* n0,
                       const std::uint8_t* n1) {
  return y1 == nullptr ? row_pair_rows<kNv12, true>(r0, r1, y0, y1, u, v, width, n0, n1)
                       : row_pair_rows<kNv12, false>(r0, r1, y0, y1, u, v, width, n0, n1);
}
