// AVX2 forms of the main half-to-u8 quantisation, 32 values at a time: the
// product rounded to half and back by the F16C conversions (exact for every
// value but NaN payloads, which give 0 either way), NaN set to 0, the value
// held at most 65536, converted to nearest even, packed to int16 with
// saturation, the offset added under 16-bit saturation, then packed to
// 0..255.
#include <immintrin.h>

#include <cstdint>

#include "asm/cpu_features.h"
#include "quantize_hf_u8.h"
#include "vector_form.h"

#define KDU_AVX2_F16C __attribute__((target("avx2,f16c")))

namespace {

KDU_AVX2_F16C inline __m256i to_int16_range(__m128i halves, __m256 r) {
  constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  const __m256 t = _mm256_cvtph_ps(_mm256_cvtps_ph(_mm256_mul_ps(_mm256_cvtph_ps(halves), r), kNearest));
  const __m256 numbers = _mm256_and_ps(t, _mm256_cmp_ps(t, t, _CMP_ORD_Q));
  // Below -2^31 (the negative infinity) the conversion gives INT32_MIN,
  // which the pack saturates as it should; the positive infinity is held.
  return _mm256_cvtps_epi32(_mm256_min_ps(numbers, _mm256_set1_ps(65536.0f)));
}

// 32 halves in order to 32 bytes in order.
KDU_AVX2_F16C inline __m256i quantize32(uint16_t const* p, __m256 r, __m256i o16) {
  auto load8 = [p](int k) { return _mm_loadu_si128(reinterpret_cast<__m128i const*>(p + 8 * k)); };
  const __m256i a = _mm256_adds_epi16(_mm256_packs_epi32(to_int16_range(load8(0), r), to_int16_range(load8(1), r)), o16);
  const __m256i b = _mm256_adds_epi16(_mm256_packs_epi32(to_int16_range(load8(2), r), to_int16_range(load8(3), r)), o16);
  // The two packs leave the four groups of 8 interleaved by lane.
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

bool covered() { return kora::use_avx2() && kdu::movement::cpu_has_f16c(); }

KDU_AVX2_F16C void quantize_run(uint8_t* out, uint16_t const* in, uint32_t n, float r, int16_t o) {
  const __m256 rv = _mm256_set1_ps(r);
  const __m256i o16 = _mm256_set1_epi16(o);
  uint32_t i = 0;
  for (; i + 32 <= n; i += 32) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), quantize32(in + i, rv, o16));
  for (; i < n; ++i) out[i] = kdu::quant::quantize_hf_u8_main(in[i], r, o);
}

// Each row's two column pairs: 64 interleaved halves (column 2 pair and
// 2 pair + 1, channel by channel) to 64 bytes, then split into the two
// columns' 32 channels.
KDU_AVX2_F16C void quantize_block(uint8_t* block8, uint16_t const* block16, uint32_t half, float r, int16_t o) {
  const __m256 rv = _mm256_set1_ps(r);
  const __m256i o16 = _mm256_set1_epi16(o);
  // Within each 128-bit lane: even bytes to the low 8, odd bytes to the high 8.
  const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12,
                                         14, 1, 3, 5, 7, 9, 11, 13, 15);
  for (uint32_t row = 0; row < 8; ++row)
    for (uint32_t pair = 0; pair < 2; ++pair) {
      uint16_t const* src = block16 + row * 128 + pair * 64;
      // Quadwords: even bytes of lane 0, of lane 1, odd bytes of lane 0, of lane 1.
      const __m256i x = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(quantize32(src, rv, o16), split), 0xD8);
      const __m256i y = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(quantize32(src + 32, rv, o16), split), 0xD8);
      uint8_t* dst = block8 + row * 256 + (half * 4 + 2 * pair) * 32;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permute2x128_si256(x, y, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), _mm256_permute2x128_si256(x, y, 0x31));
    }
}

}  // namespace

bool kdu::quant::quantize_hf_u8_run_avx2(uint8_t* out, uint16_t const* in, uint32_t n, float r, int16_t o) {
  if (!covered()) return false;
  quantize_run(out, in, n, r, o);
  return true;
}

bool kdu::quant::quantize_hf_u8_block_avx2(uint8_t* block8, uint16_t const* block16, uint32_t half, float r,
                                           int16_t o) {
  if (!covered()) return false;
  quantize_block(block8, block16, half, r, o);
  return true;
}

namespace {

// To u16, 8 at a time: the product with NaN set to 0, converted to nearest
// even (a product of 2^31 or more comes out of the conversion as 0x80000000
// and is turned into 0x7FFFFFFF, as the saturating conversion gives), held
// where adding the offset stays inside 32 bits and lands in 0..65535 when
// the exact sum does, then the offset added and the unsigned pack's
// saturation.
KDU_AVX2_F16C inline __m256i to_u16_lanes(__m128i halves, __m256 r, __m256i lo, __m256i hi, __m256i o) {
  const __m256 p = _mm256_mul_ps(_mm256_cvtph_ps(halves), r);
  const __m256 numbers = _mm256_and_ps(p, _mm256_cmp_ps(p, p, _CMP_ORD_Q));
  const __m256i over = _mm256_castps_si256(_mm256_cmp_ps(numbers, _mm256_set1_ps(2147483648.0f), _CMP_GE_OQ));
  const __m256i v = _mm256_xor_si256(_mm256_cvtps_epi32(numbers), over);
  return _mm256_add_epi32(_mm256_min_epi32(_mm256_max_epi32(v, lo), hi), o);
}

KDU_AVX2_F16C void quantize_u16_run(uint16_t* out, uint16_t const* in, uint32_t n, float r, int32_t o) {
  const __m256 rv = _mm256_set1_ps(r);
  // Exact sums v + o in 0..65535 need v in [-o, 65535 - o]; the bounds held
  // to 32 bits (a bound cut there leaves sums outside 0..65535 that the
  // pack saturates).
  auto held = [](int64_t x) { return int32_t(x < INT32_MIN ? INT32_MIN : (x > INT32_MAX ? INT32_MAX : x)); };
  const __m256i lo = _mm256_set1_epi32(held(-int64_t(o))), hi = _mm256_set1_epi32(held(65535 - int64_t(o)));
  const __m256i ov = _mm256_set1_epi32(o);
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i a = to_u16_lanes(_mm_loadu_si128(reinterpret_cast<__m128i const*>(in + i)), rv, lo, hi, ov);
    const __m256i b = to_u16_lanes(_mm_loadu_si128(reinterpret_cast<__m128i const*>(in + i + 8)), rv, lo, hi, ov);
    // The pack interleaves the two vectors by lane.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8));
  }
  for (; i < n; ++i) out[i] = kdu::quant::quantize_hf_u16_one(in[i], r, o);
}

}  // namespace

bool kdu::quant::quantize_hf_u16_run_avx2(uint16_t* out, uint16_t const* in, uint32_t n, float r, int32_t o) {
  if (!covered()) return false;
  quantize_u16_run(out, in, n, r, o);
  return true;
}
