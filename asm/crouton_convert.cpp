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

// kNk depth blocks (0: v.depth / 32 at run time): with the depth known at
// compile time every source pixel's address is an immediate offset from one
// pointer, which the eight general registers of this ABI otherwise cannot hold.
template <uint32_t kNk>
KDU_AVX2 void to_crouton_b_deep_as(const CroutonView& v, uint32_t rows_per_block, const uint8_t* src) {
  const uint32_t H = v.height, W = v.width;
  const uint32_t nk = kNk != 0 ? kNk : v.depth / 32, D = 32 * nk;
  // Depth 32 writes whole block rows (both vectors of every block column
  // that holds a pixel); deeper tensors the vectors that hold a pixel.
  const uint32_t groups = D == 32 ? (W + 7) / 8 * 2 : (W + 3) / 4;
  const uint32_t full = W / 4;
  uint8_t* const* tab = kdu::kernels::view_table(v);
  for (uint32_t r = 0; r < H; ++r) {
    const uint8_t* row = src + size_t{r} * W * D;
    const uint32_t in_block = (r % rows_per_block) * 256;
    uint8_t* const* brow = tab + (r / rows_per_block) * v.stride_h;
    // One block column (two vectors of a block row) at a time, depth block
    // by depth block: each block row's run is written in order.
    for (uint32_t g0 = 0; g0 < groups; g0 += 2) {
      uint8_t* const* col = brow + (g0 / 2) * v.stride_w;
      if (g0 + 2 <= full) {
        const uint8_t* p = row + size_t{4} * g0 * D;
        for (uint32_t k = 0; k < nk; ++k, p += 32) {
          uint8_t* d = col[k] + in_block;
          for (uint32_t q = 0; q < 8; ++q) move32(d + 32 * q, p + q * D);
        }
        continue;
      }
      const uint32_t vectors = groups - g0 < 2 ? 1 : 2;
      for (uint32_t k = 0; k < nk; ++k) {
        uint8_t* d = col[k] + in_block;
        for (uint32_t q = 0; q < 4 * vectors; ++q) {
          const uint32_t c = 4 * g0 + q;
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

}  // namespace

void to_crouton_b_deep(const CroutonView& v, uint32_t rows_per_block, const uint8_t* src) {
  switch (v.depth / 32) {
    case 1:
      return to_crouton_b_deep_as<1>(v, rows_per_block, src);
    case 2:
      return to_crouton_b_deep_as<2>(v, rows_per_block, src);
    case 3:
      return to_crouton_b_deep_as<3>(v, rows_per_block, src);
    case 4:
      return to_crouton_b_deep_as<4>(v, rows_per_block, src);
    default:
      return to_crouton_b_deep_as<0>(v, rows_per_block, src);
  }
}

namespace {

// kNk depth blocks (0: v.depth / 32 at run time), as for the packer.
template <uint32_t kNk>
KDU_AVX2 void from_crouton_b_deep_as(uint8_t* out, const CroutonView& v, uint32_t rows_per_block, int32_t row_stride) {
  const uint32_t H = v.height, W = v.width;
  const uint32_t nk = kNk != 0 ? kNk : v.depth / 32, D = 32 * nk;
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
      uint8_t* d = row + size_t{w0} * D;
      for (uint32_t k = 0; k < nk; ++k, d += 32) {
        const uint8_t* s = col[k] + in_block;
        if (n == 8) {
          for (uint32_t q = 0; q < 8; ++q) move32(d + q * D, s + 32 * q);
          continue;
        }
        for (uint32_t q = 0; q < n; ++q) move32(d + size_t{q} * D, s + 32 * q);
      }
    }
  }
}

}  // namespace

void from_crouton_b_deep(uint8_t* out, const CroutonView& v, uint32_t rows_per_block, int32_t row_stride) {
  switch (v.depth / 32) {
    case 1:
      return from_crouton_b_deep_as<1>(out, v, rows_per_block, row_stride);
    case 2:
      return from_crouton_b_deep_as<2>(out, v, rows_per_block, row_stride);
    case 3:
      return from_crouton_b_deep_as<3>(out, v, rows_per_block, row_stride);
    case 4:
      return from_crouton_b_deep_as<4>(out, v, rows_per_block, row_stride);
    default:
      return from_crouton_b_deep_as<0>(out, v, rows_per_block, row_stride);
  }
}

}  // namespace kdu::movement::avx2
