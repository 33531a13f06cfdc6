#pragma once
// Internal forms of the data-movement kernels. Every exported kernel has a
// plain form (straight loops, the reference) and, for the hot ones, an AVX2
// form and, for some, an AVX-512 form with the same arguments and the same
// effect, chosen at run time (AVX-512 where the CPU has it, else AVX2).
#include <cstdint>

#include "asm/cpu_features.h"

namespace kdu::movement {

// A copy of rows rows, each row with its own copy (any strides), in row order.
using RowsCopyFn = void (*)(int32_t width, int32_t rows, uint8_t* dst, int32_t dst_stride, const uint8_t* src,
                            int32_t src_stride);
// A fill of rows rows with a 4-byte pattern, byte 0 of the pattern at each
// row's start, in row order.
using RowsFill32Fn = void (*)(uint8_t* dst, uint32_t pattern, int32_t width, int32_t rows, int32_t stride);

// Rows r, r + k, r + 2k ... of a strided walk keep the same alignment within a
// 128-byte vector when k = 2^(7 - t), t the trailing zero bits of the strides'
// bitwise or (t <= 6 when the or is not a multiple of 128). Returns 1 when the
// strides keep every row at the same alignment.
inline int32_t alignment_group_count(uint32_t stride_bits) {
  const uint32_t low = stride_bits & 127u;
  if (low == 0) return 1;
  return int32_t{1} << (7 - __builtin_ctz(low));
}

// The split of the general 2-D copy and fill: min(k, rows) calls of the row
// kernel, call g starting at row g with strides k times the row strides; with
// rows = a * k + m, the first m calls get a + 1 rows and the others a rows.
void copy_2d_groups(RowsCopyFn rows_fn, int32_t width, int32_t rows, uint8_t* dst, int32_t dst_stride,
                    const uint8_t* src, int32_t src_stride);
void fill32_2d_groups(RowsFill32Fn rows_fn, uint8_t* dst, uint32_t pattern, int32_t width, int32_t rows,
                      int32_t stride);

// True when the order in which rows are copied cannot change the result: the
// destination rows are pairwise disjoint and no destination byte is a source byte.
bool copy_rows_order_free(int32_t width, int32_t rows, const uint8_t* dst, int32_t dst_stride, const uint8_t* src,
                          int32_t src_stride);

namespace avx512 {
void vmemcpy_h(uint8_t* dst, const uint8_t* src, int32_t n);
void scatter_tile_u8(uint8_t* dst, const uint8_t* tile, int32_t row_stride, int32_t col_stride,
                     uint32_t channels_rows, uint32_t cols);
}  // namespace avx512

namespace plain {
void vmemcpy_h(uint8_t* dst, const uint8_t* src, int32_t n);
void copy_rows(int32_t width, int32_t rows, uint8_t* dst, int32_t dst_stride, const uint8_t* src,
               int32_t src_stride);
void vmemcpy_2d_general(int32_t width, int32_t rows, uint8_t* dst, int32_t dst_stride, const uint8_t* src,
                        int32_t src_stride);
void vmemcpy_3d(uint8_t* dst, const uint8_t* src, int32_t dst_stride_outer, int32_t src_stride_outer,
                int32_t dst_stride_inner, int32_t src_stride_inner, int32_t n_outer, int32_t n_inner, int32_t width);
void vmemset_h(uint8_t* dst, uint32_t value, int32_t n);
void vmemset_2d(uint8_t* dst, uint32_t value, int32_t stride, int32_t width, int32_t rows, int32_t element_bytes);
void fill32_rows(uint8_t* dst, uint32_t pattern, int32_t width, int32_t rows, int32_t stride);
void vmemset_32_2d_general(uint8_t* dst, uint32_t pattern, int32_t width, int32_t rows, int32_t stride);
void scatter_tile_u8(uint8_t* dst, const uint8_t* tile, int32_t row_stride, int32_t col_stride,
                     uint32_t channels_rows, uint32_t cols);
void scatter_tile_u16(uint8_t* dst, const uint8_t* tile, int32_t row_stride, int32_t col_stride,
                      uint32_t channels_rows, uint32_t cols_flags);
void scatter_tile_u32(uint8_t* dst, const uint8_t* tile, int32_t row_stride, int32_t col_stride,
                      uint32_t channels_rows, uint32_t cols);
}  // namespace plain

// Only to be called when cpu_has_avx2() is true.
namespace avx2 {
void vmemcpy_h(uint8_t* dst, const uint8_t* src, int32_t n);
void copy_rows(int32_t width, int32_t rows, uint8_t* dst, int32_t dst_stride, const uint8_t* src,
               int32_t src_stride);
void vmemcpy_2d_general(int32_t width, int32_t rows, uint8_t* dst, int32_t dst_stride, const uint8_t* src,
                        int32_t src_stride);
void vmemcpy_3d(uint8_t* dst, const uint8_t* src, int32_t dst_stride_outer, int32_t src_stride_outer,
                int32_t dst_stride_inner, int32_t src_stride_inner, int32_t n_outer, int32_t n_inner, int32_t width);
void vmemset_h(uint8_t* dst, uint32_t value, int32_t n);
void vmemset_2d(uint8_t* dst, uint32_t value, int32_t stride, int32_t width, int32_t rows, int32_t element_bytes);
void fill32_rows(uint8_t* dst, uint32_t pattern, int32_t width, int32_t rows, int32_t stride);
void vmemset_32_2d_general(uint8_t* dst, uint32_t pattern, int32_t width, int32_t rows, int32_t stride);
void scatter_tile_u8(uint8_t* dst, const uint8_t* tile, int32_t row_stride, int32_t col_stride,
                     uint32_t channels_rows, uint32_t cols);
void scatter_tile_u16(uint8_t* dst, const uint8_t* tile, int32_t row_stride, int32_t col_stride,
                      uint32_t channels_rows, uint32_t cols_flags);
void scatter_tile_u32(uint8_t* dst, const uint8_t* tile, int32_t row_stride, int32_t col_stride,
                      uint32_t channels_rows, uint32_t cols);
}  // namespace avx2

// Field decoding of the scatter kernels' packed words: 16-bit signed counts,
// so that a count of zero or less writes nothing.
inline int32_t tile_rows(uint32_t channels_rows) { return static_cast<int16_t>(channels_rows & 0xFFFFu); }
inline int32_t tile_channels(uint32_t channels_rows) { return static_cast<int16_t>(channels_rows >> 16); }

}  // namespace kdu::movement
