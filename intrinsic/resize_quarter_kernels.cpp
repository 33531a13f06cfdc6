// The 8-bit bilinear slice step with quarter weights (ResizeQuarterPlan):
// the plain form (the reference) and an AVX2 form computing the same bits.
//
// AVX2: the four taps of an output pixel in one pass. The pixels of the two
// column taps are interleaved per row tap, and pmaddubsw with the byte pairs
// ((4 - ky)(4 - kx), (4 - ky) kx) and (ky (4 - kx), ky kx) gives both rows'
// sums in 16-bit lanes (together at most 16 x 255); (s + 8) >> 4 by
// pmulhrsw, and the pack restores the channel order the interleaving split
// (0-7, 16-23 low, 8-15, 24-31 high). Output rows on the same two input rows
// share the interleaved pixels, and so do output columns on the same column
// taps (an upscale's neighbours). Runs of one or two such rows are written
// out.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "kernels/resize_kernels.h"

namespace kdu::kernels {

void resize_quarter_u8_plain(ResizeQuarterPlan const& p) {
  for (uint32_t y = 0; y < p.rows; ++y) {
    const uint32_t ky = p.row_k[y];
    for (uint32_t x = 0; x < p.cols; ++x) {
      const uint32_t kx = p.col_k[x], j = p.col_tap[x];
      uint8_t const *p00 = p.in_px[0][y][j] + p.in_add, *p01 = p.in_px[0][y][j + 1] + p.in_add;
      uint8_t const *p10 = p.in_px[1][y][j] + p.in_add, *p11 = p.in_px[1][y][j + 1] + p.in_add;
      uint8_t* o = p.out_px[y][x] + p.out_add[y];
      for (uint32_t c = 0; c < p.channels; ++c) {
        const uint32_t top = (4 - kx) * p00[c] + kx * p01[c], bottom = (4 - kx) * p10[c] + kx * p11[c];
        o[c] = uint8_t(((4 - ky) * top + ky * bottom + 8) >> 4);
      }
    }
  }
}

namespace {

// Byte pairs (first tap, second tap) of the top and bottom row for ky, kx:
// entry 5 ky + kx, as 16-bit words.
struct QuarterWeights {
  alignas(32) uint16_t w[25][2][16];
};
constexpr QuarterWeights make_quarter_weights() {
  QuarterWeights t{};
  for (unsigned ky = 0; ky < 5; ++ky)
    for (unsigned kx = 0; kx < 5; ++kx)
      for (unsigned r = 0; r < 2; ++r) {
        const unsigned wy = r == 0 ? 4 - ky : ky;
        const uint16_t pair = uint16_t((wy * (4 - kx)) | ((wy * kx) << 8));
        for (unsigned i = 0; i < 16; ++i) t.w[5 * ky + kx][r][i] = pair;
      }
  return t;
}
constexpr QuarterWeights kQuarterWeights = make_quarter_weights();

__attribute__((target("avx2"), always_inline)) inline __m256i load32(uint8_t const* p) {
  return _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p));
}

// The interleaved pixels of one column tap pair, top and bottom row.
struct Taps {
  __m256i tl, th, bl, bh;
};

__attribute__((target("avx2"), always_inline)) inline Taps taps_at(uint8_t const* const* top,
                                                                   uint8_t const* const* bottom, uint32_t j,
                                                                   uint32_t add) {
  const __m256i a = load32(top[j] + add), b = load32(top[j + 1] + add);
  const __m256i c = load32(bottom[j] + add), d = load32(bottom[j + 1] + add);
  return Taps{_mm256_unpacklo_epi8(a, b), _mm256_unpackhi_epi8(a, b), _mm256_unpacklo_epi8(c, d),
              _mm256_unpackhi_epi8(c, d)};
}

// The 32 codes of one output pixel, w the row's and column's weight pair.
__attribute__((target("avx2"), always_inline)) inline __m256i blend(Taps const& t, uint16_t const (*w)[16]) {
  const __m256i w0 = _mm256_load_si256(reinterpret_cast<__m256i const*>(w[0]));
  const __m256i w1 = _mm256_load_si256(reinterpret_cast<__m256i const*>(w[1]));
  // (s + 8) >> 4 in one step: pmulhrsw by 2^11 gives ((s 2^11 >> 14) + 1)
  // >> 1 = ((s >> 3) + 1) >> 1, which is (s + 8) >> 4 for every s >= 0.
  const __m256i round_shift = _mm256_set1_epi16(1 << 11);
  const __m256i lo = _mm256_add_epi16(_mm256_maddubs_epi16(t.tl, w0), _mm256_maddubs_epi16(t.bl, w1));
  const __m256i hi = _mm256_add_epi16(_mm256_maddubs_epi16(t.th, w0), _mm256_maddubs_epi16(t.bh, w1));
  return _mm256_packus_epi16(_mm256_mulhrs_epi16(lo, round_shift), _mm256_mulhrs_epi16(hi, round_shift));
}

template <bool Whole>
__attribute__((target("avx2"), always_inline)) inline void put(uint8_t* o, __m256i v, uint32_t channels) {
  if (Whole) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v);
  } else {
    alignas(32) uint8_t part[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(part), v);
    std::memcpy(o, part, channels);
  }
}

// Output rows y .. y + g - 1 (on the same input rows); G = g when 1 or 2,
// else 0 (a loop over the rows); Whole: 32 channels.
template <uint32_t G, bool Whole>
__attribute__((target("avx2"))) void quarter_rows(ResizeQuarterPlan const& p, uint32_t y, uint32_t g) {
  uint8_t const* const* top = p.in_px[0][y];
  uint8_t const* const* bottom = p.in_px[1][y];
  uint16_t const(*w0)[2][16] = kQuarterWeights.w + 5 * p.row_k[y];
  uint16_t const(*w1)[2][16] = kQuarterWeights.w + 5 * p.row_k[y + (G == 2 ? 1 : 0)];
  uint8_t* const* o0 = p.out_px[y];
  uint8_t* const* o1 = p.out_px[y + (G == 2 ? 1 : 0)];
  const uint32_t a0 = p.out_add[y], a1 = p.out_add[y + (G == 2 ? 1 : 0)], n = p.channels;
  // Runs of output columns on one column tap pair.
  for (uint32_t x = 0; x < p.cols;) {
    const uint32_t j = p.col_tap[x];
    const Taps t = taps_at(top, bottom, j, p.in_add);
    do {
      const uint32_t kx = p.col_k[x];
      if constexpr (G == 0) {
        for (uint32_t k = y; k < y + g; ++k)
          put<Whole>(p.out_px[k][x] + p.out_add[k], blend(t, kQuarterWeights.w[5 * p.row_k[k] + kx]), n);
      } else {
        put<Whole>(o0[x] + a0, blend(t, w0[kx]), n);
        if constexpr (G == 2) put<Whole>(o1[x] + a1, blend(t, w1[kx]), n);
      }
      ++x;
    } while (x < p.cols && p.col_tap[x] == j);
  }
}

template <bool Whole>
__attribute__((target("avx2"))) void quarter_all(ResizeQuarterPlan const& p) {
  for (uint32_t y = 0; y < p.rows;) {
    uint32_t g = 1;
    while (y + g < p.rows && p.in_px[0][y + g] == p.in_px[0][y] && p.in_px[1][y + g] == p.in_px[1][y]) ++g;
    if (g == 1) {
      quarter_rows<1, Whole>(p, y, 1);
    } else if (g == 2) {
      quarter_rows<2, Whole>(p, y, 2);
    } else {
      quarter_rows<0, Whole>(p, y, g);
    }
    y += g;
  }
}

}  // namespace

__attribute__((target("avx2"))) void resize_quarter_u8_avx2(ResizeQuarterPlan const& p) {
  if (p.channels == 32) {
    quarter_all<true>(p);
  } else {
    quarter_all<false>(p);
  }
}

ResizeQuarterFn resize_quarter_u8() {
  static const ResizeQuarterFn fn = resize_avx2_available() ? &resize_quarter_u8_avx2 : &resize_quarter_u8_plain;
  return fn;
}

}  // namespace kdu::kernels
