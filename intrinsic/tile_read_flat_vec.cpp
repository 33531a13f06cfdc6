// Fast gathers of flat tiles: whole 32-channel column segments copied into the
// column records of a tile buffer.
#include <immintrin.h>

#include <cstring>

#include "asm/movement_internal.h"
#include "intrinsic/tile_read_flat_internal.h"
#include "kernels/tile_read_flat.h"

namespace {

// The row pitch of the tile in bytes, the same for each element size: it holds eight 32-byte, four
// 64-byte or two 128-byte segments. A larger column count would run into the next tile row.
constexpr uint32_t kTileRowBytes = 256;

// Packs the segments of each row side by side, whatever their spacing in the source. Bytes of a
// tile row past cols * SegBytes keep their old contents.
template <uint32_t SegBytes>
inline void gather_plain(uint8_t* dst, const uint8_t* src, uint32_t row_stride, uint32_t col_stride, uint32_t rows,
                         uint32_t cols) {
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* s = src + r * row_stride;
    uint8_t* d = dst + r * kTileRowBytes;
    if (col_stride == SegBytes) {
      std::memcpy(d, s, SegBytes * cols);  // the segments of a row are contiguous
      continue;
    }
    for (uint32_t c = 0; c < cols; ++c) std::memcpy(d + c * SegBytes, s + c * col_stride, SegBytes);
  }
}

// One 32-halfword segment into its lanes of a pair-interleaved half row.
inline void put_interleaved(uint8_t* plain_pos, const uint8_t* s) {
  // The address itself selects the lanes: rounding down to 128 finds the half row, and bit 64
  // picks the odd halfwords. This needs a tile buffer aligned to 128 bytes. Row offset 192, for
  // example, gives the half at 128 and writes halfwords at 130, 134 and so on up to 254.
  const uintptr_t a = reinterpret_cast<uintptr_t>(plain_pos);
  uint8_t* half = reinterpret_cast<uint8_t*>(a & ~uintptr_t{127});
  const uint32_t odd = (a & 64u) != 0 ? 1u : 0u;
  uint16_t v[32];
  std::memcpy(v, s, sizeof v);
  uint8_t* p = half + 2 * odd;
  // Each copy writes 2 bytes and steps over the other 2, so the partner segment survives and the
  // two may be written in either order.
  for (uint32_t k = 0; k < 32; ++k) std::memcpy(p + 4 * k, &v[k], 2);
}

}  // namespace

namespace kdu::tile_gather {

void plain::read_flat_b(uint8_t* dst, const uint8_t* src, uint32_t row_stride, uint32_t col_stride, uint32_t rows,
                        uint32_t cols) {
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t c = 0; c < cols; ++c)
      for (uint32_t k = 0; k < 32; ++k) dst[r * kTileRowBytes + 32 * c + k] = src[r * row_stride + c * col_stride + k];
}

// Two 32-byte segments per 64-byte store; an odd last segment alone. Every
// load reads exactly one segment.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void avx512::read_flat_b(uint8_t* dst, const uint8_t* src,
                                                                               uint32_t row_stride,
                                                                               uint32_t col_stride, uint32_t rows,
                                                                               uint32_t cols) {
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* s = src + r * row_stride;
    uint8_t* d = dst + r * kTileRowBytes;
    uint32_t c = 0;
    if (col_stride == 32) {
      // Adjacent segments need no assembling: one 64-byte load covers exactly two of them.
      for (; c + 2 <= cols; c += 2) _mm512_storeu_si512(d + 32 * c, _mm512_loadu_si512(s + 32 * c));
    } else {
      for (; c + 2 <= cols; c += 2) {
        // Spaced segments are loaded separately, because a single 64-byte load would take in bytes
        // that lie between them.
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + c * col_stride));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + (c + 1) * col_stride));
        // The mask 0xFF keeps all eight 64-bit lanes, so nothing is zeroed. The insert fills the
        // upper half, which the cast leaves undefined.
        _mm512_storeu_si512(d + 32 * c, _mm512_maskz_inserti64x4(0xFF, _mm512_castsi256_si512(lo), hi, 1));
      }
    }
    // With cols = 5 the pairs end at c = 4, and this 32-byte store writes the last segment without
    // touching the column after it.
    if (c < cols)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32 * c),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + c * col_stride)));
  }
}

}  // namespace kdu::tile_gather

extern "C" {

void tile_read_flat_b_vec(void* dst, const void* src, uint32_t row_stride, uint32_t col_stride, uint32_t rows,
                          uint32_t cols) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  // The check must come before the call, since the AVX-512 instructions would fault on a CPU
  // without them. Both branches store the same bytes.
  if (kdu::movement::cpu_has_avx512()) {
    kdu::tile_gather::avx512::read_flat_b(d, s, row_stride, col_stride, rows, cols);
    return;
  }
  gather_plain<32>(d, s, row_stride, col_stride, rows, cols);
}

void tile_read_flat_h_vec(void* dst, const void* src, uint32_t row_stride, uint32_t col_stride, uint32_t rows,
                          uint32_t cols) {
  // cols carries two things: the segment count in its low 16 bits and the interleave flag in bit
  // 16. 0x10004 means four segments, interleaved in pairs.
  const uint32_t ncols = cols & 0xFFFFu;
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  if ((cols & 0x10000u) == 0) {
    gather_plain<64>(d, s, row_stride, col_stride, rows, ncols);
    return;
  }
  // Columns 0 and 1 share the first 128 bytes of the row as even and odd halfwords, columns 2 and
  // 3 the second. With an odd count, the unused lanes of the last half keep their old contents.
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t c = 0; c < ncols; ++c)
      put_interleaved(d + r * kTileRowBytes + 64 * c, s + r * row_stride + c * col_stride);
}

// Here cols is a plain count with no flag bit, and two 128-byte segments already fill a tile row.
void tile_read_flat_w_vec(void* dst, const void* src, uint32_t row_stride, uint32_t col_stride, uint32_t rows,
                          uint32_t cols) {
  gather_plain<128>(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), row_stride, col_stride, rows,
                    cols);
}

}  // extern "C"
