#pragma once
// Software half-precision number: one IEEE 754 binary16 word (bit 15 sign,
// bits 14..10 exponent with bias 15, bits 9..0 fraction) with conversions from
// and to single precision and integer-only addition, subtraction,
// multiplication and negation. No hardware half-precision support is used.
//
// Fixed encodings: 0x7C00 / 0xFC00 infinities, 0x7E00 the NaN of invalid
// operations and of a quiet float NaN, 0x7D00 the NaN of a signalling float
// NaN, 0x7BFF / 0xFBFF the largest finite values (+-65504).
//
// NaN bit patterns only survive integer paths: on the 32-bit x86 ABI a float
// returned from a function passes through the x87 stack, which quiets a
// signalling NaN. Code that must keep NaN bits uses from_float_bits and
// to_float_bits; to_float is for callers that only need the value.
#include <cstdint>

#include "kdu_export.h"

class KDU_EXPORT Float16 {
 public:
  Float16() = default;  // trivial, like the built-in numbers; Float16{} is +0
  // Conversion from single precision: round to nearest (ties to even) to 11
  // significant bits; results below the normal range are then truncated
  // toward zero; float zeros and subnormals give signed zeros; overflow gives
  // the signed infinity.
  Float16(float x);  // NOLINT(google-explicit-constructor)

  static constexpr Float16 from_bits(uint16_t bits) {
    Float16 h;
    h.bits_ = bits;
    return h;
  }
  // The same conversion as Float16(float), taking the float's bit pattern.
  static Float16 from_float_bits(uint32_t float_bits);

  constexpr uint16_t bits() const { return bits_; }

  // Exact value as the bit pattern of a float. A half NaN or infinity gives
  // sign, exponent all ones, bit 21 = bit 9 of the half and bit 0 set when the
  // half's fraction is not 0.
  uint32_t to_float_bits() const;
  // Exact value as a float (NaN payloads are not guaranteed to survive).
  float to_float() const;
  explicit operator float() const { return to_float(); }

  // Alternative encoding in which exponent field 31 is an ordinary exponent:
  // 0x7C00 | f (sign in bit 15) stands for (1024 + f) * 64, up to 131008;
  // there are no infinities or NaNs.
  float to_float_alt() const;
  static Float16 from_float_alt(float x);

 private:
  uint16_t bits_;
};
static_assert(sizeof(Float16) == 2, "Float16 is one 16-bit word");

// Negation flips the sign bit (also of zeros, infinities and NaNs).
constexpr Float16 operator-(Float16 a) { return Float16::from_bits(static_cast<uint16_t>(a.bits() ^ 0x8000u)); }
// Sum, rounded to nearest with ties to even; see float16.cpp for the rules on
// NaNs, infinities, zeros and operands too far apart to interact.
KDU_EXPORT Float16 operator+(Float16 a, Float16 b);
// a + (-b).
KDU_EXPORT Float16 operator-(Float16 a, Float16 b);
// Product; a product that needs a second rounding keeps it (it can differ
// from the correctly rounded product by one unit).
KDU_EXPORT Float16 operator*(Float16 a, Float16 b);

namespace kora {
// Conversion of a float bit pattern to half bits (the rule of Float16(float)).
KDU_EXPORT uint16_t float_bits_to_half(uint32_t float_bits);
// Exact conversion of half bits to a float bit pattern (see to_float_bits).
KDU_EXPORT uint32_t half_to_float_bits(uint16_t half_bits);
}  // namespace kora
