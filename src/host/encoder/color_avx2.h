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

// Packs four vectors of 8 values (each 0..255) into 32 bytes in order.
inline __m256i pack32(__m256i a, __m256i b, __m256i c, __m256i d, __m256i order) {
  const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
  return _mm256_permutevar8x32_epi32(bytes, order);
}

// Columns [0, returned) of one row pair, 32 at a time. NV12 writes U V pairs
// at `u`; planes get U at `u` and V at `v`.
template <bool kNv12>
std::uint32_t row_pair(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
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
    __m256i ya[4], yb[4], c[4];
    for (int i = 0; i < 4; ++i) {
      const auto* p0 = reinterpret_cast<const __m256i*>(r0 + 4 * x + 32 * i);
      const auto* p1 = reinterpret_cast<const __m256i*>(r1 + 4 * x + 32 * i);
      const Split a = split(_mm256_loadu_si256(p0), low_bytes, green_twice);
      const Split b = split(_mm256_loadu_si256(p1), low_bytes, green_twice);
      ya[i] = luma8(a, ybr, ygg, ybias);
      if (y1 != nullptr) yb[i] = luma8(b, ybr, ygg, ybias);
      c[i] = chroma4(a, b, cuv, cbias);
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
