// The first generation's 8-bit output stage of the matrix-unit convolution
// on AVX2 machines: the 32 channels of a pixel, their sums with the biases
// shifted in 32-bit lanes, then clamped, scaled and rounded in 16-bit lanes
// (ztu_conv_fast.h).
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

void scale_stage_u8(ScaleStageU8& st, int32_t const* words, int32_t const* biases, uint32_t acc_bound) {
  st.form = ScaleStageU8::right_only;
  st.sums_fit = acc_bound != 0;
  bool any_rounded = false, all_rounded = true;
  for (uint32_t k = 0; k < 32; ++k) {
    const uint32_t w = uint32_t(words[k]);
    const int32_t f = int32_t(word_shift(w));
    const uint32_t m = 1024 + (w & 0x3FFu);
    const bool right = f <= 20, rounded = ((w >> 22) & 1u) != 0;
    st.bias[k] = biases[k];
    const int64_t b = biases[k];
    st.sums_fit = st.sums_fit && b + acc_bound <= INT32_MAX && b - int64_t(acc_bound) >= INT32_MIN;
    st.shift[k] = right ? 20 - f : 0;
    // Channel k's place in the pack: half h, lane L = (c / 4) % 2, word
    // 4 (c / 8) + c % 4 of the lane.
    const uint32_t h = k / 16, c = k % 16, j = h * 16 + ((c / 4) % 2) * 8 + (c / 8) * 4 + c % 4;
    st.clamp[j] = uint16_t(right ? 4095 : 4096 >> (f - 20));
    st.pow2[j] = uint16_t(right ? 1 : 1u << (f - 20));
    st.mult4[j] = uint16_t(4 * m);
    st.mult2[j] = uint16_t(2 * m);
    st.rounded[j] = rounded ? 0xFFFF : 0;
    any_rounded = any_rounded || rounded;
    all_rounded = all_rounded && rounded;
    if (!right) st.form = ScaleStageU8::general;
  }
  if (st.form != ScaleStageU8::general)
    st.form = !any_rounded ? ScaleStageU8::right_only
                           : (all_rounded ? ScaleStageU8::right_rounded : ScaleStageU8::general);
}

namespace {

KDU_AVX2 inline __m256i words16(uint16_t const* p, uint32_t i) {
  return _mm256_load_si256(reinterpret_cast<__m256i const*>(p + 16 * i));
}

// The codes (at most 511, before the byte saturation) of the channels of
// pack half i from its two vectors of shifted sums: (u m + R) >> 14 as the
// high half of u * 4m (R = 0) or the rounded high half of u * 2m (R = 2^13;
// u <= 4096, 2m < 4096: no signed overflow).
template <uint32_t kForm>
KDU_AVX2 __attribute__((always_inline)) inline __m256i codes16(__m256i a, __m256i b, ScaleStageU8 const& st,
                                                               uint32_t i) {
  // Negative sums go to 0, large ones to 65535, then to the clamp.
  __m256i u = _mm256_min_epu16(_mm256_packus_epi32(a, b), words16(st.clamp, i));
  if constexpr (kForm == ScaleStageU8::right_only) return _mm256_mulhi_epu16(u, words16(st.mult4, i));
  if constexpr (kForm == ScaleStageU8::right_rounded) return _mm256_mulhrs_epi16(u, words16(st.mult2, i));
  u = _mm256_mullo_epi16(u, words16(st.pow2, i));
  return _mm256_blendv_epi8(_mm256_mulhi_epu16(u, words16(st.mult4, i)), _mm256_mulhrs_epi16(u, words16(st.mult2, i)),
                            words16(st.rounded, i));
}

// kCheck: whether a sum may leave 32 bits (tested; else known not to).
template <uint32_t kForm, bool kCheck>
KDU_AVX2 __attribute__((always_inline)) inline bool store_form(uint8_t* dst, int32_t const* acc,
                                                               ScaleStageU8 const& st, uint32_t live) {
  if (dst == nullptr) return true;
  __m256i sh[4];
  __m256i wrapped = _mm256_setzero_si256();
  for (uint32_t i = 0; i < 4; ++i) {
    const __m256i a = lanes8(acc, i), b = lanes8(st.bias, i);
    const __m256i v = _mm256_add_epi32(a, b);
    // The sum left 32 bits where both terms differ in sign from it.
    if constexpr (kCheck)
      wrapped = _mm256_or_si256(wrapped, _mm256_and_si256(_mm256_xor_si256(a, v), _mm256_xor_si256(b, v)));
    sh[i] = _mm256_srav_epi32(v, lanes8(st.shift, i));
  }
  if (kCheck && _mm256_movemask_ps(_mm256_castsi256_ps(wrapped)) != 0) return false;
  // Bytes: channels 0-3, 8-11, 16-19, 24-27 | 4-7, 12-15, 20-23, 28-31 as
  // dwords.
  const __m256i bytes = _mm256_packus_epi16(codes16<kForm>(sh[0], sh[1], st, 0), codes16<kForm>(sh[2], sh[3], st, 1));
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

template <uint32_t kForm, bool kCheck>
KDU_AVX2 bool store_pixels_form(uint8_t* const* dst, int32_t const* acc, uint32_t npx, ScaleStageU8 const& st,
                                uint32_t live) {
  bool all = true;
  for (uint32_t p = 0; p < npx; ++p) all = store_form<kForm, kCheck>(dst[p], acc + 32 * p, st, live) && all;
  return all;
}

template <bool kCheck>
KDU_AVX2 bool store_pixels_checked(uint8_t* const* dst, int32_t const* acc, uint32_t npx, ScaleStageU8 const& st,
                                   uint32_t live) {
  switch (st.form) {
    case ScaleStageU8::right_only:
      return store_pixels_form<ScaleStageU8::right_only, kCheck>(dst, acc, npx, st, live);
    case ScaleStageU8::right_rounded:
      return store_pixels_form<ScaleStageU8::right_rounded, kCheck>(dst, acc, npx, st, live);
    default: return store_pixels_form<ScaleStageU8::general, kCheck>(dst, acc, npx, st, live);
  }
}

}  // namespace

KDU_AVX2 bool store_scale_u8_pixels_avx2(uint8_t* const* dst, int32_t const* acc, uint32_t npx,
                                         ScaleStageU8 const& st, uint32_t live) {
  return st.sums_fit ? store_pixels_checked<false>(dst, acc, npx, st, live)
                     : store_pixels_checked<true>(dst, acc, npx, st, live);
}

KDU_AVX2 bool store_scale_u8_avx2(uint8_t* dst, int32_t const* acc, ScaleStageU8 const& st, uint32_t live) {
  return store_scale_u8_pixels_avx2(&dst, acc, 1, st, live);
}

}  // namespace kdu_mu
