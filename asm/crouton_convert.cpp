// AVX2 forms of the 8-bit flat / crouton conversions for depths that are
// whole channel blocks (multiples of 32): every pixel's channels of a depth
// block are one 32-byte run on both sides, moved as one vector. The plain
// forms (intrinsic/to_crouton_i.cpp, from_crouton_i.cpp) stay the reference
// and serve every other depth; the exported kernels choose at run time.
#include <immintrin.h>

#include <cstdint>

#include "asm/avx2_primitives.h"
#include "asm/crouton_convert_internal.h"

namespace kdu::movement::avx2 {

namespace {

KDU_AVX2_INLINE void move32(uint8_t* d, const uint8_t* s) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)));
}
KDU_AVX2_INLINE void zero32(uint8_t* d) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_setzero_si256()); }

}  // namespace

KDU_AVX2 void to_crouton_b_deep(const CroutonView& v, uint32_t rows_per_block, const uint8_t* src) {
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
        for (uint32_t k = 0; k < nk; ++k) {
          uint8_t* d = col[k] + off;
          const uint8_t* s = p + 32 * k;
          move32(d, s);
          move32(d + 32, s + D);
          move32(d + 64, s + 2 * D);
          move32(d + 96, s + 3 * D);
        }
        continue;
      }
      for (uint32_t k = 0; k < nk; ++k) {
        uint8_t* d = col[k] + off;
        for (uint32_t q = 0; q < 4; ++q) {
          const uint32_t c = 4 * g + q;
          if (c < W) {
            move32(d + 32 * q, row + size_t{c} * D + 32 * k);
          } else {
            zero32(d + 32 * q);
          }
        }
      }
    }
  }
}

KDU_AVX2 void from_crouton_b_deep(uint8_t* out, const CroutonView& v, uint32_t rows_per_block, int32_t row_stride) {
  const uint32_t H = v.height, W = v.width, D = v.depth, nk = D / 32;
  uint8_t* const* tab = kdu::kernels::view_table(v);
  for (uint32_t r = 0; r < H; ++r) {
    uint8_t* row = out + int64_t(r) * row_stride;
    const uint32_t in_block = (r % rows_per_block) * 256;
    uint8_t* const* brow = tab + (r / rows_per_block) * v.stride_h;
    // One block column (8 pixels) at a time, one depth block at a time: a
    // block row's 256 bytes are read in order.
    for (uint32_t w0 = 0; w0 < W; w0 += 8) {
      uint8_t* const* col = brow + (w0 / 8) * v.stride_w;
      const uint32_t n = W - w0 < 8 ? W - w0 : 8;
      uint8_t* d0 = row + size_t{w0} * D;
      for (uint32_t k = 0; k < nk; ++k) {
        const uint8_t* s = col[k] + in_block;
        uint8_t* d = d0 + 32 * k;
        if (n == 8) {
          const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
          const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
          const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 64));
          const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 96));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), a);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + D), b);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 2 * D), c);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 3 * D), e);
          const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 128));
          const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 160));
          const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 192));
          const __m256i i = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 224));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * D), f);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 5 * D), g);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 6 * D), h);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 7 * D), i);
          continue;
        }
        for (uint32_t q = 0; q < n; ++q) move32(d + size_t{q} * D, s + 32 * q);
      }
    }
  }
}

}  // namespace kdu::movement::avx2
