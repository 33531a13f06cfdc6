#pragma once
// Index of the largest (or smallest) channel of every pixel of an 8-bit
// crouton tensor.
#include <cstdint>

#include "kdu_export.h"
#include "kernels/kernel_conventions.h"

extern "C" {

// For every pixel of the view (height rows of width pixels, counted from the
// corner of the view's first block) writes, row-major as one int32 per pixel,
// the index (0 to depth - 1) of the channel with the largest value
// (max_flag != 0) or the smallest (max_flag == 0); among equal values the
// lowest index wins. rows_per_block is 8.
void cwu_argminmax_depth_crouton_b(int32_t* out, const CroutonView* in, uint32_t rows_per_block, uint32_t max_flag);

// The same over a flat row of 8-bit pixels: pixel p's depth channels are the
// bytes in[p * depth] to in[p * depth + depth - 1]; out[p] is the index. The
// keys are those of the crouton kernel (16 bits per 32-channel block, widened
// to 32 bits across blocks).
void argminmax_depth_flat_b(int32_t* out, const uint8_t* in, uint32_t pixels, uint32_t depth, uint32_t max_flag);

// A 16-bit crouton view (blocks of 8 rows x 4 columns x 32 channels, the two
// columns of a pair interleaved by channel): for every pixel, row-major, the
// index of the largest (max_flag != 0) or smallest unsigned halfword over the
// depth, the lowest index among equal values, by direct comparison of the
// values.
void argminmax_depth_crouton_h(int32_t* out, const CroutonView* in, uint32_t rows_per_block, uint32_t max_flag);
// The same answer through 32-bit keys: the halfword flipped (x ^ 0x7FFF for
// the maximum, x ^ 0x8000 for the minimum) and read as a signed 16-bit value
// in the top half, the channel (below 65536) in the low half; the smallest
// key wins.
void argminmax_depth_crouton_h_keys(int32_t* out, const CroutonView* in, uint32_t rows_per_block,
                                    uint32_t max_flag);

}  // extern "C"

extern "C" {

// The same for views of at most 32 channels (one depth chunk per pixel):
// mode 0 the smallest, any other mode the largest.
KDU_EXPORT void cwu_argminmax_depth_dLE32_crouton_b(int32_t* out, const CroutonView* in, uint32_t rows_per_block,
                                                    uint32_t mode);

// Whole 2048-byte blocks: for every pixel of block i of the input table
// (depth channels of 32), the winning channel index is written into channel
// 0 of the same pixel of block i of the output table, and channels 1..31 of
// the output pixel are written 0.
KDU_EXPORT void cwu_argminmax_depth_short_b(uint8_t* const* out, uint8_t* const* in, uint32_t depth, uint32_t blocks,
                                            uint32_t mode);

}  // extern "C"
