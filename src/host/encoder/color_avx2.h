// The AVX2 row-pair code of color.cpp, included there once per instruction
// set (inside a namespace and a target pragma of its own) after
// `dot_add(acc, a, b)`: acc plus the sums of the 16-bit products of a and b
// in each 32-bit lane, and `kBiasInPixels`: whether the biases ride in the
// pixels (where dot_add is a multiply-add and an add, so that a bias would
// cost an add per vector) or in dot_add's accumulator (where they are free).
// No include guard: it is meant to be included twice. Uses color.cpp's
// coefficients and pair().

// The values land in bits 16..23 of their 32-bit lanes (zero above), so that
// two vectors pack to 16 bits with one shift and one blend: luma from twice
// the sum (G's twice from G in both halves), chroma from half of it.
static_assert(2 * kYB <= INT16_MAX && 2 * kYR <= INT16_MAX && kYG <= INT16_MAX);
static_assert(kUB % 2 == 0 && kUR % 2 == 0 && kVB % 2 == 0 && kVR % 2 == 0);

// With kBiasInPixels, the blend that isolates B and R puts these signed
// bytes above them (where G and A were), so that the (B, R) multiply-add adds
// 2 * 256 * (kYB * kLiftB + kYR * kLiftR) to twice the luma sum: exactly its
// rounding plus kLiftLevels of luma's 16 levels, the rest being added to the
// bytes. For these coefficients they are the only lifts that give the
// rounding and at most 16 levels.
constexpr int kLiftB = -94, kLiftR = 32;
constexpr int kLiftSum = 2 * 256 * (kYB * kLiftB + kYR * kLiftR);
static_assert(kLiftSum % (1 << 16) == 1 << 15);
constexpr int kLiftLevels = kLiftSum >> 16;
static_assert(kLiftLevels >= 0 && kLiftLevels <= 16);  // luma - 16 + levels is a byte, so packus keeps it
// A block's differences then carry 4 * 256 lifts (mod 2^16), which its bias
// replaces with these offsets: (kUB, kUR) / 2 · offsets = kCBias / 2, and
// the same for V, small enough that the offset differences (±1020) stay
// 16-bit.
constexpr int kUOffsetB = 228, kUOffsetR = -4112, kVOffsetB = 771, kVOffsetR = 1241;
static_assert(kUB / 2 * kUOffsetB + kUR / 2 * kUOffsetR == kCBias / 2);
static_assert(kVB / 2 * kVOffsetB + kVR / 2 * kVOffsetR == kCBias / 2);
constexpr bool fits_with_differences(int offset) { return offset - 1020 >= INT16_MIN && offset + 1020 <= INT16_MAX; }
static_assert(fits_with_differences(kUOffsetB) && fits_with_differences(kUOffsetR) &&
              fits_with_differences(kVOffsetB) && fits_with_differences(kVOffsetR));

struct Split {
  __m256i br, gg;  // per pixel: B and R (lifted with kBiasInPixels), G and G as 16-bit lanes
};

// `low` is the lifts (kBiasInPixels) or the mask of B and R; green_twice's
// bytes with the high bit set are the ones above B and R.
inline Split split(__m256i px, __m256i low, __m256i green_twice) {
  const __m256i br = kBiasInPixels ? _mm256_blendv_epi8(px, low, green_twice) : _mm256_and_si256(px, low);
  return {br, _mm256_shuffle_epi8(px, green_twice)};
}

// Luma of 8 pixels, one per 32-bit lane, in bits 16..23 (less the bytes'
// share of the bias with kBiasInPixels).
inline __m256i luma8(Split p, __m256i cbr, __m256i cgg, __m256i bias) {
  const __m256i br = kBiasInPixels ? _mm256_madd_epi16(p.br, cbr) : dot_add(bias, p.br, cbr);
  return dot_add(br, p.gg, cgg);
}

// Chroma of the 4 blocks of 8 columns of a row pair: U, V, U, V ... one per
// 32-bit lane, in order, in bits 16..23. Each chroma row's coefficients sum to
// 0, so U = kUB (sum B - sum G) + kUR (sum R - sum G): one multiply-add of the
// differences (B - G, R - G) per block, which fit 16 bits (at most ±1020).
// The bias is 16-bit offsets of the differences with kBiasInPixels.
inline __m256i chroma4(Split a, Split b, __m256i cuv, __m256i bias) {
  const __m256i d = _mm256_sub_epi16(_mm256_add_epi16(a.br, b.br), _mm256_add_epi16(a.gg, b.gg));
  // Both 32-bit lanes of a block get the block's differences, so the
  // coefficients can hold U's in the low lane and V's in the high one.
  const __m256i d2 = _mm256_add_epi16(d, _mm256_shuffle_epi32(d, 0xB1));
  if constexpr (kBiasInPixels) return _mm256_madd_epi16(_mm256_add_epi16(d2, bias), cuv);
  return dot_add(bias, d2, cuv);
}

// Two vectors of 8 values in bits 16..23 as 16 16-bit values: a's in the even
// words, b's in the odd ones.
inline __m256i pack16(__m256i a, __m256i b) { return _mm256_blend_epi16(_mm256_srli_epi32(a, 16), b, 0xAA); }

// Columns [0, returned) of one row pair, 32 at a time; with kOneRow, r1
// repeats r0 and only y0 gets luma. NV12 writes U V pairs at `u`; planes get
// U at `u` and V at `v`. Each 16 columns are packed to bytes as soon as they
// are done, so that the loop's values stay in registers. The 128-bit lanes
// are crossed only by exchanging or extracting halves and unpacking, which
// is cheaper than a full permute.
template <bool kNv12, bool kOneRow>
std::uint32_t row_pair_rows(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                            std::uint8_t* u, std::uint8_t* v, std::uint32_t width) {
  // Each pixel's G into both of its 16-bit lanes (index -128 gives zero).
  const __m256i green_twice = _mm256_setr_epi8(1, -128, 1, -128, 5, -128, 5, -128, 9, -128, 9, -128, 13, -128, 13, -128,
                                               1, -128, 1, -128, 5, -128, 5, -128, 9, -128, 9, -128, 13, -128, 13, -128);
  const __m256i low = kBiasInPixels
                          ? _mm256_set1_epi32(static_cast<std::int32_t>((kLiftR & 0xFFu) << 24 | (kLiftB & 0xFFu) << 8))
                          : _mm256_set1_epi32(0x00FF00FF);
  const __m256i ybr = _mm256_set1_epi32(pair(2 * kYB, 2 * kYR));
  const __m256i ygg = _mm256_set1_epi32(pair(kYG, kYG));
  const __m256i cuv = _mm256_setr_epi32(pair(kUB / 2, kUR / 2), pair(kVB / 2, kVR / 2), pair(kUB / 2, kUR / 2),
                                        pair(kVB / 2, kVR / 2), pair(kUB / 2, kUR / 2), pair(kVB / 2, kVR / 2),
                                        pair(kUB / 2, kUR / 2), pair(kVB / 2, kVR / 2));
  // With kBiasInPixels: luma's bytes get the rest of its 16, and each
  // block's differences their offsets in place of the lifts.
  const __m256i ybias = kBiasInPixels ? _mm256_set1_epi8(16 - kLiftLevels) : _mm256_set1_epi32(2 * kYBias);
  const std::int32_t ubias = pair(kUOffsetB - 4 * 256 * kLiftB, kUOffsetR - 4 * 256 * kLiftR);
  const std::int32_t vbias = pair(kVOffsetB - 4 * 256 * kLiftB, kVOffsetR - 4 * 256 * kLiftR);
  const __m256i cbias = kBiasInPixels ? _mm256_setr_epi32(ubias, vbias, ubias, vbias, ubias, vbias, ubias, vbias)
                                      : _mm256_set1_epi32(kCBias / 2);
  // Packed bytes hold a 128-bit lane's 4 values of each vector, interleaved:
  // these gather each vector's into one 32-bit unit, or (planes) U pairs and
  // V pairs, for the unpacks of the two halves that put them in order.
  const __m256i units = _mm256_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15, 0, 2, 4, 6, 1, 3, 5, 7,
                                         8, 10, 12, 14, 9, 11, 13, 15);
  const __m256i uv_pairs = _mm256_setr_epi8(0, 4, 1, 5, 8, 12, 9, 13, 2, 6, 3, 7, 10, 14, 11, 15, 0, 4, 1, 5, 8, 12, 9,
                                            13, 2, 6, 3, 7, 10, 14, 11, 15);

  std::uint32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    // All the loads first, so that their latency overlaps the first half's
    // work: per half, row 0's first 8 columns, row 1's, row 0's next 8, row 1's.
    __m256i px[2][4];
    for (int half = 0; half < 2; ++half) {
      for (int i = 0; i < 4; ++i) {
        const std::uint8_t* row = i % 2 == 0 ? r0 : r1;
        px[half][i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 4 * x + 64 * half + 32 * (i / 2)));
      }
    }
    __m256i c[2], y[2];
    for (int half = 0; half < 2; ++half) {
      const Split a0 = split(px[half][0], low, green_twice);
      const Split b0 = kOneRow ? a0 : split(px[half][1], low, green_twice);
      const __m256i c0 = chroma4(a0, b0, cuv, cbias);
      const __m256i la0 = luma8(a0, ybr, ygg, ybias);
      const __m256i lb0 = kOneRow ? la0 : luma8(b0, ybr, ygg, ybias);
      const Split a1 = split(px[half][2], low, green_twice);
      const Split b1 = kOneRow ? a1 : split(px[half][3], low, green_twice);
      c[half] = pack16(c0, chroma4(a1, b1, cuv, cbias));
      const __m256i ya = pack16(la0, luma8(a1, ybr, ygg, ybias));
      const __m256i yb = kOneRow ? ya : pack16(lb0, luma8(b1, ybr, ygg, ybias));
      // Both rows' 16 columns: row 0's in the low units of the two 128-bit
      // halves, row 1's in the high ones.
      y[half] = _mm256_shuffle_epi8(_mm256_packus_epi16(ya, yb), units);
      if constexpr (kBiasInPixels) y[half] = _mm256_add_epi8(y[half], ybias);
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
  }
  return x;
}

// Columns [0, returned) of one row pair. `y1` is null when r1 repeats r0.
template <bool kNv12>
std::uint32_t row_pair(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                       std::uint8_t* u, std::uint8_t* v, std::uint32_t width) {
  return y1 == nullptr ? row_pair_rows<kNv12, true>(r0, r1, y0, y1, u, v, width)
                       : row_pair_rows<kNv12, false>(r0, r1, y0, y1, u, v, width);
}
