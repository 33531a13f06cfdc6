// The plain conversion of the second generation's 16-bit-activation kernels
// on AVX2 machines, bit for bit convert_gen2_u16: the segments' sums added in
// 64-bit lanes, the 64-bit product from two 32-bit multiplies, the floor
// shift of a signed value through the logical one of its complement.
#include "matrix_unit_contract.h"
#include "vnni_target.h"
#include "ztu_conv_words_u16.h"

#define KDU_AVX2 __attribute__((target("avx2")))

namespace kdu_mu {

void words_u16_stage(WordsU16Stage& st, int32_t const* rec, int64_t const* weight_sums, bool wide_weights) {
  for (uint32_t kk = 0; kk < 32; ++kk) {
    // Channel kk: half kk / 16, pair kk % 16 of the records for 16-bit
    // weights; half kk % 2, pair kk / 2 for 8-bit ones.
    const uint32_t h = wide_weights ? kk / 16 : kk % 2, c = wide_weights ? kk % 16 : kk / 2;
    const uint32_t lo = uint32_t(rec[64 * h + 2 * c]), hi = uint32_t(rec[64 * h + 2 * c + 1]);
    const int32_t b = rec[64 * h + 32 + 2 * c];
    const int sh = (wide_weights ? 53 : 45) - int(word_shift(lo));
    st.pre[kk] = 32768 * weight_sums[kk] + int64_t(b) * (wide_weights ? 256 : 1);
    st.mul[kk] = mantissa22(lo, hi);
    st.rnd[kk] = ((lo >> 22) & 1u) ? int64_t(1) << (sh - 1) : 0;
    st.sh[kk] = sh;
    st.zero_code[kk] = ((lo >> 23) & 0xFFu) | (((hi >> 23) & 0xFFu) << 8);
  }
}

namespace {
KDU_AVX2 inline __m256i ld(int64_t const* p) { return _mm256_load_si256(reinterpret_cast<__m256i const*>(p)); }
KDU_AVX2 inline __m256i widen4(int32_t const* p) {
  return _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p)));
}
}  // namespace

KDU_AVX2 void convert_words_u16_avx2(uint32_t* codes, int32_t const* const* hi, int32_t const* const* lo,
                                     uint32_t nseg, WordsU16Stage const& st) {
  const __m256i zero = _mm256_setzero_si256(), top = _mm256_set1_epi64x(65535);
  const __m256i low_dwords = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  for (uint32_t q = 0; q < 8; ++q) {
    __m256i s = zero;
    if (lo == nullptr)
      for (uint32_t sg = 0; sg < nseg; ++sg) s = _mm256_add_epi64(s, widen4(hi[sg] + 4 * q));
    else
      for (uint32_t sg = 0; sg < nseg; ++sg)
        s = _mm256_add_epi64(s, _mm256_add_epi64(_mm256_slli_epi64(widen4(hi[sg] + 4 * q), 8), widen4(lo[sg] + 4 * q)));
    const __m256i a = _mm256_add_epi64(s, ld(st.pre + 4 * q)), m = ld(st.mul + 4 * q);
    // a m = (a >> 32) m 2^32 + (a mod 2^32) m, wrapping in 64 bits.
    const __m256i prod = _mm256_add_epi64(_mm256_mul_epu32(a, m), _mm256_slli_epi64(_mm256_mul_epi32(_mm256_srli_epi64(a, 32), m), 32));
    const __m256i t = _mm256_add_epi64(prod, ld(st.rnd + 4 * q));
    const __m256i neg = _mm256_cmpgt_epi64(zero, t);
    __m256i y = _mm256_xor_si256(_mm256_srlv_epi64(_mm256_xor_si256(t, neg), ld(st.sh + 4 * q)), neg);
    y = _mm256_add_epi64(y, ld(st.zero_code + 4 * q));
    y = _mm256_andnot_si256(_mm256_cmpgt_epi64(zero, y), y);
    y = _mm256_blendv_epi8(y, top, _mm256_cmpgt_epi64(y, top));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + 4 * q),
                     _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(y, low_dwords)));
  }
}

}  // namespace kdu_mu
