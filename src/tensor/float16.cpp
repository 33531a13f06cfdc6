// Half-precision conversions and arithmetic, done entirely with integer
// operations on the bit patterns.
#include "tensor/float16.h"

#include <bit>
#include <cstdint>

#include "saturate.h"

namespace {

constexpr uint32_t kHalfSign = 0x8000u;
constexpr uint16_t kHalfInf = 0x7C00u;
constexpr uint16_t kHalfInvalid = 0x7E00u;  // NaN of invalid operations, quiet float NaNs
constexpr uint16_t kHalfSignallingNaN = 0x7D00u;

inline bool half_exp_all_ones(uint16_t h) { return (h & 0x7C00u) == 0x7C00u; }
inline bool half_is_nan(uint16_t h) { return half_exp_all_ones(h) && (h & 0x3FFu) != 0; }
inline bool half_is_zero(uint16_t h) { return (h & 0x7FFFu) == 0; }

// Number of significant bits of a nonzero value.
inline int bit_length(uint32_t v) { return 32 - std::countl_zero(v); }

// A finite nonzero half as m * 2^(e - 10) with 1024 <= m <= 2047.
struct Unpacked {
  int e;
  uint32_t m;
};

inline Unpacked unpack(uint16_t h) {
  uint32_t field = (h >> 10) & 0x1Fu;
  uint32_t frac = h & 0x3FFu;
  if (field != 0) return {static_cast<int>(field) - 15, frac | 0x400u};
  int z = std::countl_zero(frac);  // 22 to 31 for a nonzero fraction
  return {7 - z, frac << (z - 21)};
}

// Subnormal (or zero) result: the significand t scaled by 2^(e - 10), moved
// to the 2^-24 grid with the low bits dropped. A negative distance scales up
// (a sum whose exponent is above -14 but whose value cancelled into the
// subnormal range).
inline uint16_t subnormal(uint32_t sign, uint32_t t, int e) {
  int shift = -14 - e;
  uint32_t frac;
  if (shift >= 32) {
    frac = 0;
  } else if (shift >= 0) {
    frac = t >> shift;
  } else {
    frac = t << -shift;
  }
  return static_cast<uint16_t>(sign | (frac & 0x3FFu));
}

inline uint16_t pack_normal(uint32_t sign, int e, uint32_t m) {
  return static_cast<uint16_t>(sign | (static_cast<uint32_t>(e + 15) << 10) | (m & 0x3FFu));
}

}  // namespace

namespace kora {

uint16_t float_bits_to_half(uint32_t u) {
  uint32_t sign = (u >> 16) & kHalfSign;
  uint32_t x = (u >> 23) & 0xFFu;
  uint32_t g = u & 0x7FFFFFu;
  if (x == 0) return static_cast<uint16_t>(sign);  // zero or float subnormal
  if (x == 255) {
    if (g == 0) return static_cast<uint16_t>(sign | kHalfInf);
    return (u & 0x400000u) ? kHalfInvalid : kHalfSignallingNaN;  // sign dropped
  }
  // Round the 24-bit significand to 11 bits, ties to even.
  uint32_t m = (g | 0x800000u) >> 13;
  if (u & 0x1000u) m += (u & 0xFFFu) ? 1u : ((u >> 13) & 1u);
  int e = static_cast<int>(x) - 127;
  int n = (m == 2048u) ? 1 : 0;
  int E = e + n;
  if (E > 15) return static_cast<uint16_t>(sign | kHalfInf);
  if (E <= -15) return subnormal(sign, m, e);  // truncated, not rounded again
  return pack_normal(sign, E, m >> n);
}

uint32_t half_to_float_bits(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & kHalfSign) << 16;
  if (half_exp_all_ones(h)) {
    uint32_t frac = h & 0x3FFu;
    return sign | 0x7F800000u | ((frac >> 9) << 21) | (frac != 0 ? 1u : 0u);
  }
  if (half_is_zero(h)) return sign;
  Unpacked p = unpack(h);
  // m * 2^(e - 10) = 1.f * 2^e exactly: the float exponent field is e + 127.
  return sign | (static_cast<uint32_t>(p.e + 127) << 23) | ((p.m & 0x3FFu) << 13);
}

}  // namespace kora

Float16::Float16(float x) : bits_(kora::float_bits_to_half(std::bit_cast<uint32_t>(x))) {}

Float16 Float16::from_float_bits(uint32_t float_bits) { return from_bits(kora::float_bits_to_half(float_bits)); }

uint32_t Float16::to_float_bits() const { return kora::half_to_float_bits(bits_); }

float Float16::to_float() const { return std::bit_cast<float>(kora::half_to_float_bits(bits_)); }

float Float16::to_float_alt() const {
  if (half_exp_all_ones(bits_)) {
    float v = static_cast<float>(bits_ & 0x7FFu) * 64.0f;  // (1024 + fraction) * 64
    return (bits_ & kHalfSign) ? -v : v;
  }
  return to_float();
}

Float16 Float16::from_float_alt(float x) {
  float a = x < 0.0f ? -x : x;
  if (a < 65520.0f) return Float16(x);
  uint32_t top = (x < 0.0f) ? 0xFC00u : 0x7C00u;  // a NaN counts as positive
  if (a <= 131008.0f) {
    float t = a + 32.0f;
    uint32_t v = kora::sat_trunc<uint32_t>(t * 0.015625f);
    if ((v & 1u) && t == static_cast<float>(v) * 64.0f) v -= 1;  // ties to even
    return from_bits(static_cast<uint16_t>(top | v));            // bit 10 of v merges
  }
  return from_bits(static_cast<uint16_t>(top | 0x3FFu));  // largest magnitude, also NaN
}

Float16 operator+(Float16 fa, Float16 fb) {
  uint16_t a = fa.bits();
  uint16_t b = fb.bits();
  if (half_exp_all_ones(a) || half_exp_all_ones(b)) {
    if (half_is_nan(a)) return fa;
    if (half_is_nan(b)) return fb;
    if (half_exp_all_ones(a) && half_exp_all_ones(b)) {
      return ((a ^ b) & kHalfSign) ? Float16::from_bits(kHalfInvalid) : fa;
    }
    return half_exp_all_ones(a) ? fa : fb;
  }
  if (half_is_zero(a)) return fb;
  if (half_is_zero(b)) return fa;

  Unpacked pa = unpack(a);
  Unpacked pb = unpack(b);
  int d = pa.e - pb.e;
  if (d > 11) return fa;
  if (d < -11) return fb;
  uint32_t ma = pa.m;
  uint32_t mb = pb.m;
  int e;
  if (d >= 0) {
    ma <<= d;
    e = pb.e;
  } else {
    mb <<= -d;
    e = pa.e;
  }
  int32_t s = ((a & kHalfSign) ? -static_cast<int32_t>(ma) : static_cast<int32_t>(ma)) +
              ((b & kHalfSign) ? -static_cast<int32_t>(mb) : static_cast<int32_t>(mb));
  if (s == 0) return Float16::from_bits(0);
  uint32_t sign = s < 0 ? kHalfSign : 0u;
  uint32_t t = s < 0 ? static_cast<uint32_t>(-s) : static_cast<uint32_t>(s);
  int n = bit_length(t) - 11;
  int E = e + n;
  if (E > 15) return Float16::from_bits(static_cast<uint16_t>(sign | kHalfInf));
  if (E <= -15) return Float16::from_bits(subnormal(sign, t, e));
  if (n < 0) {
    t <<= -n;
  } else if (n > 0) {
    uint32_t half = 1u << (n - 1);
    uint32_t rest = t & ((half << 1) - 1u);  // bits below the kept ones
    t >>= n;
    if (rest > half || (rest == half && (t & 1u))) t += 1;
    if (t > 2047u) {
      t >>= 1;
      E += 1;
      if (E > 15) return Float16::from_bits(static_cast<uint16_t>(sign | kHalfInf));
    }
  }
  return Float16::from_bits(pack_normal(sign, E, t));
}

Float16 operator-(Float16 a, Float16 b) { return a + (-b); }

Float16 operator*(Float16 fa, Float16 fb) {
  uint16_t a = fa.bits();
  uint16_t b = fb.bits();
  uint32_t sign = (a ^ b) & kHalfSign;
  if (half_exp_all_ones(a) || half_exp_all_ones(b)) {
    if (half_is_nan(a)) return fa;
    if (half_is_nan(b)) return fb;
    if (half_is_zero(a) || half_is_zero(b)) return Float16::from_bits(kHalfInvalid);
    return Float16::from_bits(static_cast<uint16_t>(sign | kHalfInf));
  }
  if (half_is_zero(a) || half_is_zero(b)) return Float16::from_bits(static_cast<uint16_t>(sign));

  Unpacked pa = unpack(a);
  Unpacked pb = unpack(b);
  uint32_t p = pa.m * pb.m;  // 21 or 22 bits
  uint32_t r = p >> 10;
  if (p & 0x200u) r += (p & 0x1FFu) ? 1u : ((p >> 10) & 1u);
  int n = bit_length(r) - 11;
  int eab = pa.e + pb.e;
  int E = eab + n;
  if (E > 15) return Float16::from_bits(static_cast<uint16_t>(sign | kHalfInf));
  if (E <= -15) return Float16::from_bits(subnormal(sign, r, eab));
  if (r > 2047u) {
    // Second rounding by one bit; a set bit 0 counts as an exact half.
    r = (r & 1u) ? (r >> 1) + ((r >> 1) & 1u) : (r >> 1);
    if (r > 2047u) {
      r >>= 1;
      E += 1;
      if (E > 15) return Float16::from_bits(static_cast<uint16_t>(sign | kHalfInf));
    }
  }
  return Float16::from_bits(pack_normal(sign, E, r));
}
