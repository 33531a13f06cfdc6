// The first generation's 8-bit output stage of the matrix-unit convolution
// on AVX2 machines: the 32 channels of a pixel in four vectors of 32-bit
// lanes. The code of v = acc + bias is 0 for v <= 0 and 255 from the
// channel's vmax on, and between them fits 32 bits: u = v shifted by e - 20,
// code = (u m + round) >> 14.
#include <climits>
#include <cstdint>
#include <cstring>

#include "matrix_unit_contract.h"
#include "vnni_target.h"
#include "ztu_conv_fast.h"

#define KDU_AVX2 __attribute__((target("avx2")))

namespace kdu_mu {

namespace {
// Lanes 8 i to 8 i + 7 of p.
KDU_AVX2 inline __m256i lanes8(int32_t const* p, uint32_t i) {
  return _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p + 8 * i));
}
}  // namespace

void scale_stage_u8(ScaleStageU8& st, int32_t const* words, int32_t const* biases) {
  for (uint32_t k = 0; k < 32; ++k) {
    const uint32_t w = uint32_t(words[k]);
    const int32_t e = int32_t(word_shift(w));
    st.bias[k] = biases[k];
    st.left[k] = e > 20 ? e - 20 : 0;
    st.right[k] = e > 20 ? 0 : 20 - e;
    st.mul[k] = int32_t(1024 + (w & 0x3FFu));
    st.rnd[k] = int32_t((w >> 22) & 1u) << 13;
    // The first v whose code reaches 255: (v 2^e) >> 20 >= U with U the
    // least integer for which U m + round >= 255 * 2^14; past 32 bits every
    // code below it is under 255.
    const int64_t m = 1024 + (w & 0x3FFu), target = 255 * 16384 - int64_t(st.rnd[k]);
    const int64_t U = (target + m - 1) / m;
    const int64_t first = e <= 20 ? U << (20 - e) : (U + (int64_t(1) << (e - 20)) - 1) >> (e - 20);
    st.vmax[k] = int32_t(first > INT32_MAX ? INT32_MAX : first);
  }
}

KDU_AVX2 bool store_scale_u8_avx2(uint8_t* dst, int32_t const* acc, ScaleStageU8 const& st, uint32_t live) {
  __m256i code[4];
  __m256i wrapped = _mm256_setzero_si256();
  for (uint32_t i = 0; i < 4; ++i) {
    const __m256i a = lanes8(acc, i), b = lanes8(st.bias, i);
    const __m256i v = _mm256_add_epi32(a, b);
    // The sum left 32 bits where both terms differ in sign from it.
    wrapped = _mm256_or_si256(wrapped, _mm256_and_si256(_mm256_xor_si256(a, v), _mm256_xor_si256(b, v)));
    const __m256i c = _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), lanes8(st.vmax, i));
    const __m256i u = _mm256_srlv_epi32(_mm256_sllv_epi32(c, lanes8(st.left, i)), lanes8(st.right, i));
    const __m256i y = _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(u, lanes8(st.mul, i)), lanes8(st.rnd, i)), 14);
    code[i] = _mm256_min_epi32(y, _mm256_set1_epi32(255));
  }
  if (_mm256_movemask_ps(_mm256_castsi256_ps(wrapped)) != 0) return false;
  // Channels 0-3, 8-11, 16-19, 24-27 | 4-7, 12-15, 20-23, 28-31 as dwords.
  const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(code[0], code[1]), _mm256_packs_epi32(code[2], code[3]));
  const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  if (live >= 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), ordered);
  } else {
    alignas(32) uint8_t out[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(out), ordered);
    std::memcpy(dst, out, live);
  }
  return true;
}

}  // namespace kdu_mu
