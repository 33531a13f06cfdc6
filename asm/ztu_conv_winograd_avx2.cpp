// The tile transforms of the integer minimal filtering F(2 x 2, 3 x 3) on
// AVX2 machines: 16 channels a vector in 16-bit lanes (inputs) and eight in
// 32-bit lanes (outputs), every step an exact add or subtract.
#include "vnni_target.h"
#include "ztu_conv_winograd_u8.h"

#define KDU_AVX2 __attribute__((target("avx2")))

namespace kdu_mu {

namespace {
KDU_AVX2 inline __m256i widen16(uint8_t const* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p)));
}
KDU_AVX2 inline __m256i load8x32(int32_t const* p) { return _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p)); }
KDU_AVX2 inline void store256(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
// Row i of B^T d at column p (rows `row` bytes apart).
KDU_AVX2 inline __m256i input_row(uint8_t const* p, size_t row, uint32_t i) {
  switch (i) {
    case 0: return _mm256_sub_epi16(widen16(p), widen16(p + 2 * row));
    case 1: return _mm256_add_epi16(widen16(p + row), widen16(p + 2 * row));
    case 2: return _mm256_sub_epi16(widen16(p + 2 * row), widen16(p + row));
    default: return _mm256_sub_epi16(widen16(p + row), widen16(p + 3 * row));
  }
}
// Row a of G' w at column j of eight outputs' weights (taps 3 i + j at w +
// (3 i + j) tstride).
KDU_AVX2 inline __m256i weight_row(int32_t const* w, size_t tstride, uint32_t a, uint32_t j) {
  switch (a) {
    case 0: return _mm256_slli_epi32(load8x32(w + j * tstride), 1);
    case 1:
      return _mm256_add_epi32(_mm256_add_epi32(load8x32(w + j * tstride), load8x32(w + (3 + j) * tstride)),
                              load8x32(w + (6 + j) * tstride));
    case 2:
      return _mm256_add_epi32(_mm256_sub_epi32(load8x32(w + j * tstride), load8x32(w + (3 + j) * tstride)),
                              load8x32(w + (6 + j) * tstride));
    default: return _mm256_slli_epi32(load8x32(w + (6 + j) * tstride), 1);
  }
}
// Step b of (G' w G'^T) row a from the row's three values t0, t1, t2.
KDU_AVX2 inline __m256i weight_col(__m256i t0, __m256i t1, __m256i t2, uint32_t b) {
  switch (b) {
    case 0: return _mm256_slli_epi32(t0, 1);
    case 1: return _mm256_add_epi32(_mm256_add_epi32(t0, t1), t2);
    case 2: return _mm256_add_epi32(_mm256_sub_epi32(t0, t1), t2);
    default: return _mm256_slli_epi32(t2, 1);
  }
}
}  // namespace

// Row by row of B^T d (each from the pixels it needs): no table of 16
// vectors on eight registers.
KDU_AVX2 void winograd_input_tile(int16_t* v, size_t vstride, uint8_t const* d, size_t row, size_t col) {
  for (uint32_t h = 0; h < 2; ++h)
    for (uint32_t i = 0; i < 4; ++i) {
      uint8_t const* const p = d + 16 * h;
      const __m256i r0 = input_row(p, row, i), r1 = input_row(p + col, row, i);
      const __m256i r2 = input_row(p + 2 * col, row, i), r3 = input_row(p + 3 * col, row, i);
      // (B^T d) B: the row's columns combined.
      int16_t* const q = v + 16 * h + 4 * i * vstride;
      store256(q, _mm256_sub_epi16(r0, r2));
      store256(q + vstride, _mm256_add_epi16(r1, r2));
      store256(q + 2 * vstride, _mm256_sub_epi16(r2, r1));
      store256(q + 3 * vstride, _mm256_sub_epi16(r1, r3));
    }
}

// Row by row of G' w, both channels of the pair.
KDU_AVX2 void winograd_weight_pair(int16_t* u, size_t ustride, int32_t const* w, size_t tstride) {
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  for (uint32_t a = 0; a < 4; ++a) {
    const __m256i e0 = weight_row(w, tstride, a, 0), e1 = weight_row(w, tstride, a, 1);
    const __m256i e2 = weight_row(w, tstride, a, 2);
    const __m256i o0 = weight_row(w + 32, tstride, a, 0), o1 = weight_row(w + 32, tstride, a, 1);
    const __m256i o2 = weight_row(w + 32, tstride, a, 2);
    for (uint32_t b = 0; b < 4; ++b)
      store256(u + (4 * a + b) * ustride, _mm256_or_si256(_mm256_and_si256(weight_col(e0, e1, e2, b), low),
                                                          _mm256_slli_epi32(weight_col(o0, o1, o2, b), 16)));
  }
}

KDU_AVX2 void winograd_output_tile(int32_t* y, int32_t const* m, size_t mstride) {
  for (uint32_t o = 0; o < 32; o += 8)
    for (uint32_t r = 0; r < 2; ++r) {
      // Row r of A^T m, column by column.
      __m256i t[4];
      for (uint32_t b = 0; b < 4; ++b) {
        int32_t const* const q = m + b * mstride + o;
        const __m256i m1 = load8x32(q + 4 * mstride), m2 = load8x32(q + 8 * mstride);
        t[b] = r == 0 ? _mm256_add_epi32(_mm256_add_epi32(load8x32(q), m1), m2)
                      : _mm256_sub_epi32(_mm256_sub_epi32(m1, m2), load8x32(q + 12 * mstride));
      }
      // The sums are four times the accumulators, exactly.
      store256(y + 32 * (2 * r) + o, _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(t[0], t[1]), t[2]), 2));
      store256(y + 32 * (2 * r + 1) + o, _mm256_srai_epi32(_mm256_sub_epi32(_mm256_sub_epi32(t[1], t[2]), t[3]), 2));
    }
}

namespace {
// The 16-bit pairs of the even channel's value e and the odd channel's o.
KDU_AVX2 inline __m256i pair16(__m256i e, __m256i o) {
  return _mm256_or_si256(_mm256_and_si256(e, _mm256_set1_epi32(0xFFFF)), _mm256_slli_epi32(o, 16));
}
// Step k of the filter side of F(2, 2), (g0, g0 + g1, g1), of taps a and b.
KDU_AVX2 inline __m256i filter_side(int32_t const* a, int32_t const* b, uint32_t k) {
  return k == 0 ? load8x32(a) : k == 2 ? load8x32(b) : _mm256_add_epi32(load8x32(a), load8x32(b));
}
// Step k of the input side of F(2, 2), (d0 - d1, d1, d2 - d1), of the
// pixels at p, p + s and p + 2 s.
KDU_AVX2 inline __m256i input_side(uint8_t const* p, size_t s, uint32_t k) {
  return k == 1 ? widen16(p + s) : _mm256_sub_epi16(widen16(p + k * s), widen16(p + s));
}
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
      store256(u + (3 * a + b) * ustride, pair16(v[0], v[1]));
    }
  // Even rows, odd column: w[0][1], w[2][1] along the rows, both columns.
  for (uint32_t a = 0; a < 3; ++a) {
    const __m256i v =
        pair16(filter_side(w + tstride, w + 7 * tstride, a), filter_side(odd + tstride, odd + 7 * tstride, a));
    store256(u + (9 + 2 * a) * ustride, v);
    store256(u + (10 + 2 * a) * ustride, v);
  }
  // Odd row, even columns: w[1][0], w[1][2] along the columns, both rows.
  for (uint32_t b = 0; b < 3; ++b) {
    const __m256i v =
        pair16(filter_side(w + 3 * tstride, w + 5 * tstride, b), filter_side(odd + 3 * tstride, odd + 5 * tstride, b));
    store256(u + (15 + b) * ustride, v);
    store256(u + (18 + b) * ustride, v);
  }
  // Odd row and column: w[1][1].
  const __m256i c = pair16(load8x32(w + 4 * tstride), load8x32(odd + 4 * tstride));
  for (uint32_t xi = 21; xi < 25; ++xi) store256(u + xi * ustride, c);
}

namespace {
KDU_AVX2 inline __m256i ld16(int16_t const* p) { return _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p)); }
// filter_side on 16-bit pairs.
KDU_AVX2 inline __m256i filter_side16(int16_t const* a, int16_t const* b, uint32_t k) {
  return k == 0 ? ld16(a) : k == 2 ? ld16(b) : _mm256_add_epi16(ld16(a), ld16(b));
}
}  // namespace

// The positions of winograd_s2_weight_pair in the same order, both channels
// of a pair in one 16-bit add.
KDU_AVX2 void winograd_s2_weight_words(int16_t* u, size_t ustride, int16_t const* t, size_t tstride) {
  auto tap = [&](uint32_t k) { return t + k * tstride; };
  for (uint32_t a = 0; a < 3; ++a) {
    const __m256i c0 = filter_side16(tap(0), tap(6), a), c2 = filter_side16(tap(2), tap(8), a);
    store256(u + (3 * a) * ustride, c0);
    store256(u + (3 * a + 1) * ustride, _mm256_add_epi16(c0, c2));
    store256(u + (3 * a + 2) * ustride, c2);
  }
  for (uint32_t a = 0; a < 3; ++a) {
    const __m256i v = filter_side16(tap(1), tap(7), a);
    store256(u + (9 + 2 * a) * ustride, v);
    store256(u + (10 + 2 * a) * ustride, v);
  }
  for (uint32_t b = 0; b < 3; ++b) {
    const __m256i v = filter_side16(tap(3), tap(5), b);
    store256(u + (15 + b) * ustride, v);
    store256(u + (18 + b) * ustride, v);
  }
  const __m256i c = ld16(tap(4));
  for (uint32_t xi = 21; xi < 25; ++xi) store256(u + xi * ustride, c);
}

// Position by position from the pixels it needs.
KDU_AVX2 void winograd_s2_input_tile(int16_t* __restrict v, size_t vstride, uint8_t const* __restrict d, size_t row,
                                     size_t col) {
  for (uint32_t h = 0; h < 2; ++h) {
    uint8_t const* const p = d + 16 * h;
    int16_t* const q = v + 16 * h;
    // Even rows and columns: along the rows (columns 0, 2, 4), then the
    // columns.
    for (uint32_t r = 0; r < 3; ++r) {
      const __m256i e0 = input_side(p, 2 * row, r), e1 = input_side(p + 2 * col, 2 * row, r);
      const __m256i e2 = input_side(p + 4 * col, 2 * row, r);
      store256(q + (3 * r) * vstride, _mm256_sub_epi16(e0, e1));
      store256(q + (3 * r + 1) * vstride, e1);
      store256(q + (3 * r + 2) * vstride, _mm256_sub_epi16(e2, e1));
    }
    // Even rows, odd columns: along the rows.
    for (uint32_t r = 0; r < 3; ++r)
      for (uint32_t c = 0; c < 2; ++c)
        store256(q + (9 + 2 * r + c) * vstride, input_side(p + (2 * c + 1) * col, 2 * row, r));
    // Odd rows, even columns: along the columns.
    for (uint32_t r = 0; r < 2; ++r)
      for (uint32_t c = 0; c < 3; ++c)
        store256(q + (15 + 3 * r + c) * vstride, input_side(p + (2 * r + 1) * row, 2 * col, c));
    // Odd rows and columns as they are.
    for (uint32_t r = 0; r < 2; ++r)
      for (uint32_t c = 0; c < 2; ++c)
        store256(q + (21 + 2 * r + c) * vstride, widen16(p + (2 * r + 1) * row + (2 * c + 1) * col));
  }
}

// Each output adds nine sums (m0 + m1, m1 + m2 on each side of two taps):
// the sums two outputs share added once, eight outputs at a time.
KDU_AVX2 void winograd_s2_output_tile(int32_t* y, int32_t const* m, size_t mstride) {
  for (uint32_t o = 0; o < 32; o += 8) {
    int32_t const* const q = m + o;
// Position xi's sums of the eight outputs.
#define KDU_S2_SUM(xi) load8x32(q + (xi) * mstride)
    // Even rows and columns (3 x 3): rows 0 + 1 and 1 + 2 of each column.
    __m256i top[3], bottom[3];
    for (uint32_t b = 0; b < 3; ++b) {
      const __m256i mid = KDU_S2_SUM(3 + b);
      top[b] = _mm256_add_epi32(KDU_S2_SUM(b), mid);
      bottom[b] = _mm256_add_epi32(mid, KDU_S2_SUM(6 + b));
    }
    for (uint32_t r = 0; r < 2; ++r) {
      __m256i const* const rows = r == 0 ? top : bottom;
      for (uint32_t c = 0; c < 2; ++c) {
        // Even rows, odd columns (3 x 2): rows r and r + 1 of column c; odd
        // rows, even columns (2 x 3): columns c and c + 1 of row r; odd
        // rows and columns (2 x 2) as they are.
        const __m256i even = _mm256_add_epi32(rows[c], rows[c + 1]);
        const __m256i odd_cols = _mm256_add_epi32(KDU_S2_SUM(9 + 2 * r + c), KDU_S2_SUM(11 + 2 * r + c));
        const __m256i odd_rows = _mm256_add_epi32(KDU_S2_SUM(15 + 3 * r + c), KDU_S2_SUM(16 + 3 * r + c));
        const __m256i s = _mm256_add_epi32(_mm256_add_epi32(even, odd_cols),
                                           _mm256_add_epi32(odd_rows, KDU_S2_SUM(21 + 2 * r + c)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + 32 * (2 * r + c) + o), s);
      }
    }
#undef KDU_S2_SUM
  }
}

}  // namespace kdu_mu
