#pragma once
// The pad family's requantisation of 16- and 32-bit codes eight at a time,
// step for step as one element's conversion: the input's value scale x
// (code - offset), then one fused multiply-add by the output's reciprocal
// scale and offset, rounded to nearest (ties to even) and saturated: to
// [0, 65535] (NaN 0), to the int32 range (NaN -1). Only for callers that
// have checked cpu_runs_fma() and AVX2.
#include <immintrin.h>

#include <climits>
#include <cstdint>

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

// n (a multiple of 8) contiguous 32-bit codes.
__attribute__((target("avx2,fma"))) inline void requantise_i32_avx2(int32_t* o, int32_t const* x, uint32_t n,
                                                             Requant const& q) {
  const __m256 scale = _mm256_set1_ps(q.in_scale), off = _mm256_set1_ps(float(q.in_off));
  const __m256 up = _mm256_set1_ps(2147483648.0f);
  for (uint32_t i = 0; i < n; i += 8) {
    const __m256 e = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(x + i)));
    const __m256 r = requantised_value(_mm256_mul_ps(scale, _mm256_sub_ps(e, off)), q);
    // In range: exact; at or below -2^31 the conversion gives INT32_MIN.
    __m256i codes = _mm256_cvttps_epi32(r);
    const __m256i above = _mm256_castps_si256(_mm256_cmp_ps(r, up, _CMP_GE_OQ));
    const __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(r, r, _CMP_UNORD_Q));
    codes = _mm256_blendv_epi8(codes, _mm256_set1_epi32(INT32_MAX), above);
    codes = _mm256_blendv_epi8(codes, _mm256_set1_epi32(-1), nan);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i), codes);
  }
}

// n contiguous 32-bit codes: eight at a time, the rest one by one.
__attribute__((target("avx2,fma"))) inline void requantise_i32_run(int32_t* o, int32_t const* x, uint32_t n,
                                                                   Requant const& q) {
  const uint32_t whole = n & ~7u;
  requantise_i32_avx2(o, x, whole, q);
  for (uint32_t i = whole; i < n; ++i)
    o[i] = qint32_from_float(q.in_scale * (float(x[i]) - float(q.in_off)), q.recip, q.out_off);
}

}  // namespace kora::pad_ops
