// The tile transforms of the integer minimal filtering F(2 x 2, 3 x 3) on
// AVX2 machines: 16 channels a vector in 16-bit lanes (inputs) and eight in
// 32-bit lanes (outputs), every step an exact add or subtract.
#include "vnni_target.h"
#include "ztu_conv_winograd_u8.h"

#define KDU_AVX2 __attribute__((target("avx2")))

namespace kdu_mu {

KDU_AVX2 void winograd_input_tile(int16_t* v, size_t vstride, uint8_t const* d, size_t row, size_t col) {
  for (uint32_t h = 0; h < 2; ++h) {
    __m256i x[16];
    for (uint32_t t = 0; t < 16; ++t)
      x[t] = _mm256_cvtepu8_epi16(
          _mm_loadu_si128(reinterpret_cast<__m128i const*>(d + (t / 4) * row + (t % 4) * col + 16 * h)));
    // B^T d: rows combined column by column.
    __m256i e[16];
    for (uint32_t j = 0; j < 4; ++j) {
      e[0 + j] = _mm256_sub_epi16(x[0 + j], x[8 + j]);
      e[4 + j] = _mm256_add_epi16(x[4 + j], x[8 + j]);
      e[8 + j] = _mm256_sub_epi16(x[8 + j], x[4 + j]);
      e[12 + j] = _mm256_sub_epi16(x[4 + j], x[12 + j]);
    }
    // (B^T d) B: columns combined row by row.
    for (uint32_t i = 0; i < 4; ++i) {
      __m256i const* r = e + 4 * i;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + (4 * i + 0) * vstride + 16 * h), _mm256_sub_epi16(r[0], r[2]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + (4 * i + 1) * vstride + 16 * h), _mm256_add_epi16(r[1], r[2]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + (4 * i + 2) * vstride + 16 * h), _mm256_sub_epi16(r[2], r[1]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + (4 * i + 3) * vstride + 16 * h), _mm256_sub_epi16(r[1], r[3]));
    }
  }
}

namespace {
// G' w G'^T of eight outputs' 3 x 3 weights w[3 i + j] into u[4 a + b].
KDU_AVX2 __attribute__((always_inline)) inline void transform_weights8(__m256i* u, int32_t const* w, size_t tstride) {
  __m256i t[4][3];
  for (uint32_t j = 0; j < 3; ++j) {
    const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(w + j * tstride));
    const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(w + (3 + j) * tstride));
    const __m256i w2 = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(w + (6 + j) * tstride));
    t[0][j] = _mm256_add_epi32(w0, w0);
    t[1][j] = _mm256_add_epi32(_mm256_add_epi32(w0, w1), w2);
    t[2][j] = _mm256_add_epi32(_mm256_sub_epi32(w0, w1), w2);
    t[3][j] = _mm256_add_epi32(w2, w2);
  }
  for (uint32_t a = 0; a < 4; ++a) {
    u[4 * a + 0] = _mm256_add_epi32(t[a][0], t[a][0]);
    u[4 * a + 1] = _mm256_add_epi32(_mm256_add_epi32(t[a][0], t[a][1]), t[a][2]);
    u[4 * a + 2] = _mm256_add_epi32(_mm256_sub_epi32(t[a][0], t[a][1]), t[a][2]);
    u[4 * a + 3] = _mm256_add_epi32(t[a][2], t[a][2]);
  }
}
}  // namespace

KDU_AVX2 void winograd_weight_pair(int16_t* u, size_t ustride, int32_t const* w, size_t tstride) {
  __m256i e[16], o[16];
  transform_weights8(e, w, tstride);
  transform_weights8(o, w + 32, tstride);
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  for (uint32_t xi = 0; xi < 16; ++xi)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + xi * ustride),
                        _mm256_or_si256(_mm256_and_si256(e[xi], low), _mm256_slli_epi32(o[xi], 16)));
}

KDU_AVX2 void winograd_output_tile(int32_t* y, int32_t const* m, size_t mstride) {
  for (uint32_t o = 0; o < 32; o += 8) {
    __m256i t0[4], t1[4];
    for (uint32_t b = 0; b < 4; ++b) {
      const __m256i m0 = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(m + (0 + b) * mstride + o));
      const __m256i m1 = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(m + (4 + b) * mstride + o));
      const __m256i m2 = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(m + (8 + b) * mstride + o));
      const __m256i m3 = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(m + (12 + b) * mstride + o));
      t0[b] = _mm256_add_epi32(_mm256_add_epi32(m0, m1), m2);
      t1[b] = _mm256_sub_epi32(_mm256_sub_epi32(m1, m2), m3);
    }
    // The sums are four times the accumulators, exactly.
    const __m256i r[4] = {_mm256_add_epi32(_mm256_add_epi32(t0[0], t0[1]), t0[2]),
                          _mm256_sub_epi32(_mm256_sub_epi32(t0[1], t0[2]), t0[3]),
                          _mm256_add_epi32(_mm256_add_epi32(t1[0], t1[1]), t1[2]),
                          _mm256_sub_epi32(_mm256_sub_epi32(t1[1], t1[2]), t1[3])};
    for (uint32_t at = 0; at < 4; ++at)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + 32 * at + o), _mm256_srai_epi32(r[at], 2));
  }
}

}  // namespace kdu_mu

namespace kdu_mu {

namespace {
KDU_AVX2 inline __m256i ld32(int32_t const* p) { return _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p)); }
}  // namespace

namespace {
// The 16-bit pairs of the even channel's value e and the odd channel's o.
KDU_AVX2 inline __m256i pair16(__m256i e, __m256i o) {
  return _mm256_or_si256(_mm256_and_si256(e, _mm256_set1_epi32(0xFFFF)), _mm256_slli_epi32(o, 16));
}
// Step k of the filter side of F(2, 2), (g0, g0 + g1, g1), of taps a and b.
KDU_AVX2 inline __m256i filter_side(int32_t const* a, int32_t const* b, uint32_t k) {
  return k == 0 ? ld32(a) : k == 2 ? ld32(b) : _mm256_add_epi32(ld32(a), ld32(b));
}
KDU_AVX2 inline __m256i pixel16(uint8_t const* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p)));
}
// Step k of the input side of F(2, 2), (d0 - d1, d1, d2 - d1), of the
// pixels at p, p + s and p + 2 s.
KDU_AVX2 inline __m256i input_side(uint8_t const* p, size_t s, uint32_t k) {
  return k == 1 ? pixel16(p + s) : _mm256_sub_epi16(pixel16(p + k * s), pixel16(p + s));
}
KDU_AVX2 inline void put32(int16_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
}  // namespace

// Position by position from the taps it needs: no table of 25 vectors on
// eight registers.
KDU_AVX2 void winograd_s2_weight_pair(int16_t* u, size_t ustride, int32_t const* w, size_t tstride) {
  int32_t const* const odd = w + 32;
  // Even rows and columns: the 2 x 2 filter w[2a][2b] (taps 0, 2, 6, 8)
  // along the rows, then the columns.
  for (uint32_t a = 0; a < 3; ++a)
    for (uint32_t b = 0; b < 3; ++b) {
      __m256i v[2];
      for (uint32_t h = 0; h < 2; ++h) {
        int32_t const* const c = h ? odd : w;
        const __m256i c0 = filter_side(c, c + 6 * tstride, a), c2 = filter_side(c + 2 * tstride, c + 8 * tstride, a);
        v[h] = b == 0 ? c0 : b == 2 ? c2 : _mm256_add_epi32(c0, c2);
      }
      put32(u + (3 * a + b) * ustride, pair16(v[0], v[1]));
    }
  // Even rows, odd column: w[0][1], w[2][1] along the rows, both columns.
  for (uint32_t a = 0; a < 3; ++a) {
    const __m256i v =
        pair16(filter_side(w + tstride, w + 7 * tstride, a), filter_side(odd + tstride, odd + 7 * tstride, a));
    put32(u + (9 + 2 * a) * ustride, v);
    put32(u + (10 + 2 * a) * ustride, v);
  }
  // Odd row, even columns: w[1][0], w[1][2] along the columns, both rows.
  for (uint32_t b = 0; b < 3; ++b) {
    const __m256i v =
        pair16(filter_side(w + 3 * tstride, w + 5 * tstride, b), filter_side(odd + 3 * tstride, odd + 5 * tstride, b));
    put32(u + (15 + b) * ustride, v);
    put32(u + (18 + b) * ustride, v);
  }
  // Odd row and column: w[1][1].
  const __m256i c = pair16(ld32(w + 4 * tstride), ld32(odd + 4 * tstride));
  for (uint32_t xi = 21; xi < 25; ++xi) put32(u + xi * ustride, c);
}

// Position by position from the pixels it needs.
KDU_AVX2 void winograd_s2_input_tile(int16_t* v, size_t vstride, uint8_t const* d, size_t row, size_t col) {
  for (uint32_t h = 0; h < 2; ++h) {
    uint8_t const* const p = d + 16 * h;
    int16_t* const q = v + 16 * h;
    // Even rows and columns: along the rows (columns 0, 2, 4), then the
    // columns.
    for (uint32_t r = 0; r < 3; ++r) {
      const __m256i e0 = input_side(p, 2 * row, r), e1 = input_side(p + 2 * col, 2 * row, r);
      const __m256i e2 = input_side(p + 4 * col, 2 * row, r);
      put32(q + (3 * r) * vstride, _mm256_sub_epi16(e0, e1));
      put32(q + (3 * r + 1) * vstride, e1);
      put32(q + (3 * r + 2) * vstride, _mm256_sub_epi16(e2, e1));
    }
    // Even rows, odd columns: along the rows.
    for (uint32_t r = 0; r < 3; ++r)
      for (uint32_t c = 0; c < 2; ++c)
        put32(q + (9 + 2 * r + c) * vstride, input_side(p + (2 * c + 1) * col, 2 * row, r));
    // Odd rows, even columns: along the columns.
    for (uint32_t r = 0; r < 2; ++r)
      for (uint32_t c = 0; c < 3; ++c)
        put32(q + (15 + 3 * r + c) * vstride, input_side(p + (2 * r + 1) * row, 2 * col, c));
    // Odd rows and columns as they are.
    for (uint32_t r = 0; r < 2; ++r)
      for (uint32_t c = 0; c < 2; ++c)
        put32(q + (21 + 2 * r + c) * vstride, pixel16(p + (2 * r + 1) * row + (2 * c + 1) * col));
  }
}

// Output by output from the nine sums it adds: (m0 + m1, m1 + m2) on each
// side of two taps.
KDU_AVX2 void winograd_s2_output_tile(int32_t* y, int32_t const* m, size_t mstride) {
  for (uint32_t o = 0; o < 32; o += 8)
    for (uint32_t r = 0; r < 2; ++r)
      for (uint32_t c = 0; c < 2; ++c) {
        int32_t const* const q = m + o;
        // Even rows and columns: rows r, r + 1 of the 3 x 3, columns c, c + 1.
        __m256i s = _mm256_add_epi32(
            _mm256_add_epi32(ld32(q + (3 * r + c) * mstride), ld32(q + (3 * r + c + 1) * mstride)),
            _mm256_add_epi32(ld32(q + (3 * r + 3 + c) * mstride), ld32(q + (3 * r + 4 + c) * mstride)));
        s = _mm256_add_epi32(
            s, _mm256_add_epi32(ld32(q + (9 + 2 * r + c) * mstride), ld32(q + (11 + 2 * r + c) * mstride)));
        s = _mm256_add_epi32(
            s, _mm256_add_epi32(ld32(q + (15 + 3 * r + c) * mstride), ld32(q + (16 + 3 * r + c) * mstride)));
        s = _mm256_add_epi32(s, ld32(q + (21 + 2 * r + c) * mstride));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + 32 * (2 * r + c) + o), s);
      }
}

}  // namespace kdu_mu
