#pragma once
// Vector-unit depthwise convolutions of 16-bit activations with 8-bit
// weights that no op calls, and the diagonal expansion that builds diagonal
// weight matrices from a vector.
//
// The depthwise kernels take the arguments of dwconvhbh3x3t_stride2
// (pooling_kernels.h): output and input views, the weights, the bias and
// scale block (per 32-channel group: 32 words of left shift (low half) and
// Q15 multiplier (high half), then 32 biases), the final right shift and the
// start code of the input's first window. Per output pixel (y, x) and
// channel c: acc = bias + sum over taps (i, j) of in(s y + i, s x + j, c)
// w(i, j, c) in 32 bits, shifted left by the channel's shift and saturated,
// times the multiplier as a rounding Q31 x Q15 product, shifted right by the
// final shift with rounding, saturated to unsigned 16 bits (8 bits for
// dwconvhbb_vec_c, through signed 16 bits). Weights per group: 3 x 3 filters
// 384 bytes, tap (i, j) of channel c at 128 i + 4 c + j; 5 x 5 filters 1280
// bytes, columns 0-3 at 256 i + 4 c + j and column 4 at 256 i + 128 + 4 c.
// The walks:
//   dwconvhbh_vec_a  3 x 3, stride 2 (the centred windows of start code 31)
//   dwconvhbh_vec_b  5 x 5, stride 2 (the centred windows of start code 26)
//   dwconvhbh_vec_d  3 x 3, stride 1
//   dwconvhbb_vec_c  3 x 3, stride 2, 8-bit output
// dwconvhbh3x3_stride2_vec is the 3 x 3 stride-2 form for any start code.
#include <cstdint>

#include "kdu_export.h"
#include "kernels/kernel_conventions.h"

extern "C" {

#define KDU_DW_VEC(name)                                                                              \
  KDU_EXPORT void name(const CroutonView* out, const CroutonView* in, const int8_t* weights, const void* bias_block, \
                       uint32_t final_shift, uint32_t start_code);
KDU_DW_VEC(dwconvhbh3x3_stride2_vec)
KDU_DW_VEC(dwconvhbh_vec_a)
KDU_DW_VEC(dwconvhbh_vec_b)
KDU_DW_VEC(dwconvhbh_vec_d)
KDU_DW_VEC(dwconvhbb_vec_c)
// Runs dwconvhbh_vec_b when the sixth argument is 26, dwconvhbh_vec_a when it
// is 31, and nothing otherwise.
KDU_DW_VEC(dwconv_vec_select)
#undef KDU_DW_VEC

// Rows of 64 halfwords: row r keeps element r mod 64 of the 64-element
// vector `in` and is 0 everywhere else (a one-element mask rotated by one
// element per row). Writes rows x 64 halfwords.
KDU_EXPORT void expand_diagonal_h(uint16_t* out, const uint16_t* in, uint32_t rows);

}  // extern "C"
