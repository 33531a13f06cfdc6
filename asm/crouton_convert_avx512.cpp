// AVX-512 forms of the 8-bit flat / crouton conversions for depths that are
// whole channel blocks (multiples of 32). Two neighbouring pixels of a block
// row are 64 contiguous bytes of the block: each 64-byte store there is built
// from the two pixels' 32-channel runs (and, going back to flat rows, each
// pixel's two consecutive depth blocks are one 64-byte store). Same effect as
// the AVX2 and plain forms: the same bytes written, the source read exactly.
#include <immintrin.h>

#include <cstdint>

#include "asm/avx512_primitives.h"
#include "asm/crouton_convert_internal.h"

namespace kdu::movement::avx512 {

namespace {

KDU_AVX512_INLINE __m256i load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
KDU_AVX512_INLINE void store32(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
KDU_AVX512_INLINE __m512i join(__m256i lo, __m256i hi) {
  return _mm512_maskz_inserti64x4(0xFF, _mm512_castsi256_si512(lo), hi, 1);
}
KDU_AVX512_INLINE __m512i pair(const uint8_t* lo, const uint8_t* hi) { return join(load32(lo), load32(hi)); }

}  // namespace

KDU_AVX512 void to_crouton_b_deep(const CroutonView& v, uint32_t rows_per_block, const uint8_t* src) {
  const uint32_t H = v.height, W = v.width, D = v.depth, nk = D / 32;
  // Depth 32 writes whole block rows (both vectors of every block column
  // that holds a pixel); deeper tensors the vectors that hold a pixel.
  const uint32_t groups = D == 32 ? (W + 7) / 8 * 2 : (W + 3) / 4;
  const uint32_t full = W / 4;
  uint8_t* const* tab = kdu::kernels::view_table(v);
  for (uint32_t r = 0; r < H; ++r) {
    const uint8_t* row = src + size_t{r} * W * D;
    const uint32_t in_block = (r % rows_per_block) * 256;
    uint8_t* const* brow = tab + (r / rows_per_block) * v.stride_h;
    for (uint32_t g = 0; g < groups; ++g) {
      uint8_t* const* col = brow + (g / 2) * v.stride_w;
      const uint32_t off = in_block + (g % 2) * 128;
      if (g < full) {
        const uint8_t* p = row + size_t{4} * g * D;
        if (D == 32) {  // four pixels: 128 contiguous bytes on both sides
          uint8_t* d = col[0] + off;
          avx512_detail::store64(d, avx512_detail::load64(p));
          avx512_detail::store64(d + 64, avx512_detail::load64(p + 64));
          continue;
        }
        for (uint32_t k = 0; k < nk; ++k) {
          uint8_t* d = col[k] + off;
          const uint8_t* s = p + 32 * k;
          avx512_detail::store64(d, pair(s, s + D));
          avx512_detail::store64(d + 64, pair(s + 2 * D, s + 3 * D));
        }
        continue;
      }
      // The last, partial group: zeros for the pixels past the width.
      for (uint32_t k = 0; k < nk; ++k) {
        uint8_t* d = col[k] + off;
        for (uint32_t q = 0; q < 2; ++q) {
          const uint32_t c = 4 * g + 2 * q;
          const __m256i lo = c < W ? load32(row + size_t{c} * D + 32 * k) : _mm256_setzero_si256();
          const __m256i hi = c + 1 < W ? load32(row + size_t{c + 1} * D + 32 * k) : _mm256_setzero_si256();
          avx512_detail::store64(d + 64 * q, join(lo, hi));
        }
      }
    }
  }
}

KDU_AVX512 void from_crouton_b_deep(uint8_t* out, const CroutonView& v, uint32_t rows_per_block, int32_t row_stride) {
  const uint32_t H = v.height, W = v.width, D = v.depth, nk = D / 32;
  uint8_t* const* tab = kdu::kernels::view_table(v);
  for (uint32_t r = 0; r < H; ++r) {
    uint8_t* row = out + int64_t(r) * row_stride;
    const uint32_t in_block = (r % rows_per_block) * 256;
    uint8_t* const* brow = tab + (r / rows_per_block) * v.stride_h;
    for (uint32_t w0 = 0; w0 < W; w0 += 8) {
      uint8_t* const* col = brow + (w0 / 8) * v.stride_w;
      const uint32_t n = W - w0 < 8 ? W - w0 : 8;
      uint8_t* d0 = row + size_t{w0} * D;
      if (D == 32) {  // the block row's pixels are consecutive output bytes
        const uint8_t* s = col[0] + in_block;
        uint32_t q = 0;
        for (; q + 2 <= n; q += 2) avx512_detail::store64(d0 + 32 * q, avx512_detail::load64(s + 32 * q));
        if (q < n) store32(d0 + 32 * q, load32(s + 32 * q));
        continue;
      }
      uint32_t k = 0;
      for (; k + 2 <= nk; k += 2) {
        const uint8_t* s0 = col[k] + in_block;
        const uint8_t* s1 = col[k + 1] + in_block;
        uint8_t* d = d0 + 32 * k;
        for (uint32_t q = 0; q < n; ++q) avx512_detail::store64(d + size_t{q} * D, pair(s0 + 32 * q, s1 + 32 * q));
      }
      if (k < nk) {
        const uint8_t* s = col[k] + in_block;
        uint8_t* d = d0 + 32 * k;
        for (uint32_t q = 0; q < n; ++q) store32(d + size_t{q} * D, load32(s + 32 * q));
      }
    }
  }
}

}  // namespace kdu::movement::avx512
