#pragma once
// The pad family's requantisation of 16- and 32-bit codes eight at a time,
// step for step as one element's conversion: the input's value scale x
// (code - offset), then one fused multiply-add by the output's reciprocal
// scale and offset, rounded to nearest (ties to even) and saturated: to
// [0, 65535] (NaN 0), to the int32 range (NaN -1). Only for callers that
// have checked cpu_runs_fma() and AVX2.
#include <immintrin.h>

#include <cstdint>

namespace kora::pad_ops {

struct Requant {
  float in_scale;
  int32_t in_off;
  float recip;
  int32_t out_off;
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

}  // namespace kora::pad_ops
