#pragma once
// Width converters between 8-bit and 16-bit crouton blocks of one batch.
// Both views start at a block corner and name the same pixels; the kernels
// walk, per 32-channel depth block (below ceil(depth / 32)), per group of 8
// rows (below ceil(height / 8)) and per 16-bit block column (below
// ceil(width / 4)), whole block rows: one 16-bit block row of 4 pixels is
// one half (128 bytes) of the 8-bit block row of the same 8 pixels, the first
// 16-bit block of a pair the first half.
#include <cstdint>

#include "kernels/kernel_conventions.h"

extern "C" {

// out = min(in, 255) (same scale and offset).
void convert_same_quant_crouton_u16_to_u8(CroutonView const* out, CroutonView const* in);
// out = min((in + 128) >> 8, 255).
void convert_256_crouton_u16_to_u8(CroutonView const* out, CroutonView const* in);
// out = in (zero extension).
void convert_same_quant_crouton_u8_to_u16(CroutonView const* out, CroutonView const* in);
// out = in * 256 (the byte becomes the high byte).
void convert_256_crouton_u8_to_u16(CroutonView const* out, CroutonView const* in);

}  // extern "C"
