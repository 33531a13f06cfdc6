#pragma once
// Fixed-ratio resize kernels on flat 8-bit data (plain C++ forms).
//
// resize_bilinear_flat_u8_x4: a 4x bilinear upscale without offsets. Output
// row 4 y + i, column 4 x + j of every batch element is
// ((4 - i)(4 - j) P00 + (4 - i) j P01 + i (4 - j) P10 + i j P11 + 8) >> 4
// with P the input pixels (start_row + y, x), (.., x + 1), (.. + 1, x),
// (.. + 1, x + 1); past the last input row or column the last one is used
// again. Rows are width x depth bytes, dense. The caller guarantees
// start_row + (out_rows - 1) / 4 < in_height and out_width <= 4 in_width.
#include <cstdint>

#include "kdu_export.h"

extern "C" {

void resize_bilinear_flat_u8_x4(uint8_t* out, uint8_t const* in, uint32_t batches, uint32_t out_rows,
                                uint32_t out_width, uint32_t in_height, uint32_t in_width, uint32_t depth,
                                int32_t start_row);

}  // extern "C"

// Nearest-neighbour upscales of crouton views (the form chosen for the CPU;
// see resize_near_up_u8 below): output
// (r, c, ch) of the view is input (s + r / f, c / f, ch), for the x8 form
// (s + r / 8, sc + c / 8, ch); every element of the output view is written,
// values copied bit for bit. The caller guarantees the input rows and
// columns named exist in the input view's blocks.
#include "kernels/kernel_conventions.h"

extern "C" {

void resize_near_crouton_u8_x2(const CroutonView* out, const CroutonView* in, int32_t start_row);
void resize_near_crouton_u8_x4(const CroutonView* out, const CroutonView* in, int32_t start_row);
void resize_near_crouton_u8_x8(const CroutonView* out, const CroutonView* in, int32_t start_row, int32_t start_col);
void resize_near_crouton_u16_x2(const CroutonView* out, const CroutonView* in, int32_t start_row);

}  // extern "C"

// Fixed-ratio bilinear resizes of crouton views (plain C++ forms; the x4 one
// the form chosen for the CPU), in the
// input's quantisation. Output pixel r of a slice samples input position
// start + r step (zero offset) or start + (r + 0.5) step - 0.5 (half-pixel);
// taps n and n + 1 of n = floor(p), weights (1 - f, f) as small integers
// over a power-of-two divisor, one rounding (half up) unless noted; tap
// indices outside the input view are clamped to its edge rows and columns.
// Rows start at start_row, columns at start_col where the kernel takes one,
// else at 0. The half-pixel kernels take the integer words of the slice's
// start (a start of -1/4 or -3/8 past them), so their first taps are at
// start + 1 - 1/4 (2x) or start + 1 - 3/8 (4x): the record's start exactly.
extern "C" {

void resize_bilinear_crouton_u8_down2(const CroutonView* out, const CroutonView* in, int32_t start_row,
                                      int32_t start_col);
void resize_bilinear_crouton_u8_x2(const CroutonView* out, const CroutonView* in, int32_t start_row);
void resize_bilinear_crouton_u8_x2_halfpix(const CroutonView* out, const CroutonView* in, int32_t start_row,
                                           int32_t start_col);
void resize_bilinear_crouton_u8_x4_halfpix(const CroutonView* out, const CroutonView* in, int32_t start_row,
                                           int32_t start_col);
void resize_bilinear_crouton_u8_x8(const CroutonView* out, const CroutonView* in, int32_t start_row,
                                   int32_t start_col);
// The 4x zero-offset kernel; row_offset is the first input row (0 to 7).
KDU_EXPORT void resizebilin_b_x4(const CroutonView* out, const CroutonView* in, int32_t row_offset);
void resize_bilinear_crouton_u8_from1x1(const CroutonView* out, const CroutonView* in, uint32_t flags);
void resize_bilinear_crouton_u16_down2(const CroutonView* out, const CroutonView* in, int32_t start_row,
                                       int32_t start_col);
// Midpoints avg(a, b) = (a + b + 1) >> 1; centres avg(avg(a, b), avg(c, d)).
void resize_bilinear_crouton_u16_x2(const CroutonView* out, const CroutonView* in, int32_t start_row);
void resize_bilinear_crouton_u16_x2_halfpix(const CroutonView* out, const CroutonView* in, int32_t start_row,
                                            int32_t start_col);
void resize_bilinear_crouton_u16_x4(const CroutonView* out, const CroutonView* in, int32_t start_row);
void resize_bilinear_crouton_u16_from1x1(const CroutonView* out, const CroutonView* in);
// Step 128/513 (Q32 0x3FE00FF8) in both directions, Q15 weights; at most 512
// output columns.
void resize_bilinear_crouton_u16_fracstep(const CroutonView* out, const CroutonView* in, uint32_t start_frac,
                                          int32_t start_row, uint32_t step_lo, uint32_t step_hi);

}  // extern "C"

namespace kdu::kernels {

// The 8-bit bilinear core's column step for 32 channels: from the row-pass
// values i0 (column j) and i1 (column j + 1), weights w0 = 0x8888 - w1 and
// w1 (w1 at most 0x8888), a = w0 i0 + w1 i1, h = min((a + 0x8000) >> 16,
// 32767), code min((h + 64) >> 7, 255).
void resize_col_pass_u8_plain(uint8_t* out32, uint16_t const* i0, uint16_t const* i1, uint32_t w1);
void resize_col_pass_u8_avx2(uint8_t* out32, uint16_t const* i0, uint16_t const* i1, uint32_t w1);
void resize_col_pass_u8_avx512(uint8_t* out32, uint16_t const* i0, uint16_t const* i1, uint32_t w1);
using ResizeColPassFn = void (*)(uint8_t*, uint16_t const*, uint16_t const*, uint32_t);

// The column step for n output columns of one row: column x reads inter +
// i0 and inter + i1 (element offsets) with weight w1 and writes its 32 codes
// at out + out (byte offset).
struct ResizeColTap {
  uint32_t i0, i1, w1, out;
};
void resize_col_run_u8_plain(uint8_t* out, uint16_t const* inter, ResizeColTap const* taps, uint32_t n);
void resize_col_run_u8_avx2(uint8_t* out, uint16_t const* inter, ResizeColTap const* taps, uint32_t n);
void resize_col_run_u8_avx512(uint8_t* out, uint16_t const* inter, ResizeColTap const* taps, uint32_t n);
using ResizeColRunFn = void (*)(uint8_t*, uint16_t const*, ResizeColTap const*, uint32_t);
// The same over rows rows: row k writes at out + k out_stride (bytes) from
// inter + k inter_stride (elements).
void resize_col_rows_u8_plain(uint8_t* out, uint32_t out_stride, uint16_t const* inter, uint32_t inter_stride,
                              ResizeColTap const* taps, uint32_t n, uint32_t rows);
void resize_col_rows_u8_avx2(uint8_t* out, uint32_t out_stride, uint16_t const* inter, uint32_t inter_stride,
                             ResizeColTap const* taps, uint32_t n, uint32_t rows);
using ResizeColRowsFn = void (*)(uint8_t*, uint32_t, uint16_t const*, uint32_t, ResizeColTap const*, uint32_t,
                                 uint32_t);
// The 16-bit core's column step over taps (row-step values below 2^31, w1
// below 0x8000): dd = round(2 w1 (i1 - i0) / 2^16), m = (i0 + dd + 1) >> 1,
// code min((m + 2^13) >> 14, 65535), 32 codes at out + out.
void resize_col_run_u16_plain(uint8_t* out, uint32_t const* inter, ResizeColTap const* taps, uint32_t n);
void resize_col_run_u16_avx2(uint8_t* out, uint32_t const* inter, ResizeColTap const* taps, uint32_t n);
using ResizeColRun16Fn = void (*)(uint8_t*, uint32_t const*, ResizeColTap const*, uint32_t);

// The row steps over n values: 8-bit out = r0 (240 - w) + r1 w (w at most
// 240), 16-bit out = r0 (0x8000 - w) + r1 w (w at most 0x8000); r1 is not
// read when w is 0.
void resize_row_pass_u8_plain(uint16_t* out, uint8_t const* r0, uint8_t const* r1, uint32_t n, uint32_t w);
void resize_row_pass_u8_avx2(uint16_t* out, uint8_t const* r0, uint8_t const* r1, uint32_t n, uint32_t w);
void resize_row_pass_u8_avx512(uint16_t* out, uint8_t const* r0, uint8_t const* r1, uint32_t n, uint32_t w);
void resize_row_pass_u16_plain(uint32_t* out, uint16_t const* r0, uint16_t const* r1, uint32_t n, uint32_t w);
void resize_row_pass_u16_avx2(uint32_t* out, uint16_t const* r0, uint16_t const* r1, uint32_t n, uint32_t w);
void resize_row_pass_u16_avx512(uint32_t* out, uint16_t const* r0, uint16_t const* r1, uint32_t n, uint32_t w);
using ResizeRowPassU8Fn = void (*)(uint16_t*, uint8_t const*, uint8_t const*, uint32_t, uint32_t);
// The 8-bit row step for two output rows on the same two input rows (the
// pair rule of the slice core): out0 with weight w0, out1 with w1, each as
// resize_row_pass_u8; r1 is not read when both weights are 0.
void resize_row_pass2_u8_plain(uint16_t* out0, uint16_t* out1, uint8_t const* r0, uint8_t const* r1, uint32_t n,
                               uint32_t w0, uint32_t w1);
void resize_row_pass2_u8_avx2(uint16_t* out0, uint16_t* out1, uint8_t const* r0, uint8_t const* r1, uint32_t n,
                              uint32_t w0, uint32_t w1);
using ResizeRowPass2U8Fn = void (*)(uint16_t*, uint16_t*, uint8_t const*, uint8_t const*, uint32_t, uint32_t,
                                    uint32_t);
using ResizeRowPassU16Fn = void (*)(uint32_t*, uint16_t const*, uint16_t const*, uint32_t, uint32_t);

// The nearest slice cores' column gather for one input row into `copies`
// (at least 1) output rows of n output columns, one tile row (256 bytes)
// apart: column x copies run_bytes (32 or 64) from src_at[x] + src_off to
// out + dst_at[x] + 256 i (byte offsets) for each copy i; no two runs
// written overlap.
void resize_near_gather_plain(uint8_t* out, uint32_t const* dst_at, uint8_t const* const* src_at, uint32_t src_off,
                              uint32_t n, uint32_t run_bytes, uint32_t copies);
void resize_near_gather_avx2(uint8_t* out, uint32_t const* dst_at, uint8_t const* const* src_at, uint32_t src_off,
                             uint32_t n, uint32_t run_bytes, uint32_t copies);
using ResizeNearGatherFn = void (*)(uint8_t*, uint32_t const*, uint8_t const* const*, uint32_t, uint32_t, uint32_t,
                                    uint32_t);

// The forms the cores use: AVX-512 BW where the CPU has it, else AVX2,
// else plain; all compute the plain forms' bits. Chosen once.
// The 8-bit nearest-neighbour upscales (factor 2, 4 or 8; output (r, c, ch)
// is input (start_row + r / f, start_col + c / f, ch)) and the 8-bit x4
// bilinear kernel: plain element-by-element forms and AVX2 forms moving
// 32-channel runs; the extern "C" kernels call the chosen form.
void resize_near_up_u8_plain(const CroutonView* out, const CroutonView* in, uint32_t factor, int32_t start_row,
                             int32_t start_col);
void resize_near_up_u8_avx2(const CroutonView* out, const CroutonView* in, uint32_t factor, int32_t start_row,
                            int32_t start_col);
using ResizeNearUpFn = void (*)(const CroutonView*, const CroutonView*, uint32_t, int32_t, int32_t);
// The 16-bit x2 nearest upscale: an output column pair is one input column
// doubled into both halves of each channel's 32-bit pair.
void resize_near_u16_x2_plain(const CroutonView* out, const CroutonView* in, int32_t start_row);
void resize_near_u16_x2_avx2(const CroutonView* out, const CroutonView* in, int32_t start_row);
using ResizeNearU16Fn = void (*)(const CroutonView*, const CroutonView*, int32_t);
void resizebilin_b_x4_plain(const CroutonView* out, const CroutonView* in, int32_t row_offset);
void resizebilin_b_x4_avx2(const CroutonView* out, const CroutonView* in, int32_t row_offset);
void resizebilin_b_x4_avx512(const CroutonView* out, const CroutonView* in, int32_t row_offset);
using ResizeX4Fn = void (*)(const CroutonView*, const CroutonView*, int32_t);
// The 8-bit fixed-ratio bilinear upscale behind the x2, x2 half-pixel, x4
// half-pixel and x8 kernels (factor 2, 4 or 8; taps and weights as above,
// positions from start_row / start_col).
void resize_fixed_up_u8_plain(const CroutonView* out, const CroutonView* in, uint32_t factor, bool half,
                              int32_t start_row, int32_t start_col);
void resize_fixed_up_u8_avx2(const CroutonView* out, const CroutonView* in, uint32_t factor, bool half,
                             int32_t start_row, int32_t start_col);
using ResizeFixedUpFn = void (*)(const CroutonView*, const CroutonView*, uint32_t, bool, int32_t, int32_t);
// The 8-bit halving: (a + b + c + d + 2) >> 2 of each 2 x 2 input square.
void resize_down2_u8_plain(const CroutonView* out, const CroutonView* in, int32_t start_row);
void resize_down2_u8_avx2(const CroutonView* out, const CroutonView* in, int32_t start_row);
using ResizeDown2Fn = void (*)(const CroutonView*, const CroutonView*, int32_t);

// The flat 4x kernel (resize_bilinear_flat_u8_x4 calls the chosen form).
void resize_bilinear_flat_u8_x4_plain(uint8_t* out, uint8_t const* in, uint32_t batches, uint32_t out_rows,
                                      uint32_t out_width, uint32_t in_height, uint32_t in_width, uint32_t depth,
                                      int32_t start_row);
void resize_bilinear_flat_u8_x4_avx2(uint8_t* out, uint8_t const* in, uint32_t batches, uint32_t out_rows,
                                     uint32_t out_width, uint32_t in_height, uint32_t in_width, uint32_t depth,
                                     int32_t start_row);
using ResizeFlatX4Fn = void (*)(uint8_t*, uint8_t const*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                int32_t);
// The general flat 8-bit bilinear form's arithmetic (flat output of
// batches x rows x cols x depth codes from dense input rows of in_width x
// depth codes): output row r interpolates input rows r0[r] and r1[r] with
// weight wr[r] of the second, output column c input columns c0[c] and c1[c]
// with weight wc[c] (weights in 1/32768, at most 32768; indices inside the
// input). Per channel t = sat16(((p1 << 7)(32768 - w) + (p2 << 7) w + 0x8000)
// >> 16) for both columns, u = (t1 (32768 - v) + t2 v) >> 5, code
// min(sat16((u + 0x8000) >> 16), 255).
struct ResizeFlatTaps {
  uint32_t const *r0, *r1, *wr, *c0, *c1, *wc;
};
void resize_general_flat_u8_plain(uint8_t* out, uint8_t const* in, uint32_t batches, uint32_t in_height,
                                  uint32_t in_width, uint32_t rows, uint32_t cols, uint32_t depth,
                                  ResizeFlatTaps const& taps);
void resize_general_flat_u8_avx2(uint8_t* out, uint8_t const* in, uint32_t batches, uint32_t in_height,
                                 uint32_t in_width, uint32_t rows, uint32_t cols, uint32_t depth,
                                 ResizeFlatTaps const& taps);
using ResizeGeneralFlatFn = void (*)(uint8_t*, uint8_t const*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                     uint32_t, ResizeFlatTaps const&);

// The 8-bit bilinear slice step whose weights are all quarters: output (y,
// x) of one group of up to 32 channels is
// ((4 - ky)((4 - kx) P00 + kx P01) + ky ((4 - kx) P10 + kx P11) + 8) >> 4
// with ky = row_k[y] and kx = col_k[x] (0 to 4) and Ptu the pixel
// in_px[t][y][col_tap[x] + u] + in_add (the pixels of an input row by
// column). The codes go to out_px[y][x] + out_add[y]. Exactly `channels` bytes are
// written per output pixel; the plain form reads `channels` bytes per input
// pixel, the AVX2 form 32 (the caller keeps 32 bytes readable at every input
// pixel).
struct ResizeQuarterPlan {
  uint32_t rows, cols, channels;  // at most 8, 32, 32
  uint8_t const* const* in_px[2][8];
  uint32_t in_add;
  uint32_t row_k[8];
  uint32_t col_tap[32], col_k[32];
  uint8_t* const* out_px[8];
  uint32_t out_add[8];
};
void resize_quarter_u8_plain(ResizeQuarterPlan const& plan);
void resize_quarter_u8_avx2(ResizeQuarterPlan const& plan);
using ResizeQuarterFn = void (*)(ResizeQuarterPlan const&);

ResizeColPassFn resize_col_pass_u8();
ResizeColRunFn resize_col_run_u8();
ResizeColRowsFn resize_col_rows_u8();
ResizeColRun16Fn resize_col_run_u16();
ResizeNearUpFn resize_near_up_u8();
ResizeNearU16Fn resize_near_u16_x2();
ResizeNearGatherFn resize_near_gather();
ResizeX4Fn resizebilin_b_x4_fast();
ResizeFixedUpFn resize_fixed_up_u8();
ResizeDown2Fn resize_down2_u8();
ResizeGeneralFlatFn resize_general_flat_u8();
ResizeFlatX4Fn resize_flat_u8_x4();
ResizeRowPassU8Fn resize_row_pass_u8();
ResizeRowPass2U8Fn resize_row_pass2_u8();
ResizeRowPassU16Fn resize_row_pass_u16();
ResizeQuarterFn resize_quarter_u8();
bool resize_avx2_available();
bool resize_avx512_available();

}  // namespace kdu::kernels
