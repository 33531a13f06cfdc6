#pragma once
// Hand-written data-movement kernels: byte copies, 2-D and 3-D strided copies,
// byte / halfword / word fills and the tile scatters through which tile writes
// store a tile into a flat tensor.
//
// All arguments are 32-bit words. Sizes are byte counts unless they say
// elements; strides are signed byte distances between the starts of
// consecutive rows (negative strides are allowed wherever a stride is taken).
// A width, row count, byte count or channel count of zero or less writes
// nothing. The kernels keep no state, allocate nothing and check nothing: the
// limits stated below are the caller's to respect. They write exactly the
// bytes they own and read only the source bytes they copy.
#include <cstdint>

#include "kdu_export.h"
#include "kernels/kernel_conventions.h"

extern "C" {

// Copies n bytes; any alignment of either pointer.
KDU_EXPORT void vmemcpy_h(void* dst, const void* src, int32_t n);

// Stores the low byte of value into n bytes.
KDU_EXPORT void vmemset_h(void* dst, uint32_t value, int32_t n);

// Copies rows rows of width bytes, row r from src + r * src_stride to
// dst + r * dst_stride. Requires rows <= 1 or both strides multiples of 128.
KDU_EXPORT void vmemcpy_2d_asm(int32_t width, int32_t rows, void* dst, int32_t dst_stride, const void* src,
                               int32_t src_stride);

// The same copy for any strides and alignments. With rows > 1 and a stride
// that is not a multiple of 128 the rows are copied in 2^(7 - t) interleaved
// groups (t = trailing zero bits of dst_stride | src_stride), group g holding
// rows g, g + 2^(7 - t), ...
KDU_EXPORT void vmemcpy_2d_general_asm(int32_t width, int32_t rows, void* dst, int32_t dst_stride,
                                       const void* src, int32_t src_stride);

// The same copy for short rows (width at most 256), any strides and alignments,
// rows in order.
KDU_EXPORT void vmemcpy_2d_short_general(int32_t width, int32_t rows, void* dst, int32_t dst_stride,
                                         const void* src, int32_t src_stride);

// Copies n_outer x n_inner rows of width bytes (width at most 256): row (i, j)
// goes from src + i * src_stride_outer + j * src_stride_inner to the same
// offsets from dst with the destination strides.
KDU_EXPORT void vmemcpy_3d_short_general(void* dst, const void* src, int32_t dst_stride_outer,
                                         int32_t src_stride_outer, int32_t dst_stride_inner,
                                         int32_t src_stride_inner, int32_t n_outer, int32_t n_inner, int32_t width);

// Fills rows rows of width elements, rows stride elements apart, with value.
// element_bytes 4 lays the whole word, 2 its low halfword twice, anything else
// its low byte four times; width and stride are scaled to bytes by
// element_bytes. The pattern is laid from vector offset 0 (byte a of memory
// gets byte a mod 4 of the pattern), so dst must be aligned to the element size.
KDU_EXPORT void vmemset_2d_h(void* dst, uint32_t value, int32_t stride, int32_t width, int32_t rows,
                             int32_t element_bytes);

// Fills rows rows of width bytes with the repeating 4-byte pattern of value,
// byte 0 of value at each row's start. Requires rows <= 1 or stride a multiple
// of 128.
KDU_EXPORT void vmemset_32_2d_asm(void* dst, uint32_t value, int32_t width, int32_t rows, int32_t stride);

// The same fill for any stride, split into interleaved row groups exactly as
// vmemcpy_2d_general_asm splits its rows; each group's pattern starts again at
// its first row.
KDU_EXPORT void vmemset_32_2d_general_asm(void* dst, uint32_t value, int32_t width, int32_t rows,
                                          int32_t stride);

// Tile scatters. The tile buffer holds 8 rows of 256 bytes; row r, column c
// starts at tile + 256 * r + 32 * E * c (E = 1, 2, 4 bytes per element), and
// the tile pointer already points at the first record to write.
// channels_rows = (channels << 16) | rows, channels at most 32, rows at most 8.
// Element (r, c, k) goes to dst + r * row_stride + c * col_stride + E * k.

// 8-bit elements, at most 8 columns.
KDU_EXPORT void scatter_tile_u8(void* dst, const void* tile, int32_t row_stride, int32_t col_stride,
                                uint32_t channels_rows, uint32_t cols);

// 16-bit elements, at most 4 columns in the low half of cols_flags. Bit 16 of
// cols_flags set: the buffer is crouton-native (in each 128-byte half of a row
// the two columns sharing it are interleaved by halfword, element (r, c, k) at
// byte 256 * r + 128 * (c / 2) + 4 * k + 2 * (c % 2)); clear: plain.
KDU_EXPORT void scatter_tile_u16(void* dst, const void* tile, int32_t row_stride, int32_t col_stride,
                                 uint32_t channels_rows, uint32_t cols_flags);

// 32-bit elements, at most 2 columns.
KDU_EXPORT void scatter_tile_u32(void* dst, const void* tile, int32_t row_stride, int32_t col_stride,
                                 uint32_t channels_rows, uint32_t cols);

}  // extern "C"
