#pragma once
// The depth shift of the aligned slice on one 2048-byte block: the block read
// as groups of `group` bytes (32 for 8-bit croutons, 128 for 16-bit ones),
// byte k of each output group = byte k + shift of the input group for
// k < keep, else 0 (keep + shift <= group).
//
// The plain form is the reference; the AVX-512 form (masked 64-byte loads)
// does the same and is chosen once at run time by `depth_shift_block`.
#include <cstdint>

namespace kdu::movement {

using DepthShiftFn = void (*)(uint8_t* out, uint8_t const* in, uint32_t group, uint32_t keep, uint32_t shift);

namespace depth_shift {
void plain(uint8_t* out, uint8_t const* in, uint32_t group, uint32_t keep, uint32_t shift);
// Only to be called when the CPU has AVX-512 F, BW and VL; group 32 or 128.
void avx512(uint8_t* out, uint8_t const* in, uint32_t group, uint32_t keep, uint32_t shift);
DepthShiftFn chosen();
}  // namespace depth_shift

inline void depth_shift_block(uint8_t* out, uint8_t const* in, uint32_t group, uint32_t keep, uint32_t shift) {
  depth_shift::chosen()(out, in, group, keep, shift);
}

}  // namespace kdu::movement
