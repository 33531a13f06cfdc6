// The planned float sum with K2 > 1: every output k2 lane sums its own
// column in the plain order (r0, then r1), so vector lanes over k2 give the
// plain form's bits exactly. Plain, AVX2 and AVX-512 forms, one chosen once.
#include <immintrin.h>

#include <cstdint>

#include "asm/movement_internal.h"
#include "reduce_axes.h"

namespace kdu::reduce {

// Reduces a float array laid out as [R0][K1][R1][K2] over r0 and r1 into out[K1][K2]. The three
// forms take the same arguments and are interchangeable; planned_sum_lanes picks one by CPU
// support and hands back its pointer. Float addition is not associative, so a change to the loop
// order in one form must be made in the others too, or results would differ between machines.
void planned_sum_lanes_plain(float* out, float const* in, int32_t R0, int32_t K1, int32_t R1, int32_t K2) {
  for (int32_t k1 = 0; k1 < K1; ++k1)
    for (int32_t k2 = 0; k2 < K2; ++k2) {
      // Stays the result when R0 or R1 is 0, so an empty sum stores 0.
      float s = 0.0f;
      // With K1 = 2, R1 = 3, K2 = 4, the element r0 = 1, k1 = 1, r1 = 2, k2 = 3 sits at ((1 * 2 +
      // 1) * 3 + 2) * 4 + 3 = 47. Widening r0 first keeps the whole index in 64 bits.
      for (int32_t r0 = 0; r0 < R0; ++r0)
        for (int32_t r1 = 0; r1 < R1; ++r1) s = s + in[((int64_t(r0) * K1 + k1) * R1 + r1) * K2 + k2];
      out[int64_t(k1) * K2 + k2] = s;
    }
}

__attribute__((target("avx2"))) void planned_sum_lanes_avx2(float* out, float const* in, int32_t R0, int32_t K1,
                                                            int32_t R1, int32_t K2) {
  for (int32_t k1 = 0; k1 < K1; ++k1) {
    int32_t k2 = 0;
    for (; k2 + 8 <= K2; k2 += 8) {
      __m256 s = _mm256_setzero_ps();
      for (int32_t r0 = 0; r0 < R0; ++r0) {
        // Points at r1 = 0 for these eight columns; the next r1 lies K2 floats further on.
        float const* p = in + (int64_t(r0) * K1 + k1) * R1 * int64_t(K2) + k2;
        for (int32_t r1 = 0; r1 < R1; ++r1) s = _mm256_add_ps(s, _mm256_loadu_ps(p + int64_t(r1) * K2));
      }
      _mm256_storeu_ps(out + int64_t(k1) * K2 + k2, s);
    }
    // Carries on from the k2 the vector loop left: K2 = 20 takes lanes at 0 and 8, then columns 16
    // to 19 here.
    for (; k2 < K2; ++k2) {
      float s = 0.0f;
      for (int32_t r0 = 0; r0 < R0; ++r0)
        for (int32_t r1 = 0; r1 < R1; ++r1) s = s + in[((int64_t(r0) * K1 + k1) * R1 + r1) * K2 + k2];
      out[int64_t(k1) * K2 + k2] = s;
    }
  }
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) void planned_sum_lanes_avx512(float* out, float const* in,
                                                                                  int32_t R0, int32_t K1, int32_t R1,
                                                                                  int32_t K2) {
  for (int32_t k1 = 0; k1 < K1; ++k1)
    for (int32_t k2 = 0; k2 < K2; k2 += 16) {
      // K2 = 20 leaves 4 columns at k2 = 16, so m = (1 << 4) - 1 = 0xF. Full steps take the
      // constant because a shift by 32 or more would be undefined.
      const __mmask16 m = K2 - k2 >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (K2 - k2)) - 1u);
      __m512 s = _mm512_setzero_ps();
      for (int32_t r0 = 0; r0 < R0; ++r0) {
        float const* p = in + (int64_t(r0) * K1 + k1) * R1 * int64_t(K2) + k2;
        for (int32_t r1 = 0; r1 < R1; ++r1) s = _mm512_add_ps(s, _mm512_maskz_loadu_ps(m, p + int64_t(r1) * K2));
      }
      // Lanes outside m stay unwritten: past the row's end they would overwrite the next k1 row,
      // or run beyond out.
      _mm512_mask_storeu_ps(out + int64_t(k1) * K2 + k2, m, s);
    }
}

PlannedSumFn planned_sum_lanes() {
  // Initialised on the first call only, and thread-safe as a function-local static. The widest
  // form is tested first.
  static const PlannedSumFn fn = kdu::movement::cpu_has_avx512() ? &planned_sum_lanes_avx512
                                 : kdu::movement::cpu_has_avx2() ? &planned_sum_lanes_avx2
                                                                 : &planned_sum_lanes_plain;
  return fn;
}

}  // namespace kdu::reduce
