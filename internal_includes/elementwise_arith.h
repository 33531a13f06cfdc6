#pragma once
// Per-element arithmetic of the quantised elementwise paths, written once
// for the kernels, the tiled body and the crouton add. Every function takes
// the element codes and the words of its variant and returns the output code.
#include <algorithm>
#include <cstdint>

namespace kora::ew {

inline int32_t sat16i(int64_t v) { return int32_t(std::clamp<int64_t>(v, -32768, 32767)); }
inline int64_t sat32i(int64_t v) { return std::clamp<int64_t>(v, INT32_MIN, INT32_MAX); }
inline int sh_clamp(int32_t s) { return s < 0 ? 0 : s > 31 ? 31 : int(s); }
// (y + floor(2^s / 2)) >> s, arithmetic.
inline int64_t rshift_round(int64_t y, int s) { return s == 0 ? y : (y + (int64_t(1) << (s - 1))) >> s; }
inline uint8_t sat_u8(int64_t v) { return uint8_t(std::clamp<int64_t>(v, 0, 255)); }
inline uint16_t sat_u16(int64_t v) { return uint16_t(std::clamp<int64_t>(v, 0, 65535)); }
inline int16_t sat_i16(int64_t v) { return int16_t(std::clamp<int64_t>(v, -32768, 32767)); }

// u8 weighted add with split weights (lo parts 0..127, hi parts signed bytes).
inline uint8_t add_u8(uint32_t a, uint32_t b, int32_t lo_a, int32_t lo_b, int32_t hi_a, int32_t hi_b, int32_t bias,
                      int s) {
  const uint32_t lo = a * uint32_t(lo_a) + b * uint32_t(lo_b);
  const int32_t hi = int16_t(uint16_t(int32_t(a) * hi_a + int32_t(b) * hi_b));
  const int32_t t = (hi + int32_t(lo >> 7)) >> 1;
  const int32_t u = sat16i(int64_t(t) + int16_t(bias));
  return sat_u8(rshift_round(u, s));
}
inline uint8_t add_u8_w(uint32_t a, uint32_t b, int32_t wa, int32_t wb, int32_t bias, int s) {
  return add_u8(a, b, wa & 0x7f, wb & 0x7f, int8_t(uint8_t(wa >> 7)), int8_t(uint8_t(wb >> 7)), bias, s);
}

// u16 weighted add: b already XORed with its mask.
inline uint16_t add_u16(uint32_t a, uint32_t b, uint32_t wa, uint32_t wb, int32_t bias, int s) {
  const uint64_t p = (uint64_t(a) * wa + uint64_t(b) * wb) >> 1;
  const int64_t u = sat32i(int64_t(p) + bias);
  return sat_u16(rshift_round(u, s));
}
inline uint16_t sub_u16(uint32_t a, uint32_t b, uint32_t wa, uint32_t wb, int32_t bias, int s) {
  const int64_t d = int64_t(a) * wa - int64_t(b) * wb;
  const int64_t t = d >> 1;
  const int64_t u = sat32i(sat32i(t) + bias);
  return sat_u16(rshift_round(u, s));
}

// i16 add: p = sat32(a ma + b mb), out = sat16(p >> s).
inline int16_t add_i16(int32_t a, int32_t b, int32_t ma, int32_t mb, int s) {
  const int64_t p = sat32i(int64_t(a) * ma + int64_t(b) * mb);
  return sat_i16(p >> s);
}

// u8 multiply, the (a - za)(b - zb) - H term, formed exactly.
inline int32_t mul_u8_d(uint32_t a, uint32_t b, int32_t za, int32_t zb, int32_t j) {
  return int32_t(a * b) + j - (int32_t(a) * zb + int32_t(b) * za);
}
// Tiled (rounded) form.
inline uint8_t mul_u8_tiled(uint32_t a, uint32_t b, int32_t za, int32_t zb, int32_t m16, int32_t j, int32_t o,
                            int s) {
  const int32_t d = int16_t(uint16_t(mul_u8_d(a, b, za, zb, j)));
  const int64_t sum = sat32i(int64_t(d) * m16 + int64_t(int16_t(o)) * 32768 + 16383);
  const int32_t y = sat16i(sum >> 15);
  return sat_u8(rshift_round(y, s));
}
// Kernel (floored) form, 32-bit intermediates.
inline uint8_t mul_u8_floor(uint32_t a, uint32_t b, int32_t za, int32_t zb, int32_t m16, int32_t kz, int32_t o,
                            int s) {
  const int64_t p = mul_u8_d(a, b, za, zb, kz);
  const int64_t y = (p * m16) >> 15;
  const int32_t z = sat16i(y + int16_t(o));
  return sat_u8(rshift_round(z, s));
}

// Fractional product F(x, M, r).
inline int32_t frac_mul(int32_t x, uint32_t m, int32_t r) {
  const int64_t mh = m >> 16, ml = m & 0xffff;
  const int64_t lo = (int64_t(x) * ml) >> 16;  // floor
  const int64_t v = (2 * (int64_t(x) * mh + lo) + r) >> 16;
  return int32_t(sat32i(v));
}
inline int32_t mul_u16_d(uint32_t a, uint32_t b, uint32_t za, uint32_t zb, int32_t k) {
  return int32_t(a * b + uint32_t(k) - (a * zb + b * za));
}
inline uint16_t mul_u16(uint32_t a, uint32_t b, uint32_t za, uint32_t zb, uint32_t m, int32_t k, int32_t bias,
                        int32_t r) {
  const int32_t e = frac_mul(mul_u16_d(a, b, za, zb, k), m, r);
  const int64_t u = sat32i(int64_t(e) + bias);
  return sat_u16((u + 4) >> 3);
}
inline int16_t mul_i16_tiled(int32_t a, int32_t b, uint32_t m) { return sat_i16(frac_mul(a * b, m, 32768)); }

// Quantised quotient (the divide kernels): da = a - za, db = b - zb;
// Y = sat32(sign(da db) floor(|da| ma 2^sb / (|db| mb))), Z = sat32(Y + o),
// result rs(Z, sa) before the output type's saturation. A zero divisor
// (db = 0 or mb = 0) returns `hi` for da > 0, `lo` for da < 0 and rs(o, sa)
// for da = 0.
inline int64_t div_q(int32_t da, int32_t db, uint32_t ma, int sa, uint32_t mb, int sb, int32_t o, int64_t lo,
                     int64_t hi) {
  const uint64_t na = uint64_t(da < 0 ? -int64_t(da) : da) * ma;
  const uint64_t nb = uint64_t(db < 0 ? -int64_t(db) : db) * mb;
  if (nb == 0) return da > 0 ? hi : da < 0 ? lo : rshift_round(o, sa);
  const uint64_t q = (na << sb) / nb;  // na < 2^32, sb <= 31
  const int64_t y = sat32i((da < 0) != (db < 0) ? -int64_t(std::min<uint64_t>(q, uint64_t(1) << 32))
                                                : int64_t(std::min<uint64_t>(q, uint64_t(1) << 32)));
  return rshift_round(sat32i(y + o), sa);
}

// u8 requantisation record of the minimum/maximum.
struct MinMaxRec8 {
  int32_t mask, s2, zi_s1, mult, zo_s2;
};
inline uint8_t requant_u8(uint32_t x, MinMaxRec8 const& r) {
  const int32_t t = int16_t(uint16_t(r.zi_s1 + int32_t(x) * r.mask));
  const int32_t p = sat16i((int64_t(t) * r.mult + 16384) >> 15);
  const int32_t y = sat16i(int64_t(p) + r.zo_s2);
  return sat_u8(rshift_round(y, r.s2));
}
struct MinMax16 {
  int32_t ma, bias_a, mb, bias_b, wa, wb, k;
};
inline uint16_t minmax_u16(uint32_t a, uint32_t b, MinMax16 const& q) {
  const int32_t ac = int32_t(a) - 32768, bc = int32_t(b) - 32768;
  const bool pick_a = sat32i(int64_t(q.k) + int64_t(q.wa) * ac) > int64_t(q.wb) * bc;
  const int32_t x = pick_a ? ac : bc;
  const int64_t m = pick_a ? q.ma : q.mb, bias = pick_a ? q.bias_a : q.bias_b;
  const int64_t y = sat32i((m * x) >> 15);
  const int64_t u = sat32i(y + bias);
  return sat_u16((u + 4) >> 3);
}

}  // namespace kora::ew
