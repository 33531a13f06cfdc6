#pragma once
// Softmax kernels: softmax over the depth (innermost) axis with a factor
// folded from beta and the input scale.
//
// Contract of this library (decided once, here):
// - Exponentials are powers of two, exp(-k d) = 2^(-(k / ln 2) d) for the
//   non-negative code difference d from the pixel's largest code. The float
//   kernels take the reference code by the sign of the factor (the smallest
//   code for a negative beta), so that they never exponentiate a positive
//   argument; the crouton kernels take the factor's magnitude (their ops
//   handle a negative beta around them).
// - Float kernels (flat input, float output): the exponent's integer part
//   goes into the float exponent field (clamped at 0, a value indistinguishable
//   from zero), its fraction through the cubic c1 f + c2 f^2 + c3 f^3 for
//   2^f - 1 (Q15 0x5863, 0x1E75, 0x0928 for 8-bit input; Q31 0x5862D2C9,
//   0x1E74B4C8, 0x0928786F for 16-bit input). Row kernels sum in 32 lanes
//   (lane = d mod 32), fold the lanes pairwise and multiply by the correctly
//   rounded reciprocal of the sum; the small-depth kernels use the table
//   reciprocal of softmax_recip_scale_f32. Precision against the exact
//   softmax of the same factor: at most 2^-9 relative plus 2^-24 absolute
//   per output (the cubic is within 5.3e-4 of 2^f, and a probability takes
//   the error of its own exponential and of the sum; tested).
// - Crouton kernels (quantised output, no output offset): the factor is the
//   fixed-point pair (mult, shift), k ~= mult / 2^shift. Per element
//   u = d x mult (the product is kept whole), the 16-bit fraction f of
//   u / 2^shift and n = min(15, u >> shift); e = e0 >> n with
//   e0 = min(32767, 2^15 2^(-f/65536)) in Q15 from the four-segment quadratic
//   (v = 0xFFFF - f, segment v >> 14; c2 = 4300, 5119, 6087, 7230;
//   c1 = 22652, 21816, 19857, 16404; c0 = 32769, 32876, 33371, 34675;
//   x1 = (c2 v + c1 2^15) >> 16, e0 = (x1 v + c0 2^15) >> 16). The pixel's
//   sum S (32-bit) and the output scale give T: ((16 S) x (16 K, as an
//   unsigned 16-bit value)) >> 16 for 8-bit outputs, (S x (K & 0xFFFF)) >> 16
//   for 16-bit ones. With lz the leading zeros of T (32-bit), r starts at
//   2^15 and takes five steps r += (((2^(31 - lz) - ((T r) >> 16)) r) >> 16)
//   >> (15 - lz) (arithmetic shifts, a negative amount shifting left; r kept
//   as an unsigned 16-bit value), approaching 2^(47 - lz) / T from below.
//   Codes: 8-bit saturate 0..255 of ((((e r) >> 16) >> (22 - lz)) + 1) >> 1,
//   about e 2^16 / (S K); 16-bit ((e r) >> (47 - lz - w)) >> 16 with logical
//   shifts, about e 2^w / (S K16). The output scale is K / 2^16 (8-bit) or
//   K x 2^-w (16-bit).
// All pointers are byte addresses; flat rows are contiguous.
#include <cstdint>

#include "kdu_export.h"

extern "C" {

// ---- flat input, float output ----
void softmax_withbeta_row_u8_f32(float* out, const uint8_t* in, float sb, int32_t depth);
void softmax_withbeta_row_u16_f32(float* out, const uint16_t* in, float sb, int32_t depth);
// npix consecutive pixels of depth 3..32 (other depths fall back to the row kernel).
void softmax_withbeta_rows_smalld_u8_f32(float* out, const uint8_t* in, float sb, int32_t depth, int32_t npix);
void softmax_withbeta_rows_smalld_u16_f32(float* out, const uint16_t* in, float sb, int32_t depth, int32_t npix);
// out[i] = exps[i] x recip(sums[i]) for i < count, then *out_ptr += count.
void softmax_recip_scale_f32(float** out_ptr, uint32_t count, const float* exps, const float* sums);
// Softmax of every pair of count elements (count even; a last odd element gives 1.0).
void softmax_d2_withbeta_u16_f32(float* out, const uint16_t* in, float sb, uint32_t count);
// Table-driven pairs: t = T[|a - b|] (storage order of byte tables), (t, 255 - t)
// when a > b, else (255 - t, t). Writes exactly count bytes.
void softmax_d2_withbeta_u8(uint8_t* out, const uint8_t* in, const uint8_t* table, uint32_t count);
// One 256-byte block of the above, in place.
void softmax_d2_block_u8(uint8_t* inout, const uint8_t* table);

// ---- crouton ----
// The four pixels of half row j (row j / 2, columns 4 (j & 1) .. + 3) of the
// ceil(depth / 32) depth-chunk blocks the cursors point at; scratch holds
// 256 bytes per chunk. Channels at and past depth in the last chunk are
// written 0.
KDU_EXPORT void softmax_b_approx_crouton(uint8_t* const* out_cursor, uint8_t* const* in_cursor, uint32_t mult,
                                         uint32_t shift, uint32_t K, int32_t depth, int32_t j, void* scratch);
// The four pixels of row j / 2 (j even) of 16-bit blocks.
void softmax_crouton_row_u16(uint16_t* const* out_cursor, uint16_t* const* in_cursor, uint32_t mult, uint32_t shift,
                             uint32_t K, int32_t w, int32_t depth, int32_t j, void* scratch);

}  // extern "C"

namespace kdu::kernels {
// The plain forms of the kernels with a vector form (the tests' references).
void softmax_withbeta_row_u8_f32_plain(float* out, const uint8_t* in, float sb, int32_t depth);
void softmax_withbeta_row_u16_f32_plain(float* out, const uint16_t* in, float sb, int32_t depth);
void softmax_d2_withbeta_u16_f32_plain(float* out, const uint16_t* in, float sb, uint32_t count);
// Depths 3 to 32.
void softmax_withbeta_rows_smalld_u8_f32_plain(float* out, const uint8_t* in, float sb, int32_t depth, int32_t npix);
void softmax_withbeta_rows_smalld_u16_f32_plain(float* out, const uint16_t* in, float sb, int32_t depth,
                                                int32_t npix);
}  // namespace kdu::kernels

namespace kdu::kernels {
void softmax_b_approx_crouton_plain(uint8_t* const* out_cursor, uint8_t* const* in_cursor, uint32_t mult,
                                    uint32_t shift, uint32_t K, int32_t depth, int32_t j, void* scratch);
void softmax_crouton_row_u16_plain(uint16_t* const* out_cursor, uint16_t* const* in_cursor, uint32_t mult,
                                   uint32_t shift, uint32_t K, int32_t w, int32_t depth, int32_t j, void* scratch);
}  // namespace kdu::kernels
