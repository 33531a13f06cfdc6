#pragma once
// Element-level forms shared by the pooling, decimation and depthwise
// kernels: element addressing through a view and the requantisation steps
// with a chosen lane width.
#include <cstdint>
#include <type_traits>

#include "kernels/kernel_conventions.h"

namespace kdu::poolk {

using kdu::kernels::crouton_element_b;
using kdu::kernels::crouton_element_h;

inline int64_t sat(int64_t x, int64_t lo, int64_t hi) { return x < lo ? lo : (x > hi ? hi : x); }

struct Requant {
  int64_t zin;
  uint32_t zout;
  int64_t m;
  uint32_t s;
  uint32_t k;
  bool lane32;     // 32-bit lanes (else 16-bit)
  int64_t out_hi;  // 255 or 65535
};

inline Requant make_requant(uint32_t zero_word, uint32_t requant_word, bool lane32, bool out16) {
  Requant q;
  q.zin = out16 ? int64_t(zero_word & 0xFFFFu) : int64_t(zero_word & 0xFFu);
  q.zout = zero_word >> 16;
  q.m = int16_t(requant_word & 0xFFFFu);
  q.s = (requant_word >> 16) & 0xFFu;
  q.k = requant_word >> 24;
  q.lane32 = lane32;
  q.out_hi = out16 ? 65535 : 255;
  return q;
}

// Steps 1 to 4 on v (a value or the sum of n cells), with multiplier m.
// global: round-shift by s, then add zout (in place of steps 3 and 4).
// truncate: no rounding term in step 4.
inline uint32_t requant(Requant const& q, int64_t v, int64_t n, int64_t m, bool global = false,
                        bool truncate = false) {
  const int64_t lo = q.lane32 ? INT32_MIN : INT16_MIN;
  const int64_t hi = q.lane32 ? INT32_MAX : INT16_MAX;
  const int64_t t = sat(v * (int64_t(1) << q.k) - n * q.zin * (int64_t(1) << q.k), lo, hi);
  const int64_t p = sat((2 * t * m + 32768) >> 16, lo, hi);
  const int64_t rnd = (q.s == 0 || truncate) ? 0 : (int64_t(1) << (q.s - 1));
  if (global) {
    const int64_t w = ((p + rnd) >> q.s) + int64_t(q.zout);
    return uint32_t(sat(w, 0, q.out_hi));
  }
  const uint32_t zs32 = q.zout << q.s;
  const int64_t zs = q.lane32 ? int64_t(int32_t(zs32)) : int64_t(int16_t(uint16_t(zs32 & 0xFFFFu)));
  const int64_t w = sat(p + zs, lo, hi);
  return uint32_t(sat((w + rnd) >> q.s, 0, q.out_hi));
}

// Element access through a view, 8-bit or 16-bit.
template <bool Wide>
struct Elem {
  using type = std::conditional_t<Wide, uint16_t, uint8_t>;
  static type* at(CroutonView const& v, uint32_t start, uint32_t r, uint32_t c, uint32_t ch) {
    if constexpr (Wide) {
      return crouton_element_h(v, start, r, c, ch);
    } else {
      return crouton_element_b(v, start, r, c, ch);
    }
  }
};

inline uint32_t slices_of(uint32_t depth) { return (depth + 31) / 32; }

// The view advanced by `slice` table entries.
inline CroutonView slice_view(CroutonView const& v, uint32_t slice) {
  CroutonView s = v;
  s.base += slice * 4u;
  return s;
}

// The vector forms of the 2x2 stride-2 8-bit max pooling slice kernel (each
// needs its instruction set: pooling_avx2_available, pooling_avx512_available).
bool pooling_avx2_available();
bool pooling_avx512_available();
void maxpoolb2x2_slice_avx2(const CroutonView* out, const CroutonView* in, uint32_t zero_word, uint32_t requant_word);
void maxpoolb2x2_slice_avx512(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                              uint32_t requant_word);

}  // namespace kdu::poolk
