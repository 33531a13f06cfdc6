#pragma once
// Layout shuffle kernels: element moves inside crouton tensors (2 x 2
// space-to-batch and batch-to-space, 2 x 2 space-to-depth for the stride-2
// convolution path, 2 x 2 decimation, crouton to flat for depths that are
// multiples of 128, the 2 x 2 interleaved block arrangement) and three flat
// kernels that change the channel count of packed pixels.
//
// Views are CroutonViews, output first, one batch, counted from the corner of
// the view's first block; an input with a start code is counted from the
// element the start code names. Phase of an input pixel (2y + i, 2x + j):
// k = 2i + j. Every 32-channel slice below the depth is processed (whole
// slices). Where an input view carries its width and height, input pixels
// beyond them are not read (the output keeps what it held there).
#include <cstdint>

#include "kdu_export.h"
#include "kernels/kernel_conventions.h"

extern "C" {

// out batch k (at k * plane entries from out->base) (y, x, c) = in (2y + i, 2x + j, c).
KDU_EXPORT void space2x2tobatch_b(const CroutonView* out, const CroutonView* in, uint32_t plane, uint32_t start_code);
KDU_EXPORT void space2x2tobatch_b_00(const CroutonView* out, const CroutonView* in, uint32_t plane);
KDU_EXPORT void space2x2tobatch_h(const CroutonView* out, const CroutonView* in, uint32_t plane, uint32_t start_code);
KDU_EXPORT void space2x2tobatch_h_00(const CroutonView* out, const CroutonView* in, uint32_t plane);
// out (2y + i, 2x + j, c) = in batch 2i + j (y, x, c); the output view's width,
// height and depth bound the work.
KDU_EXPORT void batch2space2x2_b(const CroutonView* out, const CroutonView* in, uint32_t plane);
KDU_EXPORT void batch2space2x2_h(const CroutonView* out, const CroutonView* in, uint32_t plane);
// out (y, x, 32 (4d + k) + c) = in (2y + i, 2x + j, 32d + c); with shift set the
// odd-column phases take input column 2x - 1 (zeros for x = 0).
KDU_EXPORT void space2x2todepth_b_stride2(const CroutonView* out, const CroutonView* in, uint32_t start_code,
                                          uint32_t shift);
KDU_EXPORT void space2x2todepth_h_stride2_align(const CroutonView* out, const CroutonView* in, uint32_t start_code,
                                                uint32_t shift);
// decimate2x2_b_00 and decimate2x2_b_withscaling_00 (out (y, x, c) = in
// (2y, 2x, c), requantised when the word is nonzero) are declared with the
// pooling kernels (pooling_kernels.h).
// Flat out + h * row_stride + w * depth + d = in (h, w, d).
KDU_EXPORT void convert_from_crouton_b_align(uint8_t* out, const CroutonView* in, uint32_t block_rows,
                                             int32_t row_stride);
// 8-bit crouton blocks rewritten into the 2 x 2 interleaved arrangement:
// byte 512 (h / 2) + 128 (w / 2) + 4 d + 2 (h % 2) + w % 2 of each block.
KDU_EXPORT void crouton_cm_to_sm2x2(const CroutonView* out, const CroutonView* in, uint32_t start_code);
// dst[p * d_out + i] = src[p * d_in + i] for i < d_out.
KDU_EXPORT void depthslice_copy_cwu(uint32_t d_out, uint32_t pixels, void* dst, const void* src, uint32_t d_in);
// 3-byte pixels widened to 4 (byte 3 the fill byte); exactly out_bytes written.
KDU_EXPORT void depth3to4_fill_cwu(void* dst, const void* src, uint32_t out_bytes, uint32_t fill);
// 4-byte pixels narrowed to 3 (byte 3 dropped); in_bytes / 4 pixels.
KDU_EXPORT void depth4to3_cwu(void* dst, const void* src, uint32_t in_bytes);

}  // extern "C"
