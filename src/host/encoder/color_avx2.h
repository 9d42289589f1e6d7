// The AVX2 row-pair code of color.cpp, included there once per instruction
// set (inside a namespace and a target pragma of its own) after a
// `dot_add(acc, a, b)`: acc plus the sums of the 16-bit products of a and b
// in each 32-bit lane. No include guard: it is meant to be included twice.
// Uses color.cpp's coefficients and pair().

struct Split {
  __m256i br, gg;  // per pixel: B and R, G and G as 16-bit lanes
};

inline Split split(__m256i px, __m256i low_bytes, __m256i green_twice) {
  return {_mm256_and_si256(px, low_bytes), _mm256_shuffle_epi8(px, green_twice)};
}

// The values land in bits 16..23 of their 32-bit lanes (zero above), so that
// two vectors pack to 16 bits with one shift and one blend: luma from twice
// the sum (G's twice from G in both halves), chroma from half of it.
static_assert(2 * kYB <= INT16_MAX && 2 * kYR <= INT16_MAX && kYG <= INT16_MAX);
static_assert(kUB % 2 == 0 && kUR % 2 == 0 && kVB % 2 == 0 && kVR % 2 == 0);

// Luma of 8 pixels, one per 32-bit lane, in bits 16..23.
inline __m256i luma8(Split p, __m256i cbr, __m256i cgg, __m256i bias) {
  return dot_add(dot_add(bias, p.br, cbr), p.gg, cgg);
}

// Chroma of the 4 blocks of 8 columns of a row pair: U, V, U, V ... one per
// 32-bit lane, in order, in bits 16..23. Each chroma row's coefficients sum to
// 0, so U = kUB (sum B - sum G) + kUR (sum R - sum G): one multiply-add of the
// differences (B - G, R - G) per block, which fit 16 bits (at most ±1020).
inline __m256i chroma4(Split a, Split b, __m256i cuv, __m256i bias) {
  const __m256i d = _mm256_sub_epi16(_mm256_add_epi16(a.br, b.br), _mm256_add_epi16(a.gg, b.gg));
  // Both 32-bit lanes of a block get the block's differences, so the
  // coefficients can hold U's in the low lane and V's in the high one.
  const __m256i d2 = _mm256_add_epi16(d, _mm256_shuffle_epi32(d, 0xB1));
  return dot_add(bias, d2, cuv);
}

// Two vectors of 8 values in bits 16..23 as 16 16-bit values: a's in the even
// words, b's in the odd ones (put in order by `pack_bytes`).
inline __m256i pack16(__m256i a, __m256i b) { return _mm256_blend_epi16(_mm256_srli_epi32(a, 16), b, 0xAA); }

// Bytes of two packed halves in column order: `interleave` gathers each
// input vector's 4 values of a 128-bit lane into one 32-bit unit, `order`
// puts the units in order.
inline __m256i pack_bytes(__m256i lo, __m256i hi, __m256i interleave, __m256i order) {
  return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(_mm256_packus_epi16(lo, hi), interleave), order);
}

// Columns [0, returned) of one row pair, 32 at a time; with kOneRow, r1
// repeats r0 and only y0 gets luma. NV12 writes U V pairs at `u`; planes get
// U at `u` and V at `v`. Each 16 columns' luma of both rows is stored as soon
// as it is done, so that the loop's values stay in registers.
template <bool kNv12, bool kOneRow>
std::uint32_t row_pair_rows(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                            std::uint8_t* u, std::uint8_t* v, std::uint32_t width) {
  const __m256i low_bytes = _mm256_set1_epi32(0x00FF00FF);
  // Each pixel's G into both of its 16-bit lanes (index -128 gives zero).
  const __m256i green_twice = _mm256_setr_epi8(1, -128, 1, -128, 5, -128, 5, -128, 9, -128, 9, -128, 13, -128, 13, -128,
                                               1, -128, 1, -128, 5, -128, 5, -128, 9, -128, 9, -128, 13, -128, 13, -128);
  const __m256i ybr = _mm256_set1_epi32(pair(2 * kYB, 2 * kYR));
  const __m256i ygg = _mm256_set1_epi32(pair(kYG, kYG));
  const __m256i cuv = _mm256_setr_epi32(pair(kUB / 2, kUR / 2), pair(kVB / 2, kVR / 2), pair(kUB / 2, kUR / 2),
                                        pair(kVB / 2, kVR / 2), pair(kUB / 2, kUR / 2), pair(kVB / 2, kVR / 2),
                                        pair(kUB / 2, kUR / 2), pair(kVB / 2, kVR / 2));
  const __m256i ybias = _mm256_set1_epi32(2 * kYBias);
  const __m256i cbias = _mm256_set1_epi32(kCBias / 2);
  const __m256i interleave = _mm256_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15, 0, 2, 4, 6, 1, 3,
                                              5, 7, 8, 10, 12, 14, 9, 11, 13, 15);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // After packing, a 128-bit lane holds U V of blocks 0, 1, 4, 5 ... (+2 in
  // the high lane): U pairs then V pairs, the halves' pairs side by side,
  // then each pair in its place.
  const __m256i uv_pairs = _mm256_setr_epi8(0, 4, 1, 5, 8, 12, 9, 13, 2, 6, 3, 7, 10, 14, 11, 15, 0, 4, 1, 5, 8, 12, 9,
                                            13, 2, 6, 3, 7, 10, 14, 11, 15);
  const __m256i uv_planes = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3,
                                             10, 11, 4, 5, 12, 13, 6, 7, 14, 15);

  auto load = [&](const std::uint8_t* p) {
    return split(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), low_bytes, green_twice);
  };
  std::uint32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i c[2];
    for (int half = 0; half < 2; ++half) {
      const std::uint8_t* p0 = r0 + 4 * x + 64 * half;
      const std::uint8_t* p1 = r1 + 4 * x + 64 * half;
      const Split a0 = load(p0);
      const Split b0 = kOneRow ? a0 : load(p1);
      const __m256i la0 = luma8(a0, ybr, ygg, ybias);
      const __m256i lb0 = kOneRow ? la0 : luma8(b0, ybr, ygg, ybias);
      const __m256i c0 = chroma4(a0, b0, cuv, cbias);
      const Split a1 = load(p0 + 32);
      const Split b1 = kOneRow ? a1 : load(p1 + 32);
      const __m256i ya = pack16(la0, luma8(a1, ybr, ygg, ybias));
      const __m256i yb = kOneRow ? ya : pack16(lb0, luma8(b1, ybr, ygg, ybias));
      c[half] = pack16(c0, chroma4(a1, b1, cuv, cbias));
      // Both rows' 16 columns at once: row 0 in the low 128 bits, row 1 in the high.
      const __m256i y = pack_bytes(ya, yb, interleave, order);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x + 16 * half), _mm256_castsi256_si128(y));
      if constexpr (!kOneRow) _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x + 16 * half), _mm256_extracti128_si256(y, 1));
    }
    if constexpr (kNv12) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + x), pack_bytes(c[0], c[1], interleave, order));
    } else {
      const __m256i pairs = _mm256_shuffle_epi8(_mm256_packus_epi16(c[0], c[1]), uv_pairs);
      const __m256i planes = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(pairs, 0xD8), uv_planes);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(planes));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(planes, 1));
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
