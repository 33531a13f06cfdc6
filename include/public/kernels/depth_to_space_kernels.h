#pragma once
// Depth-to-space kernels: one batch per call, element codes moved unchanged.
//
//   DCR order: out (b*h + i, b*w + j, c) = in (h, w, (i*b + j)*D + c)
//   CRD order: out (b*h + i, b*w + j, c) = in (h, w, c*b*b + i*b + j)
//
// Input views are CroutonViews counted from the corner of their first block
// (no start code). Flat outputs are packed rows: element (oh, ow, od) at
// (oh * out_w + ow) * D + od elements from the output pointer. Short-depth
// kernels read one input depth block (input depth b*b*D <= 32), the 8-bit
// block-4 kernel with D <= 4 two (input depth up to 64).
//
// Naming: the flat-output CRD block-2 kernels are d2s_crd_flatout_b_block2
// and d2s_crd_flatout_h_block2 (one name, in the pattern of the DCR ones).
//
// The dispatchers return without writing for a shape they have no kernel
// for; callers choose the kernel path only where one applies.
#include <cstdint>

#include "kernels/kernel_conventions.h"

extern "C" {

// ---- flat output, DCR ----
// block 2 -> block2; 3 -> block3; 4 with D <= 2 -> block4_d2; 4 with D <= 4
// -> block4_d4; otherwise nothing. Rows: b * (out_h / b).
void d2s_shortd_flatout_b(void* out, const CroutonView* in, uint32_t block_rows, uint32_t out_h, uint32_t out_w,
                          uint32_t depth, int32_t block);
void d2s_flatout_b_block2(void* out, const CroutonView* in, uint32_t block_rows, uint32_t out_h, uint32_t out_w,
                          uint32_t depth);
void d2s_flatout_b_block3(void* out, const CroutonView* in, uint32_t block_rows, uint32_t out_h, uint32_t out_w,
                          uint32_t depth);
void d2s_flatout_b_block4_d2(void* out, const CroutonView* in, uint32_t block_rows, uint32_t out_h,
                             uint32_t out_w, uint32_t depth);
void d2s_flatout_b_block4_d4(void* out, const CroutonView* in, uint32_t block_rows, uint32_t out_h,
                             uint32_t out_w, uint32_t depth);
// 16-bit: block 2 -> block2; 4 with D = 1 and out_w > 63 -> block4_d1_wide;
// 4 with D <= 2 -> block4_d2; 4 with D <= 4 -> block4_d4; otherwise nothing.
void d2s_shortd_flatout_h(void* out, const CroutonView* in, uint32_t block_rows, uint32_t out_h, uint32_t out_w,
                          uint32_t depth, int32_t block);
void d2s_flatout_h_block2(void* out, const CroutonView* in, uint32_t block_rows, uint32_t out_h, uint32_t out_w,
                          uint32_t depth);
void d2s_flatout_h_block4_d1_wide(void* out, const CroutonView* in, uint32_t out_h, uint32_t out_w);
void d2s_flatout_h_block4_d2(void* out, const CroutonView* in, uint32_t out_h, uint32_t out_w, uint32_t depth);
void d2s_flatout_h_block4_d4(void* out, const CroutonView* in, uint32_t out_h, uint32_t out_w, uint32_t depth);

// ---- flat output, CRD (block 2 only) ----
void d2s_crd_shortd_flatout_b(void* out, const CroutonView* in, uint32_t block_rows, uint32_t out_h,
                              uint32_t out_w, uint32_t depth, int32_t block);
void d2s_crd_shortd_flatout_h(void* out, const CroutonView* in, uint32_t block_rows, uint32_t out_h,
                              uint32_t out_w, uint32_t depth, int32_t block);
void d2s_crd_flatout_b_block2(void* out, const CroutonView* in, uint32_t block_rows, uint32_t out_h,
                              uint32_t out_w, uint32_t depth);
void d2s_crd_flatout_h_block2(void* out, const CroutonView* in, uint32_t block_rows, uint32_t out_h,
                              uint32_t out_w, uint32_t depth);

// ---- crouton output, DCR, 8-bit ----
// The output view's width, height and depth bound the work; channels D..31
// of each output slot are not written. block 2, 3, and 4 with input depth
// <= 32; otherwise nothing.
void d2s_shortd_crouton_b(const CroutonView* out, const CroutonView* in, uint32_t block_rows, int32_t block);
void d2s_crouton_b_block2(const CroutonView* out, const CroutonView* in, uint32_t block_rows);
void d2s_crouton_b_block3(const CroutonView* out, const CroutonView* in, uint32_t block_rows);
void d2s_crouton_b_block4(const CroutonView* out, const CroutonView* in, uint32_t block_rows);

// ---- crouton in and out, CRD, block 2 ----
// Output blocks are visited for every depth block below the output view's
// depth, block row starting below its height and block column starting
// below its width; each visited block gets its rows in pairs (an odd last
// row count one more, inside the block), every column and all 32 channels.
// Only the first three words of the input view are read.
void d2s_crd_block2_crouton_b(const CroutonView* out, const CroutonView* in);
void d2s_crd_block2_crouton_h(const CroutonView* out, const CroutonView* in);

}  // extern "C"

namespace kdu::kernels {
// The plain forms of the crouton CRD kernels (the tests' and the bench's reference).
void d2s_crd_block2_crouton_b_plain(const CroutonView* out, const CroutonView* in);
void d2s_crd_block2_crouton_h_plain(const CroutonView* out, const CroutonView* in);
// The element loop every flat-output kernel reduces to (DCR or CRD order,
// 1- or 2-byte elements): the reference of their vector forms.
void d2s_flatout_plain(void* out, const CroutonView* in, uint32_t out_h, uint32_t out_w, uint32_t depth,
                       uint32_t block, bool crd, uint32_t element_bytes);
}  // namespace kdu::kernels
