#pragma once
// The pad family's requantisation of 16- and 32-bit codes eight at a time,
// step for step as one element's conversion: the input's value scale x
// (code - offset), then one fused multiply-add by the output's reciprocal
// scale and offset, rounded to nearest (ties to even) and saturated: to
// [0, 65535] (NaN 0), to the int32 range (NaN -1). Only for callers that
// have checked cpu_runs_fma() and AVX2.
#include <immintrin.h>

#include <climits>
#include <cmath>
#include <cstdint>

#include "pad_block_copy.h"
#include "pad_ops.h"

namespace kora::pad_ops {

struct Requant {
  float in_scale;
  int32_t in_off;
  float recip;
  int32_t out_off;
  // Whether a 16-bit code less the zero point fits a 32-bit lane (the zero
  // point is a blob value of any size): the vector forms subtract there.
  bool u16_lanes_exact() const { return in_off >= INT32_MIN + 65536; }
};

inline bool cpu_runs_fma() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") != 0;
  }();
  return yes;
}

__attribute__((target("avx2,fma"))) inline __m256 requantised_value(__m256 v, Requant const& q) {
  const __m256 f = _mm256_fmadd_ps(v, _mm256_set1_ps(q.recip), _mm256_set1_ps(float(q.out_off)));
  return _mm256_round_ps(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// Eight unsigned codes (32-bit lanes) requantised and clamped to [0, top].
__attribute__((target("avx2,fma"))) inline __m256i requantised_unsigned(__m256i e, Requant const& q, float top) {
  const __m256 val =
      _mm256_mul_ps(_mm256_set1_ps(q.in_scale), _mm256_cvtepi32_ps(_mm256_sub_epi32(e, _mm256_set1_epi32(q.in_off))));
  // max with zero second: a NaN gives 0.
  const __m256 r = _mm256_min_ps(_mm256_max_ps(requantised_value(val, q), _mm256_setzero_ps()), _mm256_set1_ps(top));
  return _mm256_cvttps_epi32(r);
}

inline bool rounding_to_nearest() { return (_mm_getcsr() & 0x6000u) == 0; }

// The 16-bit requantisation in the lanes of a vector. A code e enters a
// 32-bit lane as the float 2^23 + e (the code as the low half under the
// high half 0x4B00); less 2^23 + in_off that is e - in_off exactly, for
// zero points within 2^23 of zero (fits()). bounded: every code's fused
// result is finite and inside the int32 range and the rounding mode is to
// nearest, so that one conversion rounds it (ties to even) and the 16-bit
// pack saturates it; otherwise each result is rounded, and held at 65535
// from above, on its own.
struct Requant16 {
  float base, scale, recip, out_off;
  bool bounded;
  static bool fits(Requant const& q) { return q.in_off >= -(1 << 23) && q.in_off <= (1 << 23); }
  explicit Requant16(Requant const& q)
      : base(float((1 << 23) + q.in_off)), scale(q.in_scale), recip(q.recip), out_off(float(q.out_off)),
        bounded(false) {
    // The fused result is monotonic in the code (each step rounds a
    // monotonic function): the two end codes bound every other one.
    auto result = [&](int32_t e) { return std::fma(q.in_scale * float(e - q.in_off), q.recip, float(q.out_off)); };
    const float lo = result(0), hi = result(65535);
    auto inside = [](float f) { return f >= -1073741824.0f && f <= 1073741824.0f; };  // 2^30; false for NaN
    bounded = inside(lo) && inside(hi) && rounding_to_nearest();
  }
};

// Its constants in vectors (kept in registers by the loops); high: the
// high half 0x4B00 in every halfword.
struct Requant16Vectors {
  __m256 base, scale, recip, out_off;
  __m256i high;
  __attribute__((target("avx2,fma"))) explicit Requant16Vectors(Requant16 const& q)
      : base(_mm256_set1_ps(q.base)),
        scale(_mm256_set1_ps(q.scale)),
        recip(_mm256_set1_ps(q.recip)),
        out_off(_mm256_set1_ps(q.out_off)),
        high(_mm256_set1_epi16(0x4B00)) {}
};

// Eight codes, each the float bits 2^23 + e in its lane, requantised: in
// range the code, else a value that the signed-to-unsigned 16-bit pack
// saturates to the code (above the range at least 65535; below it, and for
// NaN, negative).
template <bool Bounded>
__attribute__((target("avx2,fma"), always_inline)) inline __m256i requant16_lanes(__m256i m,
                                                                                 Requant16Vectors const& c) {
  const __m256 d = _mm256_sub_ps(_mm256_castsi256_ps(m), c.base);
  const __m256 f = _mm256_fmadd_ps(_mm256_mul_ps(c.scale, d), c.recip, c.out_off);
  if constexpr (Bounded) {
    return _mm256_cvtps_epi32(f);
  } else {
    static constexpr float kTop[8] = {65535.0f, 65535.0f, 65535.0f, 65535.0f,
                                      65535.0f, 65535.0f, 65535.0f, 65535.0f};
    const __m256 r = _mm256_round_ps(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // The top first: a NaN is kept, and converts to INT32_MIN.
    return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_loadu_ps(kTop), r));
  }
}

// A vector of 16 codes (16-bit lanes) requantised in place.
template <bool Bounded>
__attribute__((target("avx2,fma"), always_inline)) inline __m256i requant16_codes(__m256i v,
                                                                                 Requant16Vectors const& c) {
  return _mm256_packus_epi32(requant16_lanes<Bounded>(_mm256_unpacklo_epi16(v, c.high), c),
                             requant16_lanes<Bounded>(_mm256_unpackhi_epi16(v, c.high), c));
}

// The lanes of the codes in the low halves of v's dwords, whatever their
// high halves: 2^23 + e.
__attribute__((target("avx2,fma"), always_inline)) inline __m256i requant16_enter(__m256i v,
                                                                                 Requant16Vectors const& c) {
  return _mm256_blend_epi16(v, c.high, 0xAA);
}

// Two vectors of eight codes' lanes (requant16_enter) requantised into the
// low (a) and high (b) halves of the dwords of one vector.
template <bool Bounded>
__attribute__((target("avx2,fma"), always_inline)) inline __m256i requant16_pair(__m256i a, __m256i b,
                                                                                Requant16Vectors const& c) {
  // Per 128-bit lane: the four codes of a, then the four of b, taken back
  // to alternate halfwords.
  alignas(32) static constexpr uint8_t kInterleave[32] = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,
                                                         0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};
  const __m256i p = _mm256_packus_epi32(requant16_lanes<Bounded>(a, c), requant16_lanes<Bounded>(b, c));
  return _mm256_shuffle_epi8(p, _mm256_load_si256(reinterpret_cast<__m256i const*>(kInterleave)));
}

// The 32-bit requantisation: bounded, every code's fused result is finite
// and inside [-2^31, 2^31) and the rounding mode is to nearest, so that
// one conversion rounds it (ties to even) exactly; otherwise each result
// is rounded on its own and held at INT32_MAX from above, -1 for NaN.
struct Requant32 {
  Requant q;
  bool bounded;
  explicit Requant32(Requant const& r) : q(r), bounded(false) {
    // The fused result is monotonic in the code: the end codes bound the
    // others.
    auto result = [&](int32_t e) {
      return std::fma(r.in_scale * (float(e) - float(r.in_off)), r.recip, float(r.out_off));
    };
    const float lo = result(INT32_MIN), hi = result(INT32_MAX);
    auto inside = [](float f) { return f >= -2147483648.0f && f < 2147483648.0f; };  // false for NaN
    bounded = inside(lo) && inside(hi) && rounding_to_nearest();
  }
  int32_t scalar(int32_t x) const {
    return qint32_from_float(q.in_scale * (float(x) - float(q.in_off)), q.recip, q.out_off);
  }
};

// Its constants in vectors (kept in registers by the loops).
struct Requant32Vectors {
  __m256 in_off, scale, recip, out_off;
  __attribute__((target("avx2,fma"))) explicit Requant32Vectors(Requant const& q)
      : in_off(_mm256_set1_ps(float(q.in_off))),
        scale(_mm256_set1_ps(q.in_scale)),
        recip(_mm256_set1_ps(q.recip)),
        out_off(_mm256_set1_ps(float(q.out_off))) {}
};

// Eight 32-bit codes requantised.
template <bool Bounded>
__attribute__((target("avx2,fma"), always_inline)) inline __m256i requant32_lanes(__m256i x,
                                                                                 Requant32Vectors const& c) {
  const __m256 v = _mm256_mul_ps(c.scale, _mm256_sub_ps(_mm256_cvtepi32_ps(x), c.in_off));
  const __m256 f = _mm256_fmadd_ps(v, c.recip, c.out_off);
  if constexpr (Bounded) {
    return _mm256_cvtps_epi32(f);
  } else {
    const __m256 r = _mm256_round_ps(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // In range exact; from 2^31 up, and at or below -2^31, INT32_MIN: above
    // it turns to INT32_MAX (all bits flipped), a NaN to -1.
    const __m256i above = _mm256_castps_si256(_mm256_cmp_ps(r, _mm256_set1_ps(2147483648.0f), _CMP_GE_OQ));
    const __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(r, r, _CMP_UNORD_Q));
    return _mm256_or_si256(_mm256_xor_si256(_mm256_cvtps_epi32(r), above), nan);
  }
}

template <bool Bounded>
__attribute__((target("avx2,fma"))) inline void requantise_i32_as(int32_t* o, int32_t const* x, uint32_t n,
                                                                  Requant32Vectors const& c) {
  for (uint32_t i = 0; i < n; i += 8) {
    const __m256i e = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(x + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i), requant32_lanes<Bounded>(e, c));
  }
}

// n (a multiple of 8) contiguous 32-bit codes.
__attribute__((target("avx2,fma"))) inline void requantise_i32_avx2(int32_t* o, int32_t const* x, uint32_t n,
                                                                    Requant32 const& q) {
  const Requant32Vectors c(q.q);
  q.bounded ? requantise_i32_as<true>(o, x, n, c) : requantise_i32_as<false>(o, x, n, c);
}

// n contiguous 32-bit codes: eight at a time, the rest one by one.
__attribute__((target("avx2,fma"))) inline void requantise_i32_run(int32_t* o, int32_t const* x, uint32_t n,
                                                                   Requant32 const& q) {
  const uint32_t whole = n & ~7u;
  requantise_i32_avx2(o, x, whole, q);
  for (uint32_t i = whole; i < n; ++i) o[i] = q.scalar(x[i]);
}

// The requantised copies of n rectangles of rows rows, rows row_step apart
// in the destination and src_step apart in the source, width bytes (a
// multiple of 32) each.
template <bool Bounded>
__attribute__((target("avx2,fma"))) void requantise_i32_rects_as(PadRect const* r, uint32_t n, int32_t row_step,
                                                                 uint32_t rows, Requant32Vectors const& c) {
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* o = r[i].dst;
    uint8_t const* x = r[i].src;
    const uint32_t width = r[i].width;
    const int32_t src_step = r[i].src_step;
    for (uint32_t y = 0; y < rows; ++y, o += row_step, x += src_step)
      for (uint32_t k = 0; k < width; k += 32) {
        const __m256i e = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(x + k));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + k), requant32_lanes<Bounded>(e, c));
      }
  }
}
__attribute__((target("avx2,fma"))) inline void requantise_i32_rects(PadRect const* r, uint32_t n, int32_t row_step,
                                                                     uint32_t rows, Requant32 const& q) {
  const Requant32Vectors c(q.q);
  q.bounded ? requantise_i32_rects_as<true>(r, n, row_step, rows, c)
            : requantise_i32_rects_as<false>(r, n, row_step, rows, c);
}

}  // namespace kora::pad_ops
