// AVX2 form of the 8-bit fixed-ratio bilinear upscales of crouton views
// (factor 2, 4 or 8, zero offset or half-pixel centres); the plain form in
// resize_kernels.cpp is the reference.
//
// Separable, rounded once, with q = 2 factor: for each output row its two
// input rows are blended once per input column into 16-bit lanes, V = (q -
// ky) top + ky bottom + q / 2 (pmaddubsw on the interleaved rows), then each
// output column blends two of those, ((q - kx) V(n) + kx V(n + 1)) >> 2
// log2 q. The products are the four-tap weights of the plain form, the q / 2
// per blend makes its rounding constant q^2 / 2, and every sum fits its
// 16-bit lane (at most 255 q^2 + q^2 / 2), so the bits are the same.
//
// The blends are kept per unclamped input column u (the blend of column
// clamp(u)), so column c always reads V(n(c)) and V(n(c) + 1). Positions in
// units of 1 / q are 2c (+ 1 - factor with half-pixel centres), so the
// taps and weights of the 8 columns of an output block repeat from block to
// block, one block's first tap factor / 8 ... (8 / factor) columns past the
// one before: the column pass of a whole block is written out per ratio with
// its weights as constants. Rows of an output block whose taps are the same
// two input rows are blended in one pass over the input columns.
//
// The interleaving puts channels 0-7, 16-23 in the low blend and 8-15, 24-31
// in the high one; the final pack restores the order. A block cut short by
// the width, or a channel group by the depth, is built whole in a buffer and
// copied out up to its width and depth.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "kernels/resize_kernels.h"
#include "resize_crouton_pixels.h"

namespace kdu::kernels {

namespace {

using resize_pixels::clamp_to;
using resize_pixels::PixelsB;

// Tap n = floor(p / q) and weight p mod q of output index c for factor F.
template <uint32_t F, bool Half>
constexpr int32_t position(int32_t c) {
  return 2 * c + (Half ? 1 - int32_t(F) : 0);
}
template <uint32_t F, bool Half>
constexpr int32_t tap_of(int32_t c) {
  const int32_t p = position<F, Half>(c), q = 2 * int32_t(F);
  return p >= 0 ? p / q : -((-p + q - 1) / q);
}
template <uint32_t F, bool Half>
constexpr int32_t weight_of(int32_t c) {
  return position<F, Half>(c) - tap_of<F, Half>(c) * 2 * int32_t(F);
}

// The 16 lanes of one output column: ((q - k) a + k b) >> 2 log2 q.
template <uint32_t F, int32_t K>
__attribute__((target("avx2"), always_inline)) inline __m256i column16(__m256i a, __m256i b) {
  constexpr int32_t q = 2 * int32_t(F), lq = F == 2 ? 2 : (F == 4 ? 3 : 4);
  if constexpr (K == 0) {
    return _mm256_srli_epi16(a, lq);  // (q a) >> 2 lq
  } else if constexpr (2 * K == q) {
    return _mm256_srli_epi16(_mm256_add_epi16(a, b), 2 * lq - (lq - 1));  // (q / 2)(a + b) >> 2 lq
  } else {
    const __m256i s = _mm256_add_epi16(_mm256_mullo_epi16(a, _mm256_set1_epi16(short(q - K))),
                                       _mm256_mullo_epi16(b, _mm256_set1_epi16(short(K))));
    return _mm256_srli_epi16(s, 2 * lq);
  }
}

// Output column J of a block from the blends, V pointing at the blend of
// the block's first tap (two vectors per column).
template <uint32_t F, bool Half, int32_t J>
__attribute__((target("avx2"), always_inline)) inline __m256i block_column(__m256i const* V) {
  constexpr int32_t rel = tap_of<F, Half>(J) - tap_of<F, Half>(0), k = weight_of<F, Half>(J);
  const __m256i lo = column16<F, k>(V[2 * rel], V[2 * rel + 2]);
  const __m256i hi = column16<F, k>(V[2 * rel + 1], V[2 * rel + 3]);
  return _mm256_packus_epi16(lo, hi);
}

template <uint32_t F, bool Half, int32_t... J>
__attribute__((target("avx2"), always_inline)) inline void block_row(uint8_t* o, __m256i const* V,
                                                                     std::integer_sequence<int32_t, J...>) {
  ((_mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32 * J), block_column<F, Half, J>(V))), ...);
}

constexpr uint32_t kChunkBlocks = 8;

// Input column u's blends for rows i .. i + g - 1 (weights wv[row]) from its
// pixels in the two input rows.
template <uint32_t Span>
__attribute__((target("avx2"), always_inline)) inline void blend_rows(__m256i (*bl)[Span][2], uint32_t i, uint32_t g,
                                                                      __m256i const* wv, __m256i half_q, uint32_t u,
                                                                      uint8_t const* top, uint8_t const* bot) {
  const __m256i p = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(top));
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(bot));
  const __m256i lo = _mm256_unpacklo_epi8(p, c), hi = _mm256_unpackhi_epi8(p, c);
  for (uint32_t k = i; k < i + g; ++k) {
    bl[k][u][0] = _mm256_add_epi16(_mm256_maddubs_epi16(lo, wv[k]), half_q);
    bl[k][u][1] = _mm256_add_epi16(_mm256_maddubs_epi16(hi, wv[k]), half_q);
  }
}

template <uint32_t F, bool Half>
__attribute__((target("avx2"))) void fixed_up(const CroutonView* out, const CroutonView* in, int32_t start_row,
                                              int32_t start_col) {
  constexpr uint32_t q = 2 * F;
  // Taps of a chunk's first to last column: at most 8 kChunkBlocks / F + 2.
  constexpr uint32_t kSpan = 8 * kChunkBlocks / F + 2;
  constexpr int32_t kStep = 8 / int32_t(F);  // taps from one block to the next
  alignas(32) __m256i bl[8][kSpan][2];
  const PixelsB src(*in), dst(*out);
  const __m256i half_q = _mm256_set1_epi16(short(q / 2));
  for (uint32_t db = 0; db * 32 < out->depth; ++db) {
    const uint32_t n = std::min<uint32_t>(32, out->depth - db * 32);
    for (uint32_t by = 0; by * 8 < out->height; ++by) {
      const uint32_t rn = std::min<uint32_t>(8, out->height - by * 8);
      uint32_t y0[8], y1[8];
      __m256i wv[8];
      for (uint32_t i = 0; i < rn; ++i) {
        const int32_t r = int32_t(by * 8 + i);
        const int64_t t = int64_t(start_row) + tap_of<F, Half>(r);
        y0[i] = clamp_to(t, in->height);
        y1[i] = clamp_to(t + 1, in->height);
        const int32_t k = weight_of<F, Half>(r);
        wv[i] = _mm256_set1_epi16(short((k << 8) | (int32_t(q) - k)));
      }
      for (uint32_t bx0 = 0; bx0 * 8 < out->width; bx0 += kChunkBlocks) {
        const uint32_t nb = std::min<uint32_t>(kChunkBlocks, (out->width + 7) / 8 - bx0);
        // Blends of unclamped columns ua .. ua + span - 1.
        const int64_t ua = int64_t(start_col) + tap_of<F, Half>(0) + int64_t(kStep) * bx0;
        const uint32_t span = uint32_t(kStep) * (nb - 1) + uint32_t(tap_of<F, Half>(7) - tap_of<F, Half>(0)) + 2;
        for (uint32_t i = 0; i < rn;) {
          uint32_t g = 1;
          while (i + g < rn && y0[i + g] == y0[i] && y1[i + g] == y1[i]) ++g;
          // Columns ua + u: clamped to 0 for u < left, to the last column
          // from right on, in between input column ua + u.
          const uint32_t left = uint32_t(std::clamp<int64_t>(-ua, 0, span));
          const uint32_t right = uint32_t(std::clamp<int64_t>(int64_t(in->width) - ua, left, span));
          const uint32_t first = uint32_t(std::max<int64_t>(ua, 0));
          for (uint32_t u = 0; u < left; ++u)
            blend_rows(bl, i, g, wv, half_q, u, src.at(db, y0[i], 0), src.at(db, y1[i], 0));
          for (uint32_t u = left, x = first; u < right;) {
            uint8_t const* top = src.at(db, y0[i], x);
            uint8_t const* bot = src.at(db, y1[i], x);
            for (const uint32_t end = std::min(right, u + 8 - (x & 7)); u < end; ++u, ++x, top += 32, bot += 32)
              blend_rows(bl, i, g, wv, half_q, u, top, bot);
          }
          const uint32_t last = in->width - 1;
          for (uint32_t u = right; u < span; ++u)
            blend_rows(bl, i, g, wv, half_q, u, src.at(db, y0[i], last), src.at(db, y1[i], last));
          i += g;
        }
        for (uint32_t b = 0; b < nb; ++b) {
          const uint32_t bx = bx0 + b, cn = std::min<uint32_t>(8, out->width - bx * 8);
          uint8_t* o = dst.row(db, by * 8, bx);
          const bool whole = cn == 8 && n == 32;
          for (uint32_t i = 0; i < rn; ++i, o += 256) {
            __m256i const* V = bl[i][kStep * b];
            if (whole) {
              block_row<F, Half>(o, V, std::make_integer_sequence<int32_t, 8>{});
            } else {
              alignas(32) uint8_t part[256];
              block_row<F, Half>(part, V, std::make_integer_sequence<int32_t, 8>{});
              for (uint32_t j = 0; j < cn; ++j) std::memcpy(o + 32 * j, part + 32 * j, n);
            }
          }
        }
      }
    }
  }
}

}  // namespace

__attribute__((target("avx2"))) void resize_fixed_up_u8_avx2(const CroutonView* out, const CroutonView* in,
                                                             uint32_t factor, bool half, int32_t start_row,
                                                             int32_t start_col) {
  if (out->width == 0 || out->height == 0 || in->width == 0 || in->height == 0) return;
  switch (factor * 2 + (half ? 1 : 0)) {
    case 4: fixed_up<2, false>(out, in, start_row, start_col); break;
    case 5: fixed_up<2, true>(out, in, start_row, start_col); break;
    case 8: fixed_up<4, false>(out, in, start_row, start_col); break;
    case 9: fixed_up<4, true>(out, in, start_row, start_col); break;
    case 16: fixed_up<8, false>(out, in, start_row, start_col); break;
    case 17: fixed_up<8, true>(out, in, start_row, start_col); break;
    default: break;
  }
}

}  // namespace kdu::kernels
