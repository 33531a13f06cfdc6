// A weight entry of the 16-bit word form widened into the 16-bit pairs of
// one octet of outputs on AVX2 machines, bit for bit split_weight_pairs.
#include "vnni_target.h"
#include "ztu_conv_weight_parts.h"

#define KDU_AVX2 __attribute__((target("avx2")))

namespace kdu_mu {

namespace {
// Halfword 2 k of the result the low halfword of a's lane k, halfword 2 k +
// 1 that of b's.
KDU_AVX2 inline __m256i interleave_halfwords(__m256i a, __m256i b) {
  return _mm256_or_si256(_mm256_and_si256(a, _mm256_set1_epi32(0xFFFF)), _mm256_slli_epi32(b, 16));
}
// The low part of each lane: ((v + 128) mod 256) - 128.
KDU_AVX2 inline __m256i low_part(__m256i v) {
  const __m256i h = _mm256_set1_epi32(128);
  return _mm256_sub_epi32(_mm256_and_si256(_mm256_add_epi32(v, h), _mm256_set1_epi32(255)), h);
}
}  // namespace

KDU_AVX2 void split_weight_pairs_avx2(int16_t* hi, int16_t* lo, int32_t const* rows) {
  for (uint32_t q = 0; q < 16; ++q) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(rows + 64 * q));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(rows + 64 * q + 32));
    if (lo == nullptr) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(hi + 16 * q), interleave_halfwords(a, b));
      continue;
    }
    const __m256i la = low_part(a), lb = low_part(b);
    // (v - lo) / 256 is exact: the arithmetic shift.
    const __m256i ha = _mm256_srai_epi32(_mm256_sub_epi32(a, la), 8);
    const __m256i hb = _mm256_srai_epi32(_mm256_sub_epi32(b, lb), 8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(hi + 16 * q), interleave_halfwords(ha, hb));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lo + 16 * q), interleave_halfwords(la, lb));
  }
}

}  // namespace kdu_mu
