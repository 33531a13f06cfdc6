#pragma once
// The power-of-two exponentials of the float softmax kernels (contract:
// kernels/softmax.h), one element at a time.
#include <bit>
#include <cstdint>

namespace kdu::softmax_detail {

inline int64_t shift_signed(int64_t v, int s) {  // left for s >= 0, arithmetic right otherwise
  if (s >= 0) return s >= 63 ? (v == 0 ? 0 : (v < 0 ? INT64_MIN : INT64_MAX)) : int64_t(uint64_t(v) << s);
  return s <= -63 ? (v < 0 ? -1 : 0) : (v >> -s);
}
inline int32_t sat16(int64_t v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : int32_t(v); }
inline int64_t sat32(int64_t v) { return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v; }

// 8-bit input: multiplier m (negative, 23 bits) and shift s from |k|, k = sb / ln 2.
struct Exp8 {
  int32_t m;
  int32_t s;
};
inline Exp8 exp8_params(float k_abs) {
  const uint32_t bits = std::bit_cast<uint32_t>(k_abs) & 0x7FFFFFFFu;
  const int32_t E = int32_t(bits >> 23);
  const uint32_t M = bits & 0x7FFFFFu;
  int32_t s = E - 134;
  s = s < -63 ? -63 : s > 31 ? 31 : s;
  return {-int32_t(((M | 0x800000u) + 1u) >> 1), s};
}
inline int32_t rq15(int32_t a, int32_t b) { return sat16((2 * int64_t(a) * b + 0x8000) >> 16); }
// exp(-k d) as float bits.
inline uint32_t exp8_bits(Exp8 const& p, uint32_t d) {
  const int64_t prod = int64_t(p.m) * int64_t(d);
  const int32_t f = int32_t(shift_signed(prod, p.s) & 0x7FFE);
  const int64_t n = shift_signed(prod, p.s - 15);
  const int64_t e_raw = n + 127;
  const uint32_t e = e_raw < 0 ? 0u : e_raw > 255 ? 255u : uint32_t(e_raw);
  int32_t y = rq15(f, 0x0928) + 0x1E75;
  y = rq15(f, y) + 0x5863;
  y = rq15(f, y);
  return (e << 23) | (uint32_t(y) << 8);
}

// 16-bit input: Q30 multiplier and the exponent field.
struct Exp16 {
  int64_t m;
  int32_t E;
};
inline Exp16 exp16_params(float k_abs) {
  const uint32_t bits = std::bit_cast<uint32_t>(k_abs) & 0x7FFFFFFFu;
  return {-(int64_t(1) << 30) - (int64_t(bits & 0x7FFFFFu) << 7), int32_t(bits >> 23)};
}
inline int64_t rq31(int64_t a, int64_t b) { return sat32((a * b + (int64_t(1) << 30)) >> 31); }
inline uint32_t exp16_bits(Exp16 const& p, uint32_t d) {
  const int64_t prod = (p.m * int64_t(d)) >> 16;
  const int64_t f = shift_signed(prod, p.E - 110) & 0x7FFFFFFF;
  int64_t n = shift_signed(prod, p.E - 141);
  if (n < -1000) n = -1000;
  const int64_t e_raw = n + 127;
  const uint32_t e = e_raw < 0 ? 0u : e_raw > 255 ? 255u : uint32_t(e_raw);
  int64_t y = rq31(f, 0x0928786F) + 0x1E74B4C8;
  y = rq31(f, y) + 0x5862D2C9;
  y = rq31(f, y);
  return (e << 23) + uint32_t(y >> 8);
}

}  // namespace kdu::softmax_detail
