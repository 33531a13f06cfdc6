#pragma once
// Fast gathers of a tile from a flat rank-4 tensor: 1-, 2- and 4-byte
// elements. Each copies, for every row r < rows and column c < cols, the whole
// 32-channel column segment (32 * E bytes) at src + r * row_stride +
// c * col_stride into the tile buffer at dst + 256 * r + 32 * E * c.
//
// The tile buffer is 128-byte aligned; dst may point at any column record of
// it. The kernels read exactly the segments they copy (the caller's page test
// is about the vector over-read a DSP implementation may do), keep no state
// and check nothing.
#include <cstdint>

extern "C" {

void tile_read_flat_b_vec(void* dst, const void* src, uint32_t row_stride, uint32_t col_stride, uint32_t rows,
                          uint32_t cols);

// Bit 16 of cols asks for the pair-interleaved order: in every 128-byte half
// of a tile row the two columns sharing it are interleaved by halfword
// (channel k of the even column at byte 4k, of the odd column at 4k + 2). The
// column a record belongs to is taken from its position in the buffer: the
// plain position dst + 256 * r + 64 * c lies in the half it is written to, and
// bit 6 of that address tells the odd column of the pair.
void tile_read_flat_h_vec(void* dst, const void* src, uint32_t row_stride, uint32_t col_stride, uint32_t rows,
                          uint32_t cols);

void tile_read_flat_w_vec(void* dst, const void* src, uint32_t row_stride, uint32_t col_stride, uint32_t rows,
                          uint32_t cols);

}  // extern "C"
