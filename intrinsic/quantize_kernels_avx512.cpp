// AVX-512 (F, BW, VBMI) forms of the flat requantize, quantize and table
// lookup kernels. A byte-to-byte map (the requantisation of one code, or a
// table entry) is a 256-byte table held in four 512-bit registers; two
// two-table byte permutes and a blend on bit 7 map 64 bytes.
// GCC 12 reports the undefined registers of its own intrinsic headers.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstdint>

#include "intrinsic/quantize_kernels_internal.h"
#include "kernels/quantize_kernels.h"

#define KDU_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi")))

bool kdu::qkernels::cpu_has_fast() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
  }();
  return has;
}

namespace {

KDU_AVX512 inline __mmask64 first_bytes(uint32_t n) {
  return n >= 64 ? ~__mmask64(0) : ((__mmask64(1) << n) - 1);
}

}  // namespace

// out[i] = map[in[i]] for i < n; reads and writes only those bytes.
KDU_AVX512 void kdu::qkernels::fast::map_bytes(uint8_t* out, uint8_t const* in, uint8_t const* map, uint32_t n) {
  const __m512i t0 = _mm512_loadu_si512(map);
  const __m512i t1 = _mm512_loadu_si512(map + 64);
  const __m512i t2 = _mm512_loadu_si512(map + 128);
  const __m512i t3 = _mm512_loadu_si512(map + 192);
  uint32_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const __m512i x0 = _mm512_loadu_si512(in + i);
    const __m512i x1 = _mm512_loadu_si512(in + i + 64);
    const __m512i lo0 = _mm512_permutex2var_epi8(t0, x0, t1);
    const __m512i hi0 = _mm512_permutex2var_epi8(t2, x0, t3);
    const __m512i lo1 = _mm512_permutex2var_epi8(t0, x1, t1);
    const __m512i hi1 = _mm512_permutex2var_epi8(t2, x1, t3);
    _mm512_storeu_si512(out + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(x0), lo0, hi0));
    _mm512_storeu_si512(out + i + 64, _mm512_mask_blend_epi8(_mm512_movepi8_mask(x1), lo1, hi1));
  }
  for (; i < n; i += 64) {
    const __mmask64 k = first_bytes(n - i);
    const __m512i x = _mm512_maskz_loadu_epi8(k, in + i);
    const __m512i lo = _mm512_permutex2var_epi8(t0, x, t1);
    const __m512i hi = _mm512_permutex2var_epi8(t2, x, t3);
    _mm512_mask_storeu_epi8(out + i, k, _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), lo, hi));
  }
}

namespace {

// 16 codes of quantize_f32_to_u8_flat (see quantize_one_f32_to_u8).
KDU_AVX512 inline __m128i quantize16(__m512i x_bits, __m512 r, __m512i zp) {
  const __m512 p = _mm512_mul_ps(_mm512_castsi512_ps(x_bits), r);
  const __m256i h = _mm512_cvtps_ph(p, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __mmask16 small =
      _mm256_cmplt_epu16_mask(_mm256_and_si256(h, _mm256_set1_epi16(0x7FFF)), _mm256_set1_epi16(0x7800));
  const __m512 v = _mm512_add_ps(_mm512_cvtph_ps(h), _mm512_set1_ps(196608.0f));
  const __m512i sh = _mm512_add_epi32(_mm512_slli_epi32(_mm512_castps_si512(v), 10), _mm512_set1_epi32(0x8000));
  const __m512i rounded = _mm512_srai_epi32(sh, 16);
  const __m512i sat = _mm512_xor_si512(_mm512_srai_epi32(_mm512_cvtepi16_epi32(h), 15), _mm512_set1_epi32(0x7FFF));
  __m512i q = _mm512_mask_blend_epi32(small, sat, rounded);
  q = _mm512_add_epi32(q, zp);
  q = _mm512_min_epi32(_mm512_max_epi32(q, _mm512_setzero_si512()), _mm512_set1_epi32(255));
  return _mm512_cvtepi32_epi8(q);
}

// The signed 16-bit results of 16 floats before the zero point, as int32:
// the product clamped to [-32768, 32767] first (the same codes: every larger
// magnitude saturates, and 32767 becomes the half value 32768, which
// saturates when packed), a positive NaN taken as 32767 by the clamp and a
// negative one set to -32768; then the half rounding, the 1/64 bias sum and
// floor(sum - 196607.5), that is the half-up integer of the 1/64 value.
KDU_AVX512 inline __m512i quantize16_i32(__m512 x, __m512 r) {
  const __m512 p = _mm512_mul_ps(x, r);
  const __mmask16 neg_nan = _mm512_cmpgt_epu32_mask(_mm512_castps_si512(p), _mm512_set1_epi32(int32_t(0xFF800000u)));
  const __m512 c = _mm512_max_ps(_mm512_min_ps(p, _mm512_set1_ps(32767.0f)), _mm512_set1_ps(-32768.0f));
  const __m512 v = _mm512_cvtph_ps(_mm512_cvtps_ph(c, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  const __m512 t = _mm512_sub_ps(_mm512_add_ps(v, _mm512_set1_ps(196608.0f)), _mm512_set1_ps(196607.5f));
  const __m512i q = _mm512_cvt_roundps_epi32(t, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  return _mm512_mask_mov_epi32(q, neg_nan, _mm512_set1_epi32(-32768));
}

}  // namespace

KDU_AVX512 void kdu::qkernels::fast::quantize_f32_to_u8_flat(uint8_t* out, float scale, int32_t zero_point,
                                                              float const* in, uint32_t n) {
  const __m512 r = _mm512_set1_ps(1.0f / scale);
  const __m512i zp = _mm512_set1_epi32(int32_t(int16_t(uint16_t(zero_point))));
  const __m512i zp16 = _mm512_set1_epi16(int16_t(uint16_t(zero_point)));
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  uint32_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i q0 = quantize16_i32(_mm512_loadu_ps(in + i), r);
    const __m512i q1 = quantize16_i32(_mm512_loadu_ps(in + i + 16), r);
    const __m512i a = _mm512_adds_epi16(_mm512_packs_epi32(q0, q1), zp16);
    const __m512i q2 = quantize16_i32(_mm512_loadu_ps(in + i + 32), r);
    const __m512i q3 = quantize16_i32(_mm512_loadu_ps(in + i + 48), r);
    const __m512i b = _mm512_adds_epi16(_mm512_packs_epi32(q2, q3), zp16);
    _mm512_storeu_si512(out + i, _mm512_permutexvar_epi32(order, _mm512_packus_epi16(a, b)));
  }
  for (; i < n; i += 16) {
    const uint32_t left = n - i < 16 ? n - i : 16;
    const __mmask16 k = __mmask16((1u << left) - 1u);
    const __m128i q = quantize16(_mm512_maskz_loadu_epi32(k, in + i), r, zp);
    _mm_mask_storeu_epi8(out + i, k, q);
  }
}

void kdu::qkernels::fast::requantize_flat_b(uint8_t* out, uint8_t const* in, uint32_t n, uint32_t requant_word,
                                            uint32_t zero_word) {
  alignas(64) uint8_t map[256];
  requant_map(map, requant_word, zero_word);
  kdu::qkernels::fast::map_bytes(out, in, map, n);
}

void kdu::qkernels::fast::table_lookup_flat_b(uint8_t* out, uint8_t const* in, uint8_t const* table, uint32_t n) {
  alignas(64) uint8_t map[256];
  table_map(map, table);
  kdu::qkernels::fast::map_bytes(out, in, map, n);
}
