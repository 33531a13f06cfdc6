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
KDU_AVX2 inline void st16(int16_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
// (x, x + y, y) of two taps: the filter side of F(2, 2).
KDU_AVX2 inline void taps3(__m256i* u, __m256i x, __m256i y) {
  u[0] = x;
  u[1] = _mm256_add_epi32(x, y);
  u[2] = y;
}
}  // namespace

KDU_AVX2 void winograd_s2_weight_pair(int16_t* u, size_t ustride, int32_t const* w_even, size_t tstride) {
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  __m256i r[2][25];
  for (uint32_t h = 0; h < 2; ++h) {
    int32_t const* const w = h ? w_even + 32 : w_even;
    __m256i* v = r[h];
    // Even rows and columns: the 2 x 2 filter w[2a][2b] on both sides.
    __m256i t0[3], t1[3];
    taps3(t0, ld32(w + 0 * tstride), ld32(w + 6 * tstride));  // column 0: rows 0 and 2
    taps3(t1, ld32(w + 2 * tstride), ld32(w + 8 * tstride));  // column 2
    for (uint32_t a = 0; a < 3; ++a) taps3(v + 3 * a, t0[a], t1[a]);
    // Even rows, odd column: w[0][1], w[2][1] along the rows, both columns.
    __m256i c[3];
    taps3(c, ld32(w + 1 * tstride), ld32(w + 7 * tstride));
    for (uint32_t a = 0; a < 3; ++a) v[9 + 2 * a] = v[10 + 2 * a] = c[a];
    // Odd row, even columns: w[1][0], w[1][2] along the columns, both rows.
    taps3(c, ld32(w + 3 * tstride), ld32(w + 5 * tstride));
    for (uint32_t b = 0; b < 3; ++b) v[15 + b] = v[18 + b] = c[b];
    // Odd row and column: w[1][1].
    v[21] = v[22] = v[23] = v[24] = ld32(w + 4 * tstride);
  }
  for (uint32_t xi = 0; xi < 25; ++xi)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + xi * ustride),
                        _mm256_or_si256(_mm256_and_si256(r[0][xi], low), _mm256_slli_epi32(r[1][xi], 16)));
}

KDU_AVX2 void winograd_s2_input_tile(int16_t* v, size_t vstride, uint8_t const* d, size_t row, size_t col) {
  for (uint32_t h = 0; h < 2; ++h) {
    __m256i x[25];
    for (uint32_t t = 0; t < 25; ++t)
      x[t] = _mm256_cvtepu8_epi16(
          _mm_loadu_si128(reinterpret_cast<__m128i const*>(d + (t / 5) * row + (t % 5) * col + 16 * h)));
#define at(row, col) x[5 * (row) + (col)]
    const uint32_t o = 16 * h;
    // Even rows and columns: (d0 - d1, d1, d2 - d1) on both sides.
    __m256i e[3][3];
    for (uint32_t c = 0; c < 3; ++c) {
      e[0][c] = _mm256_sub_epi16(at(0, 2 * c), at(2, 2 * c));
      e[1][c] = at(2, 2 * c);
      e[2][c] = _mm256_sub_epi16(at(4, 2 * c), at(2, 2 * c));
    }
    for (uint32_t r = 0; r < 3; ++r) {
      st16(v + (3 * r + 0) * vstride + o, _mm256_sub_epi16(e[r][0], e[r][1]));
      st16(v + (3 * r + 1) * vstride + o, e[r][1]);
      st16(v + (3 * r + 2) * vstride + o, _mm256_sub_epi16(e[r][2], e[r][1]));
    }
    // Even rows, odd columns: along the rows.
    for (uint32_t c = 0; c < 2; ++c) {
      st16(v + (9 + c) * vstride + o, _mm256_sub_epi16(at(0, 2 * c + 1), at(2, 2 * c + 1)));
      st16(v + (11 + c) * vstride + o, at(2, 2 * c + 1));
      st16(v + (13 + c) * vstride + o, _mm256_sub_epi16(at(4, 2 * c + 1), at(2, 2 * c + 1)));
    }
    // Odd rows, even columns: along the columns.
    for (uint32_t r = 0; r < 2; ++r) {
      st16(v + (15 + 3 * r) * vstride + o, _mm256_sub_epi16(at(2 * r + 1, 0), at(2 * r + 1, 2)));
      st16(v + (16 + 3 * r) * vstride + o, at(2 * r + 1, 2));
      st16(v + (17 + 3 * r) * vstride + o, _mm256_sub_epi16(at(2 * r + 1, 4), at(2 * r + 1, 2)));
    }
    // Odd rows and columns as they are.
    for (uint32_t r = 0; r < 2; ++r)
      for (uint32_t c = 0; c < 2; ++c) st16(v + (21 + 2 * r + c) * vstride + o, at(2 * r + 1, 2 * c + 1));
#undef at
  }
}

KDU_AVX2 void winograd_s2_output_tile(int32_t* y, int32_t const* m, size_t mstride) {
  for (uint32_t o = 0; o < 32; o += 8) {
    __m256i q[25];
    for (uint32_t xi = 0; xi < 25; ++xi) q[xi] = ld32(m + xi * mstride + o);
    __m256i t[2][3];
    for (uint32_t c = 0; c < 3; ++c) {
      t[0][c] = _mm256_add_epi32(q[c], q[3 + c]);
      t[1][c] = _mm256_add_epi32(q[3 + c], q[6 + c]);
    }
    for (uint32_t r = 0; r < 2; ++r)
      for (uint32_t c = 0; c < 2; ++c) {
        __m256i s = _mm256_add_epi32(t[r][c], t[r][c + 1]);
        s = _mm256_add_epi32(s, _mm256_add_epi32(q[9 + 2 * r + c], q[11 + 2 * r + c]));
        s = _mm256_add_epi32(s, _mm256_add_epi32(q[15 + 3 * r + c], q[16 + 3 * r + c]));
        s = _mm256_add_epi32(s, q[21 + 2 * r + c]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + 32 * (2 * r + c) + o), s);
      }
  }
}

}  // namespace kdu_mu
