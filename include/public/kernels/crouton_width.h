#pragma once
// Crouton width converters (8-bit blocks to 16-bit blocks and back), the
// partial store of a vector pair, and the short-depth flat-to-crouton packers.
//
// Block layouts as in crouton_packing.h. One 8-bit block row of 8 pixels is
// the same row of two horizontally adjacent 16-bit blocks: 16-bit block
// column j holds pixels 4j .. 4j + 3, which are the first (j even) or second
// (j odd) 128-byte half of that row of 8-bit block column j / 2.
//
// Width converters: (output view, input view), one batch. The output view's
// width, height and depth say what to convert; only the input view's base
// and strides are read. For every depth block below ceil(depth / 32), every
// block row below ceil(height / 8) and every 16-bit block column below
// ceil(width / 4), all 8 rows of that half block row are converted and
// written whole (lanes past the width, height or depth carry whatever the
// input holds there, converted).
#include <cstdint>

#include "kdu_export.h"
#include "kernels/kernel_conventions.h"

extern "C" {

// 16-bit to 8-bit, same quantisation: out = min(in, 255).
void convert_same_quant_crouton_u16_to_u8(const CroutonView* out, const CroutonView* in);
// 16-bit to 8-bit by 256: out = min((in + 128) >> 8, 255).
void convert_256_crouton_u16_to_u8(const CroutonView* out, const CroutonView* in);
// 8-bit to 16-bit, same quantisation: out = in.
void convert_same_quant_crouton_u8_to_u16(const CroutonView* out, const CroutonView* in);
// 8-bit to 16-bit by 256: out = in << 8.
void convert_256_crouton_u8_to_u16(const CroutonView* out, const CroutonView* in);

// Stores exactly the first n bytes (0 <= n <= 256) of the 256-byte vector
// pair at pair (first vector first) at dst; any alignment; nothing outside
// [dst, dst + n) is written.
KDU_EXPORT void vmemu_partial_store(void* dst, uint32_t n, const void* pair);

// Arg-max (max_flag != 0) or arg-min along a strided axis: for each of
// `positions` consecutive positions p, output[p] is the index a in
// [0, count) of the largest (smallest) input[a * axis_stride + p], the first
// one where several are equal. axis_stride counts elements. With count 0
// every output is 0.
void argminmax_axis_u8(const uint8_t* input, uint32_t count, uint32_t positions, uint32_t axis_stride,
                       int32_t* output, uint32_t max_flag);
void argminmax_axis_u16(const uint16_t* input, uint32_t count, uint32_t positions, uint32_t axis_stride,
                        int32_t* output, uint32_t max_flag);

// im2col gather of one batch, which with a 1 x 1 patch and stride 1 packs
// flat data of depth below 32 into croutons. Output pixel (h, w) below the
// view's height and width gets, in channel (i * pw + j) * d + c, the input
// element at row min(h * sh + i, in_h - 1), column w * sw + j, channel c
// (a column past the width reads the following elements of the input, and
// zero past its end); channels from ph * pw * d to 31 are zero. Requires
// ph * pw * d <= 32. Writes the 32-channel slot of every such pixel.
void inconv_im2col_general_b(const CroutonView* out, uint32_t rows_per_block, const uint8_t* in, uint32_t in_h,
                             uint32_t in_w, uint32_t d, uint32_t ph, uint32_t pw, uint32_t sh, uint32_t sw);
void inconv_im2col_general_h(const CroutonView* out, const uint16_t* in, uint32_t in_h, uint32_t in_w, uint32_t d,
                             uint32_t ph, uint32_t pw, uint32_t sh, uint32_t sw);

// 16-bit flat data of depth 3 (rows of row_len halfwords) into croutons: the
// view's width, out_h rows; channels 0 to 2 of every pixel slot from the
// input, 3 to 31 zero.
void pack_flat_to_crouton_h_d3(const CroutonView* out, const uint16_t* in, uint32_t row_len, uint32_t out_h);

// Copies rows of whole 8-bit crouton blocks: rows rows of n blocks, row r of
// the output table starting at entry r * out_row_entries, of the input at
// r * in_row_entries.
void crouton_copy_blocks_b(uint8_t* const* out_table, uint8_t* const* in_table, uint32_t n, uint32_t rows,
                           uint32_t out_row_entries, uint32_t in_row_entries);

}  // extern "C"
