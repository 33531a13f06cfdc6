#pragma once
// Per-channel affine maps of crouton tensors with a requantising output
// stage. Exported with unmangled names; stateless; no caller in the runtime
// yet.
//
// Both kernels walk rows < height, columns < width and channels < depth of
// the output view, reading the same element of the input view (both views
// start at their first block's corner; out may equal in). Element x of
// channel c is taken as signed after flipping its top bit, then
//   v = xs * mult[c] + offset[c]
// and v goes through the requantisation of kernel_conventions.h with no
// input zero point (it belongs in the offsets): requantize_value(v, 0,
// zero_word, requant_word, wide). The tables hold one entry per channel of
// the view's depth.
//
//   channel_affine_h: 16-bit views, xs = int16(x ^ 0x8000), v in 32 bits
//     (saturated), requantised in 32-bit lanes to 0..65535.
//   channel_affine_b: 8-bit views, xs = int8(x ^ 0x80) widened to 16 bits,
//     v saturated to 16 bits, requantised in 16-bit lanes to 0..255.
#include <cstdint>

#include "kernels/kernel_conventions.h"

extern "C" {

void channel_affine_h(CroutonView const* out, CroutonView const* in, int16_t const* mult, int32_t const* offset,
                      uint32_t requant_word, uint32_t zero_word);
void channel_affine_b(CroutonView const* out, CroutonView const* in, int16_t const* mult, int32_t const* offset,
                      uint32_t requant_word, uint32_t zero_word);

}  // extern "C"
