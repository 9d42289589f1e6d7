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

// Luma of 8 pixels, one per 32-bit lane, in order.
inline __m256i luma8(Split p, __m256i cbr, __m256i cgg, __m256i bias) {
  return _mm256_srai_epi32(dot_add(dot_add(bias, p.br, cbr), p.gg, cgg), 15);
}

// Chroma of the 4 blocks of 8 columns of a row pair: U, V, U, V ... one per
// 32-bit lane, in order. Each chroma row's coefficients sum to 0, so
// U = kUB (sum B - sum G) + kUR (sum R - sum G): one multiply-add of the
// differences (B - G, R - G) per block, which fit 16 bits (at most ±1020).
inline __m256i chroma4(Split a, Split b, __m256i cuv, __m256i bias) {
  const __m256i d = _mm256_sub_epi16(_mm256_add_epi16(a.br, b.br), _mm256_add_epi16(a.gg, b.gg));
  // Both 32-bit lanes of a block get the block's differences, so the
  // coefficients can hold U's in the low lane and V's in the high one.
  const __m256i d2 = _mm256_add_epi16(d, _mm256_shuffle_epi32(d, 0xB1));
  return _mm256_srai_epi32(dot_add(bias, d2, cuv), 17);
}

// Packs two vectors of 8 values into 16 16-bit values, in 128-bit-lane
// order (fixed once per 32 columns by `order`).
inline __m256i pack16(__m256i a, __m256i b) { return _mm256_packs_epi32(a, b); }

// Bytes of two packed halves in column order.
inline __m256i pack_bytes(__m256i lo, __m256i hi, __m256i order) {
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order);
}

// Columns [0, returned) of one row pair, 32 at a time; with kOneRow, r1
// repeats r0 and only y0 gets luma. NV12 writes U V pairs at `u`; planes get
// U at `u` and V at `v`. Each 16 columns are packed to 16 bits as soon as
// they are done, so that the loop's values stay in registers.
template <bool kNv12, bool kOneRow>
std::uint32_t row_pair_rows(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                            std::uint8_t* u, std::uint8_t* v, std::uint32_t width) {
  const __m256i low_bytes = _mm256_set1_epi32(0x00FF00FF);
  // Each pixel's G into both of its 16-bit lanes (index -128 gives zero).
  const __m256i green_twice = _mm256_setr_epi8(1, -128, 1, -128, 5, -128, 5, -128, 9, -128, 9, -128, 13, -128, 13, -128,
                                               1, -128, 1, -128, 5, -128, 5, -128, 9, -128, 9, -128, 13, -128, 13, -128);
  const __m256i ybr = _mm256_set1_epi32(pair(kYB, kYR));
  const __m256i ygg = _mm256_set1_epi32(pair(kYG, 0));
  const __m256i cuv = _mm256_setr_epi32(pair(kUB, kUR), pair(kVB, kVR), pair(kUB, kUR), pair(kVB, kVR),
                                        pair(kUB, kUR), pair(kVB, kVR), pair(kUB, kUR), pair(kVB, kVR));
  const __m256i ybias = _mm256_set1_epi32(kYBias);
  const __m256i cbias = _mm256_set1_epi32(kCBias);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // U V pairs to U0..7 V0..7 in each 128-bit half.
  const __m256i planar = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10,
                                          12, 14, 1, 3, 5, 7, 9, 11, 13, 15);

  std::uint32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i ya[2], yb[2], c[2];
    for (int half = 0; half < 2; ++half) {
      const std::uint8_t* p0 = r0 + 4 * x + 64 * half;
      const std::uint8_t* p1 = r1 + 4 * x + 64 * half;
      const Split a0 = split(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0)), low_bytes, green_twice);
      const Split a1 = split(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0 + 32)), low_bytes, green_twice);
      const Split b0 = kOneRow ? a0 : split(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1)), low_bytes, green_twice);
      const Split b1 = kOneRow ? a1 : split(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1 + 32)), low_bytes, green_twice);
      ya[half] = pack16(luma8(a0, ybr, ygg, ybias), luma8(a1, ybr, ygg, ybias));
      if constexpr (!kOneRow) yb[half] = pack16(luma8(b0, ybr, ygg, ybias), luma8(b1, ybr, ygg, ybias));
      c[half] = pack16(chroma4(a0, b0, cuv, cbias), chroma4(a1, b1, cuv, cbias));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), pack_bytes(ya[0], ya[1], order));
    if constexpr (!kOneRow) _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), pack_bytes(yb[0], yb[1], order));
    const __m256i uv = pack_bytes(c[0], c[1], order);  // U0 V0 U1 V1 ... U15 V15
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

// Columns [0, returned) of one row pair. `y1` is null when r1 repeats r0.
template <bool kNv12>
std::uint32_t row_pair(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                       std::uint8_t* u, std::uint8_t* v, std::uint32_t width) {
  return y1 == nullptr ? row_pair_rows<kNv12, true>(r0, r1, y0, y1, u, v, width)
                       : row_pair_rows<kNv12, false>(r0, r1, y0, y1, u, v, width);
}
