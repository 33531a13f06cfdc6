#pragma once
// The vector unit's intermediate float formats and conversions, as this
// runtime computes them. Every half-precision quantize and dequantize path
// (kernels and ops) goes through these helpers, so their results are fixed
// here once:
//
//   qf32   IEEE single precision. A qf32 product, sum or difference is the
//          IEEE single-precision operation, rounded to nearest, ties to even.
//          Converting a qf32 value to single precision is exact (identity);
//          "qf32(x)" of a half-precision x is its exact widening.
//   qf16   IEEE half precision. A qf16 sum or difference is the exact result
//          rounded to half precision (nearest, ties to even); the paths here
//          only form exact ones (biased integers below 2048).
//   to half          qf32 -> IEEE half: round to nearest, ties to even, with
//                    gradual underflow (half subnormals), overflow to the
//                    signed infinity, NaN to the quiet NaN 0x7E00 with its sign.
//   float -> int32   round to nearest, ties to even, saturating; NaN gives 0.
//   half -> int16    round to nearest, ties to even, saturating; NaN gives 0.
//
// Values move as bit patterns (uint32 / uint16) where a NaN could pass: a
// float returned through the x87 stack of this ABI loses signalling NaNs.
#include <bit>
#include <cstdint>

#include "saturate.h"
#include "tensor/float16.h"

namespace kdu::qfloat {

inline uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
inline float from_bits(uint32_t b) { return std::bit_cast<float>(b); }

// qf32 product of two single-precision values.
inline float qf32_mul(float a, float b) { return a * b; }

// Single-precision bits to IEEE half bits, round to nearest even (see above).
inline uint16_t to_half(uint32_t f) {
  const uint32_t sign = (f >> 16) & 0x8000u;
  const uint32_t a = f & 0x7FFFFFFFu;
  if (a > 0x7F800000u) return uint16_t(sign | 0x7E00u);
  if (a >= 0x477FF000u) return uint16_t(sign | 0x7C00u);  // 65520 and up round to infinity
  if (a >= 0x38800000u) {                                  // a normal half
    const uint32_t r = a - 0x38000000u;
    uint32_t h = r >> 13;
    const uint32_t rem = r & 0x1FFFu;
    if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) ++h;
    return uint16_t(sign | h);
  }
  if (a <= 0x33000000u) return uint16_t(sign);  // at most 2^-25: ties to the even zero
  const uint32_t e = a >> 23;
  const uint32_t m = (a & 0x7FFFFFu) | 0x800000u;
  const uint32_t shift = 126u - e;  // 14..24
  uint32_t h = m >> shift;
  const uint32_t rem = m & ((1u << shift) - 1u);
  const uint32_t halfway = 1u << (shift - 1u);
  if (rem > halfway || (rem == halfway && (h & 1u))) ++h;
  return uint16_t(sign | h);
}

// Half bits to the exact single-precision value (bits).
inline uint32_t half_to_bits(uint16_t h) { return kora::half_to_float_bits(h); }
inline float half_to_float(uint16_t h) { return from_bits(half_to_bits(h)); }

// The vector unit's float-to-int32 and half-to-int16 conversions.
inline int32_t float_to_int32(float x) { return kora::sat_round_even<int32_t>(x); }
inline int16_t half_to_int16(uint16_t h) { return kora::sat_round_even<int16_t>(half_to_float(h)); }

inline int32_t sat16(int32_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }
inline int32_t sat32(int64_t v) {
  return v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : int32_t(v));
}
inline int32_t clamp_u8(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
inline int32_t clamp_u16(int32_t v) { return v < 0 ? 0 : (v > 65535 ? 65535 : v); }

}  // namespace kdu::qfloat
