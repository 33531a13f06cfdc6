#pragma once
// AVX2 forms of the float-to-8-bit and 8-bit-to-float run conversions and of
// the channel-group moves into croutons.
#include <cstdint>

namespace kora::element_runs {

// True when the CPU runs AVX2 with fused multiply-add (decided once).
bool avx2_fma_available();

// Codes of the first n - n % 32 floats of in: t = fma(x, recip, offset)
// rounded once, then rounded to nearest even and clamped to [lo, hi]; a NaN
// gives nan_code. Returns the number of elements written; the rest is left
// to the caller.
uint32_t quantize8_avx2(uint8_t* out, float const* in, uint32_t n, float recip, float offset, int32_t lo, int32_t hi,
                        int32_t nan_code);

// The float bits of the first n - n % 8 8-bit codes of in (signed codes
// where is_signed): float(code - offset) * scale, the difference taken in
// 32 bits (exact for offsets from INT32_MIN + 256 on), both roundings in the
// caller's mode. Returns the number of elements written.
uint32_t dequantize8_avx2(uint32_t* out, uint8_t const* in, uint32_t n, int32_t offset, float scale, bool is_signed);

// The 16-bit codes (signed where out_signed) of the first n - n % 16 8-bit
// codes of in: x = float(code - in_offset) * in_scale as dequantize8_avx2,
// t = fma(x, recip, out_offset), converted in the caller's rounding mode
// and saturated to 16 bits by the packs (a sum past int32 or a NaN gives
// the lowest code). Exact only where checked against the element form for
// every code. Returns the number of elements written.
uint32_t requantize8_to16_avx2(uint16_t* out, uint8_t const* in, uint32_t n, int32_t in_offset, float in_scale,
                               bool in_signed, float recip, float out_offset, bool out_signed);
// The same into 8-bit codes (saturated to 8 bits by the packs) for the first
// n - n % 32 codes.
uint32_t requantize8_avx2(uint8_t* out, uint8_t const* in, uint32_t n, int32_t in_offset, float in_scale,
                          bool in_signed, float recip, float out_offset, bool out_signed);

struct GroupRow;
// move_group_row (element_runs.h) by 32-byte moves.
void move_group_row_avx2(GroupRow const& r);

// The same row's groups of 32 floats (r.src, r.src_pixel_bytes in bytes of
// the floats) quantised as quantize8_avx2 does straight into their blocks,
// 32 codes a group.
void quantize8_group_row_avx2(GroupRow const& r, float recip, float offset, int32_t lo, int32_t hi, int32_t nan_code);

struct GroupRows;
// move_group_row_avx2 over rows (element_runs.h), the form chosen once for
// all of them.
void move_group_rows_avx2(GroupRows const& g);

}  // namespace kora::element_runs
