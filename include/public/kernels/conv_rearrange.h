#pragma once
// Rearrangement kernels that prepare convolutions for the matrix unit:
// space-to-depth for strided convolutions and the input-layer im2col
// gathers. One batch per call; output view first.
//
// Space-to-depth (stride 2), with the input counted from the element the
// start code names and D the 32-channel input block, c the channel in it,
// s the column shift flag:
//   2 x 2:  out(y, x, 32 (4D + 2i + j) + c) = in(2y + i, 2x + j + s, 32D + c)
//   1 x 2:  out(y, x, 32 (2D + j) + c)      = in(2y, 2x + j + s, 32D + c)
//   2 x 1:  out(y, x, 32 (2D + i) + c)      = in(2y + i, 2x, 32D + c)
// over the output extent the input view gives: (height + 1) / 2 rows,
// (width - s + 1) / 2 columns (width + 1) / 2 for 2 x 1), ceil(depth / 32)
// input blocks; the output is written from its first block's corner.
// 3 x 3 stride 4: out(y, x, 32 (9D + 3i + j) + c) = in(4y + i, 4x + j, 32D + c)
// for the output view's rows and columns; taps with 4x + j past the input
// view's width are not written.
#include <cstdint>

#include "kdu_export.h"
#include "kernels/kernel_conventions.h"
// space2x2todepth_b_stride2 and space2x2todepth_h_stride2_align, the 2 x 2
// cases, are the layout shuffle kernels.
#include "kernels/layout_shuffle.h"

extern "C" {

KDU_EXPORT void space1x2todepth_b_stride2(const CroutonView* out, const CroutonView* in, uint32_t start,
                                          uint32_t col_shift, uint32_t rows_per_block);
KDU_EXPORT void space2x1todepth_b_stride2(const CroutonView* out, const CroutonView* in, uint32_t start,
                                          uint32_t col_shift, uint32_t rows_per_block);
KDU_EXPORT void space2x2todepth_h_stride2(const CroutonView* out, const CroutonView* in, uint32_t start,
                                          uint32_t col_shift);
KDU_EXPORT void space2x1todepth_h_stride2(const CroutonView* out, const CroutonView* in, uint32_t start,
                                          uint32_t col_shift);
KDU_EXPORT void space1x2todepth_h_stride2(const CroutonView* out, const CroutonView* in, uint32_t start,
                                          uint32_t col_shift);
KDU_EXPORT void conv3x3s4_s2d_b(const CroutonView* out, const CroutonView* in, uint32_t start);
KDU_EXPORT void conv3x3s4_s2d_h(const CroutonView* out, const CroutonView* in, uint32_t start);

// Fixed-shape im2col gathers: the general gathers (crouton_width.h) with the
// patch, strides and depth of their names; the input's width is its row
// stride in elements divided by the depth.
KDU_EXPORT void inconv_im2col_3x3s2d3_b(const CroutonView* out, const uint8_t* in, uint32_t row_stride,
                                        uint32_t in_h, uint32_t prefetch);
KDU_EXPORT void inconv_im2col_2x2s2d3_b(const CroutonView* out, const uint8_t* in, uint32_t row_stride,
                                        uint32_t in_h, uint32_t prefetch);
KDU_EXPORT void inconv_im2col_4x4s4_b(const CroutonView* out, const uint8_t* in, uint32_t row_stride, uint32_t in_h,
                                      uint32_t d);
KDU_EXPORT void inconv_im2col_3x3s1d3_b(const CroutonView* out, const uint8_t* in, uint32_t row_stride,
                                        uint32_t in_h, uint32_t prefetch);
KDU_EXPORT void inconv_im2col_3x3s2d1_b(const CroutonView* out, const uint8_t* in, uint32_t row_stride,
                                        uint32_t in_h, uint32_t prefetch);
KDU_EXPORT void inconv_im2col_3x3s2d3_h(const CroutonView* out, const uint16_t* in, uint32_t row_stride,
                                        uint32_t in_h, uint32_t prefetch);
KDU_EXPORT void inconv_im2col_4x4s4d1_h(const CroutonView* out, const uint16_t* in, uint32_t in_h, uint32_t in_w);
KDU_EXPORT void inconv_im2col_3x3s1d3_h(const CroutonView* out, const uint16_t* in, uint32_t row_stride,
                                        uint32_t in_h, uint32_t prefetch);
KDU_EXPORT void inconv_im2col_3x3s1d1_h(const CroutonView* out, const uint16_t* in, uint32_t row_stride,
                                        uint32_t in_h, uint32_t prefetch);

}  // extern "C"
