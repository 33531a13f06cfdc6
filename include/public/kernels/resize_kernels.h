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

extern "C" {

void resize_bilinear_flat_u8_x4(uint8_t* out, uint8_t const* in, uint32_t batches, uint32_t out_rows,
                                uint32_t out_width, uint32_t in_height, uint32_t in_width, uint32_t depth,
                                int32_t start_row);

}  // extern "C"

// Nearest-neighbour upscales of crouton views (plain C++ forms): output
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
