#pragma once
// Rearrangement kernels over crouton views: space-to-batch, batch-to-space,
// short-depth space-to-depth (flat source) and the two crouton transposes.
// Values are copied unchanged; views are output first, one batch (plane) per
// call. Element mappings, with coordinates counted from each view's first
// element (the start code where there is one, else the first block's start):
//
//   space-to-batch (bh, bw), plane k = i*bw + j at table entries k*P further:
//       out_k(y, x, d) = in(y*bh + i, x*bw + j, d)
//   batch-to-space (bh, bw): out(y*bh + i, x*bw + j, d) = in_k(y, x, d)
//   short-depth space-to-depth, block 4, input depth c_n = out depth / 16:
//       out(y, x, (i*4 + j)*c_n + c) = src[((4y + i) * 4*W + 4x + j) * c_n + c]
//       with W the output width (the flat source row is 4*W pixels)
//   transpose hw: out(y, x, d) = in(x, y, d); wd: out(y, x, d) = in(y, d, x)
//
// The loops run over the output view's extent (the input's for the
// transposes) and write only elements whose source lies inside the other
// view's width, height and depth; nothing else is checked. The third
// argument of the transposes and the "8" arguments are passed by callers and
// not used.
#include <cstdint>

#include "kdu_export.h"
#include "kernels/kernel_conventions.h"

extern "C" {

KDU_EXPORT void space_to_batch_crouton_b(const CroutonView* out, const CroutonView* in, int32_t eight, int32_t P,
                                         int32_t start_code, int32_t bh, int32_t bw);
KDU_EXPORT void space_to_batch_crouton_h(const CroutonView* out, const CroutonView* in, int32_t P,
                                         int32_t start_code, int32_t bh, int32_t bw);
KDU_EXPORT void space4x4tobatch_h(const CroutonView* out, const CroutonView* in, int32_t P);
KDU_EXPORT void space8x8tobatch_h(const CroutonView* out, const CroutonView* in, int32_t P);
KDU_EXPORT void space16x16tobatch_h(const CroutonView* out, const CroutonView* in, int32_t P);
KDU_EXPORT void space24x24tobatch_h(const CroutonView* out, const CroutonView* in, int32_t P);

KDU_EXPORT void x2s_opt_w3_b(const CroutonView* out, const CroutonView* in, int32_t P, int32_t bh);
KDU_EXPORT void x2s_opt_general_b(const CroutonView* out, const CroutonView* in, int32_t eight, int32_t P,
                                  int32_t bh, int32_t bw, int32_t start_code);

KDU_EXPORT void s2d4x4_shortd_crtout_b(const uint8_t* src, const CroutonView* out, int32_t eight, int32_t block);
KDU_EXPORT void s2d4x4_shortd_d2_b(const uint8_t* src, const CroutonView* out, int32_t eight);
KDU_EXPORT void s2d4x4_shortd_d4_b(const uint8_t* src, const CroutonView* out, int32_t eight);
KDU_EXPORT void s2d4x4_shortd_crtout_h(const uint16_t* src, const CroutonView* out, int32_t eight, int32_t block);
KDU_EXPORT void s2d4x4_shortd_d2_h(const uint16_t* src, const CroutonView* out, int32_t eight);
KDU_EXPORT void s2d4x4_shortd_d4_h(const uint16_t* src, const CroutonView* out, int32_t eight);

KDU_EXPORT void transpose_hw_crouton_b(const CroutonView* out, const CroutonView* in, int32_t flag);
KDU_EXPORT void transpose_wd_crouton_b(const CroutonView* out, const CroutonView* in, int32_t flag);
KDU_EXPORT void transpose_hw_crouton_h(const CroutonView* out, const CroutonView* in, int32_t flag);
KDU_EXPORT void transpose_wd_crouton_h(const CroutonView* out, const CroutonView* in, int32_t flag);
}
