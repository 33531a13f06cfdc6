#pragma once
// The parameter block of the small-depth crouton softmax (32 int32 words,
// 128 bytes, little-endian): halfword 2j = E_hi[j] = exp(-16 j k), halfword
// 2j + 1 = E_lo[j] = exp(-j k), j = 0..15, each 32767 x exp(...) rounded to
// nearest even and saturated to int16 (k = beta x in_scale); bytes 64..65
// the int16 64 / out_scale rounded to nearest even and saturated; the rest 0.
// exp(-k d) = E_hi[d >> 4] x E_lo[d & 15] for a code difference d.
#include <cstdint>

namespace kora::ops {

// Fills words with the block. A negative beta is refused: the message
// "softmax_smalld: bad beta input" and std::runtime_error("softmax beta").
void softmax_smalld_params(float beta, float in_scale, float out_scale, int32_t words[32]);

// One pixel of the op from a parameter block: the D codes at px (3..16),
// span output bytes at po (the op passes 32 less the pixel's first lane),
// channels D and above written 0. `plain` picks the element form, which the
// vector form must equal.
void softmax_smalld_pixel(uint8_t* po, uint8_t const* px, uint32_t D, uint32_t span, int32_t const words[32],
                          int32_t out_offset, bool plain);

}  // namespace kora::ops
