// AVX2 forms of the flat 8-bit bilinear kernels (the plain forms in
// resize_kernels.cpp are the reference).
//
// The 4x kernel: (w00 P00 + w01 P01 + w10 P10 + w11 P11 + 8) >> 4 is
// separable with one rounding: each output row blends its two input rows
// once per input column, V = (4 - i) top + i bottom + 2 (at most 1022), and
// each output column (4 - j) V(x) + j V(x + 1) (at most 4088) >> 4.
//
// The general table-driven form, both passes in 16-bit lanes, exact:
//
// Vertical, t = ((p1 << 7)(32768 - w) + (p2 << 7) w + 0x8000) >> 16 =
// (X + 256) >> 9 with X = p1 (32768 - w) + p2 w. With the nearer row as base
// (p1 when w <= 16384, else p2 with weight 32768 - w, so the weight wo is at
// most 16384), X = 32768 pb + wo (po - pb) and t = 64 pb + ((wo (po - pb) +
// 256) >> 9), the last term pmulhrsw((po - pb) << 6, wo).
//
// Horizontal, code = (((Y >> 5) + 0x8000) >> 16) = (Y + 2^20) >> 21 with Y =
// t1 (32768 - v) + t2 v = 32768 tb + vo e (base and weight chosen the same
// way, e = to - tb): the fraction of vo e / 2^15 cannot carry past a multiple
// of 64, so code = (tb + floor(vo e / 2^15) + 32) >> 6, the middle term
// pmulhw(e << 1, vo). t stays below 16321 and codes below 256, so neither
// saturation of the plain form binds. The vertical pass stores t + 32, so
// the horizontal one adds no rounding term.
//
// Each output row: the vertical pass over the input row into t, then the
// horizontal pass column by column (channels are its vector axis, 16 or 32
// at a time, the last group of a pixel overlapping the one before; depths
// below 16 go channel by channel). Depths of whole 32-channel groups keep t
// in the order the final pack undoes. Rows of fewer than 16 codes take the
// plain form.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kernels/resize_kernels.h"

namespace kdu::kernels {

namespace {

struct Lean {
  uint32_t w;  // weight of the far sample, at most 16384
  bool swap;   // the second sample is the base
};
inline Lean lean(uint32_t w) { return w <= 16384 ? Lean{w, false} : Lean{32768 - w, true}; }

// Per output column: the lean weight in 16 lanes and the element offsets in
// t of the base and the other column.
struct ColumnTap {
  uint16_t w[16];
  uint32_t base, other;
};

// t + 32 for 16 channels from the rows' codes as 64 p + 32 (the base row's
// and the other's): (64 pb + 32) + ((64 (po - pb) wo + 2^14) >> 15).
__attribute__((target("avx2"), always_inline)) inline __m256i vertical16(__m256i ab, __m256i ao, __m256i wo) {
  return _mm256_add_epi16(ab, _mm256_mulhrs_epi16(_mm256_sub_epi16(ao, ab), wo));
}

// 64 p + 32 of 16 codes.
__attribute__((target("avx2"), always_inline)) inline __m256i scaled16(uint8_t const* p) {
  const __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p)));
  return _mm256_or_si256(_mm256_slli_epi16(v, 6), _mm256_set1_epi16(32));
}

// t + 32 of a row in channel order: 16 codes at a time, the last 16 of the
// row overlapping the group before (n at least 16).
__attribute__((target("avx2"), noinline)) void vertical_row(uint16_t* t, uint8_t const* pb, uint8_t const* po,
                                                            size_t n, uint16_t w) {
  const __m256i wo = _mm256_set1_epi16(short(w));
  size_t k = 0;
  for (; k + 16 <= n; k += 16)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + k), vertical16(scaled16(pb + k), scaled16(po + k), wo));
  if (k < n) {
    k = n - 16;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + k), vertical16(scaled16(pb + k), scaled16(po + k), wo));
  }
}

// t + 32 of a row in paired order (n a multiple of 32): each 32 channels
// stored as channels 0-7 and 16-23, then 8-15 and 24-31, the order in which
// a 16-bit to 8-bit pack of the two halves gives the 32 codes in channel
// order. A code interleaved above the byte 128 is 256 p + 128, a quarter of
// it 64 p + 32.
__attribute__((target("avx2"), noinline)) void vertical_row_paired(uint16_t* t, uint8_t const* pb,
                                                                   uint8_t const* po, size_t n, uint16_t w) {
  const __m256i wo = _mm256_set1_epi16(short(w)), half = _mm256_set1_epi8(char(128));
  auto lo = [&](__m256i v) __attribute__((target("avx2"), always_inline)) {
    return _mm256_srli_epi16(_mm256_unpacklo_epi8(half, v), 2);
  };
  auto hi = [&](__m256i v) __attribute__((target("avx2"), always_inline)) {
    return _mm256_srli_epi16(_mm256_unpackhi_epi8(half, v), 2);
  };
  for (size_t k = 0; k < n; k += 32) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(pb + k));
    const __m256i o = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(po + k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + k), vertical16(lo(b), lo(o), wo));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + k + 16), vertical16(hi(b), hi(o), wo));
  }
}

// A 32-byte load kept in a register: the compiler would otherwise fold it
// into every instruction that uses it, loading it again each time (loads
// are what the horizontal pass runs short of).
__attribute__((target("avx2"), always_inline)) inline __m256i load_once(void const* p) {
  __m256i v = _mm256_loadu_si256(static_cast<__m256i const*>(p));
  asm("" : "+x"(v));
  return v;
}

// Codes (before the pack) for 16 channels from t + 32 at the base and the
// other column.
__attribute__((target("avx2"), always_inline)) inline __m256i horizontal16(uint16_t const* tb, uint16_t const* to,
                                                                           __m256i vo) {
  const __m256i b = load_once(tb);
  const __m256i o = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(to));
  const __m256i q = _mm256_mulhi_epi16(_mm256_slli_epi16(_mm256_sub_epi16(o, b), 1), vo);
  return _mm256_srli_epi16(_mm256_add_epi16(b, q), 6);
}

// An output row from t in paired order, column by column, a column's taps
// loaded once for all its 32-channel groups.
__attribute__((target("avx2"), noinline)) void horizontal_row_paired(uint8_t* o, uint16_t const* t,
                                                                     ColumnTap const* col, uint32_t cols,
                                                                     uint32_t depth) {
  ColumnTap const* const end = col + cols;
  for (ColumnTap const* c = col; c != end; ++c, o += depth) {
    const __m256i vo = load_once(c->w);
    uint16_t const* tb = t + c->base;
    uint16_t const* to = t + c->other;
    for (uint32_t d = 0; d < depth; d += 32)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + d), _mm256_packus_epi16(horizontal16(tb + d, to + d, vo),
                                                                                horizontal16(tb + d + 16, to + d + 16, vo)));
  }
}

// An output row from t in channel order (depth at least 16), column by
// column: whole 32-channel groups, then the rest of the pixel as one group
// of 32 or 16 ending at its last channel (overlapping the group before).
__attribute__((target("avx2"), noinline)) void horizontal_row(uint8_t* o, uint16_t const* t, ColumnTap const* col,
                                                              uint32_t cols, uint32_t depth) {
  ColumnTap const* const end = col + cols;
  const uint32_t whole = depth / 32 * 32, rest = depth - whole;
  for (ColumnTap const* c = col; c != end; ++c, o += depth) {
    const __m256i vo = load_once(c->w);
    uint16_t const* tb = t + c->base;
    uint16_t const* to = t + c->other;
    auto put32 = [&](uint32_t k) __attribute__((target("avx2"), always_inline)) {
      const __m256i lo = horizontal16(tb + k, to + k, vo), hi = horizontal16(tb + k + 16, to + k + 16, vo);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + k), _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8));
    };
    auto put16 = [&](uint32_t k) __attribute__((target("avx2"), always_inline)) {
      const __m256i v = horizontal16(tb + k, to + k, vo);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k),
                       _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
    };
    for (uint32_t d = 0; d < whole; d += 32) put32(d);
    if (rest > 16 && whole > 0) {
      put32(depth - 32);
    } else {
      if (rest > 16) put16(0);
      if (rest > 0) put16(depth - 16);
    }
  }
}

// The 4x kernel's column blend of 16 channels, shifted by 4.
__attribute__((target("avx2"), always_inline)) inline __m256i x4_columns16(uint16_t const* p0, uint16_t const* p1,
                                                                           __m256i wl, __m256i wr) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p0));
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p1));
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(a, wl), _mm256_mullo_epi16(c, wr)), 4);
}

// The four output columns between two input columns for 16 channels, from
// their blends a and b (weights (4, 0), (3, 1), (2, 2), (1, 3), shifted by
// 4: a >> 2, (a + b) >> 3 exactly).
struct X4Group {
  __m256i c0, c1, c2, c3;
};
__attribute__((target("avx2"), always_inline)) inline X4Group x4_group(uint16_t const* p0, uint16_t const* p1) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p0));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p1));
  const __m256i a3 = _mm256_add_epi16(_mm256_slli_epi16(a, 1), a), b3 = _mm256_add_epi16(_mm256_slli_epi16(b, 1), b);
  return X4Group{_mm256_srli_epi16(a, 2), _mm256_srli_epi16(_mm256_add_epi16(a3, b), 4),
                 _mm256_srli_epi16(_mm256_add_epi16(a, b), 3), _mm256_srli_epi16(_mm256_add_epi16(a, b3), 4)};
}

__attribute__((target("avx2"), always_inline)) inline void x4_group32(uint8_t* o, uint16_t const* p0,
                                                                      uint16_t const* p1, uint32_t depth) {
  const X4Group lo = x4_group(p0, p1), hi = x4_group(p0 + 16, p1 + 16);
  auto put = [](uint8_t* dst, __m256i l, __m256i h) __attribute__((target("avx2"), always_inline)) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permute4x64_epi64(_mm256_packus_epi16(l, h), 0xD8));
  };
  put(o, lo.c0, hi.c0);
  put(o + depth, lo.c1, hi.c1);
  put(o + 2 * depth, lo.c2, hi.c2);
  put(o + 3 * depth, lo.c3, hi.c3);
}

__attribute__((target("avx2"), always_inline)) inline void x4_group16(uint8_t* o, uint16_t const* p0,
                                                                      uint16_t const* p1, uint32_t depth) {
  const X4Group g = x4_group(p0, p1);
  auto put = [](uint8_t* dst, __m256i s) __attribute__((target("avx2"), always_inline)) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                     _mm_packus_epi16(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1)));
  };
  put(o, g.c0);
  put(o + depth, g.c1);
  put(o + 2 * depth, g.c2);
  put(o + 3 * depth, g.c3);
}

}  // namespace

__attribute__((target("avx2"))) void resize_general_flat_u8_avx2(uint8_t* out, uint8_t const* in, uint32_t batches,
                                                                 uint32_t in_height, uint32_t in_width,
                                                                 uint32_t rows, uint32_t cols, uint32_t depth,
                                                                 ResizeFlatTaps const& taps) {
  const size_t in_row = size_t(in_width) * depth;
  if (in_row < 16) {
    resize_general_flat_u8_plain(out, in, batches, in_height, in_width, rows, cols, depth, taps);
    return;
  }
  // Whole 32-channel groups keep t in paired order.
  const bool paired = depth % 32 == 0;
  // t on a 64-byte boundary: the horizontal pass's 32-byte loads then stay
  // inside cache lines.
  std::vector<uint16_t> t_store(in_row + 32);
  uint16_t* const t = t_store.data() + (-reinterpret_cast<uintptr_t>(t_store.data()) & 63) / 2;
  std::vector<ColumnTap> col(cols);
  for (uint32_t c = 0; c < cols; ++c) {
    const Lean l = lean(taps.wc[c]);
    const uint32_t a = taps.c0[c] * depth, b = taps.c1[c] * depth;
    std::fill_n(col[c].w, 16, uint16_t(l.w));
    col[c].base = l.swap ? b : a;
    col[c].other = l.swap ? a : b;
  }
  for (uint32_t b = 0; b < batches; ++b)
    for (uint32_t r = 0; r < rows; ++r) {
      const Lean l = lean(taps.wr[r]);
      uint8_t const* p1 = in + (size_t(b) * in_height + taps.r0[r]) * in_row;
      uint8_t const* p2 = in + (size_t(b) * in_height + taps.r1[r]) * in_row;
      uint8_t const* pb = l.swap ? p2 : p1;
      uint8_t const* po = l.swap ? p1 : p2;
      uint8_t* orow = out + (size_t(b) * rows + r) * cols * depth;
      if (paired) {
        vertical_row_paired(t, pb, po, in_row, uint16_t(l.w));
        horizontal_row_paired(orow, t, col.data(), cols, depth);
        continue;
      }
      vertical_row(t, pb, po, in_row, uint16_t(l.w));
      if (depth >= 16) {
        horizontal_row(orow, t, col.data(), cols, depth);
        continue;
      }
      // Short pixels: the same arithmetic channel by channel.
      for (uint32_t c = 0; c < cols; ++c) {
        const int32_t vo = int32_t(col[c].w[0]);
        for (uint32_t d = 0; d < depth; ++d) {
          const int32_t tb = t[col[c].base + d], e = int32_t(t[col[c].other + d]) - tb;
          orow[size_t(c) * depth + d] = uint8_t((tb + ((2 * e * vo) >> 16)) >> 6);
        }
      }
    }
}

__attribute__((target("avx2"))) void resize_bilinear_flat_u8_x4_avx2(uint8_t* out, uint8_t const* in,
                                                                     uint32_t batches, uint32_t out_rows,
                                                                     uint32_t out_width, uint32_t in_height,
                                                                     uint32_t in_width, uint32_t depth,
                                                                     int32_t start_row) {
  if (depth < 16) {
    resize_bilinear_flat_u8_x4_plain(out, in, batches, out_rows, out_width, in_height, in_width, depth, start_row);
    return;
  }
  const size_t in_row = size_t(in_width) * depth, out_row = size_t(out_width) * depth;
  std::vector<uint16_t> v(in_row);
  const __m256i two = _mm256_set1_epi16(2);
  __m256i wl[4], wr[4];
  for (int j = 0; j < 4; ++j) {
    wl[j] = _mm256_set1_epi16(short(4 - j));
    wr[j] = _mm256_set1_epi16(short(j));
  }
  for (uint32_t b = 0; b < batches; ++b) {
    uint8_t const* ib = in + size_t(b) * in_height * in_row;
    uint8_t* ob = out + size_t(b) * out_rows * out_row;
    for (uint32_t R = 0; R < out_rows; ++R) {
      const uint32_t r = uint32_t(start_row) + R / 4, i = R % 4;
      const uint32_t r1 = std::min(r + 1, in_height - 1);
      uint8_t const* t = ib + size_t(r) * in_row;
      uint8_t const* u = ib + size_t(r1) * in_row;
      const __m256i wt = _mm256_set1_epi16(short(4 - i)), wb = _mm256_set1_epi16(short(i));
      for (size_t e = 0;; e += 16) {
        const size_t k = std::min(e, in_row - 16);
        const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(t + k)));
        const __m256i c = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(u + k)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(v.data() + k),
                            _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(a, wt), _mm256_mullo_epi16(c, wb)), two));
        if (k + 16 >= in_row) break;
      }
      uint8_t* o = ob + size_t(R) * out_row;
      // Whole groups of four output columns on input columns x and x + 1.
      uint32_t C = 0;
      for (; C + 4 <= out_width && C / 4 + 1 < in_width; C += 4, o += 4 * size_t(depth)) {
        uint16_t const* p0 = v.data() + size_t(C / 4) * depth;
        uint32_t d = 0;
        for (; d + 32 <= depth; d += 32) x4_group32(o + d, p0 + d, p0 + d + depth, depth);
        for (; d < depth; d += 16) {
          const uint32_t k = std::min(d, depth - 16);
          x4_group16(o + k, p0 + k, p0 + depth + k, depth);
        }
      }
      for (; C < out_width; ++C, o += depth) {
        const uint32_t x = C / 4, j = C % 4, x1 = std::min(x + 1, in_width - 1);
        uint16_t const* p0 = v.data() + size_t(x) * depth;
        uint16_t const* p1 = v.data() + size_t(x1) * depth;
        uint32_t d = 0;
        for (; d + 32 <= depth; d += 32)
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + d),
                              _mm256_permute4x64_epi64(_mm256_packus_epi16(x4_columns16(p0 + d, p1 + d, wl[j], wr[j]),
                                                                           x4_columns16(p0 + d + 16, p1 + d + 16, wl[j], wr[j])),
                                                       0xD8));
        for (; d < depth; d += 16) {
          const uint32_t k = std::min(d, depth - 16);
          const __m256i s = x4_columns16(p0 + k, p1 + k, wl[j], wr[j]);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k),
                           _mm_packus_epi16(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1)));
        }
      }
    }
  }
}

}  // namespace kdu::kernels
