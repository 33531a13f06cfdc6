// AVX2 forms of the flat quantize kernel and of the byte map behind
// requantize and table lookup, for CPUs without the AVX-512 forms.
// A byte map is two halves of eight 16-entry tables (codes below 128 and
// from 128), blended on bit 7 of the code. Within a half the tables are held
// as differences: table k xor table k-1. With c the code's low seven bits,
// c minus 16k keeps bit 7 clear exactly for k up to bits 4 to 6 of the code,
// so the xor of the shuffles of c, c-16, ..., c-112 is the entry of table
// (c >> 4) of the half. The same indices serve both halves.
#include <immintrin.h>

#include <cstdint>

#include "asm/cpu_features.h"
#include "intrinsic/quantize_kernels_internal.h"

#define KDU_AVX2 __attribute__((target("avx2,f16c")))

bool kdu::qkernels::cpu_has_avx2() {
  return kdu::movement::cpu_has_avx2() && kdu::movement::cpu_has_f16c();
}

KDU_AVX2 void kdu::qkernels::avx2::map_bytes(uint8_t* out, uint8_t const* in, uint8_t const* map, uint32_t n) {
  if (n < 32) {
    // No whole vector: not worth the tables.
    for (uint32_t i = 0; i < n; ++i) out[i] = map[in[i]];
    return;
  }
  // deltas[half][k] = table (8 half + k) xor table (8 half + k - 1), the
  // first of each half taken as it is.
  __m256i deltas[2][8];
  for (int half = 0; half < 2; ++half) {
    __m128i previous = _mm_setzero_si128();
    for (int k = 0; k < 8; ++k) {
      const __m128i t = _mm_loadu_si128(reinterpret_cast<__m128i const*>(map + 128 * half + 16 * k));
      deltas[half][k] = _mm256_broadcastsi128_si256(_mm_xor_si128(t, previous));
      previous = t;
    }
  }
  const __m256i step = _mm256_set1_epi8(16);
  const __m256i low_seven = _mm256_set1_epi8(0x7F);
  auto load = [in](uint32_t at) KDU_AVX2 { return _mm256_loadu_si256(reinterpret_cast<__m256i const*>(in + at)); };
  uint32_t i = 0;
  // Two vectors a step, c and e, so that each table loaded serves both: with
  // the four partial results that is 7 of the 8 registers of this ABI.
  for (; i + 64 <= n; i += 64) {
    __m256i c = _mm256_and_si256(load(i), low_seven);
    __m256i e = _mm256_and_si256(load(i + 32), low_seven);
    __m256i t = deltas[0][0];
    __m256i low_c = _mm256_shuffle_epi8(t, c), low_e = _mm256_shuffle_epi8(t, e);
    t = deltas[1][0];
    __m256i high_c = _mm256_shuffle_epi8(t, c), high_e = _mm256_shuffle_epi8(t, e);
    for (int k = 1; k < 8; ++k) {
      c = _mm256_sub_epi8(c, step);
      e = _mm256_sub_epi8(e, step);
      // Keeps the steps in order: reassociated, the registers do not hold
      // the partial results and they spill.
      asm("" : "+x"(c), "+x"(e), "+x"(low_c), "+x"(high_c), "+x"(low_e), "+x"(high_e));
      t = deltas[0][k];
      low_c = _mm256_xor_si256(low_c, _mm256_shuffle_epi8(t, c));
      low_e = _mm256_xor_si256(low_e, _mm256_shuffle_epi8(t, e));
      t = deltas[1][k];
      high_c = _mm256_xor_si256(high_c, _mm256_shuffle_epi8(t, c));
      high_e = _mm256_xor_si256(high_e, _mm256_shuffle_epi8(t, e));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_blendv_epi8(low_c, high_c, load(i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 32), _mm256_blendv_epi8(low_e, high_e, load(i + 32)));
  }
  if (i + 32 <= n) {
    // One vector left over, by the same steps.
    __m256i c = _mm256_and_si256(load(i), low_seven);
    __m256i low = _mm256_shuffle_epi8(deltas[0][0], c);
    __m256i high = _mm256_shuffle_epi8(deltas[1][0], c);
    for (int k = 1; k < 8; ++k) {
      c = _mm256_sub_epi8(c, step);
      asm("" : "+x"(c), "+x"(low), "+x"(high));
      low = _mm256_xor_si256(low, _mm256_shuffle_epi8(deltas[0][k], c));
      high = _mm256_xor_si256(high, _mm256_shuffle_epi8(deltas[1][k], c));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_blendv_epi8(low, high, load(i)));
    i += 32;
  }
  for (; i < n; ++i) out[i] = map[in[i]];
}

namespace {

// The 16-bit results of 8 floats as int32, less k (the bias below, or the
// bias less the zero point), saturated to 16 bits by the pack that follows:
//  - the product clamped to [-32768, 32768] on its bits: an unsigned minimum
//    takes every negative value from -32768 down (-infinity and negative
//    NaNs too) to -32768, a signed one every positive value from 32768 up
//    (+infinity and positive NaNs) to 32768, so that a NaN counts as the
//    largest value of its sign;
//  - rounded to half precision's 11 significant bits, to nearest even, by
//    splitting: with c = 8193 p (2^13 + 1), c - (c - p) is p to 11 bits.
//    That is exactly the half for every value from half's smallest normal
//    up (all 2^32 patterns checked), and values below that stay below
//    2^-14, which give 0 either way;
//  - plus 196608.5 in single precision (1/64 resolution, the half point
//    added exactly): a sum t in [2^17, 2^18), whose bits are 0x48000000 plus
//    64 (t - 2^17); floor(t) - 196608, the 1/64 sum rounded half up, is then
//    (bits >> 6) - 0x1210000.
// Values of 32768 in magnitude give 32768 or -32768.
KDU_AVX2 inline __m256i quantize8_i32(__m256 x, __m256 r, __m256i k) {
  const __m256i b = _mm256_castps_si256(_mm256_mul_ps(x, r));
  const __m256i held =
      _mm256_min_epi32(_mm256_min_epu32(b, _mm256_set1_epi32(int32_t(0xC7000000u))), _mm256_set1_epi32(0x47000000));
  const __m256 p = _mm256_castsi256_ps(held);
  const __m256 c = _mm256_mul_ps(p, _mm256_set1_ps(8193.0f));
  const __m256 t = _mm256_add_ps(_mm256_sub_ps(c, _mm256_sub_ps(c, p)), _mm256_set1_ps(196608.5f));
  return _mm256_sub_epi32(_mm256_srli_epi32(_mm256_castps_si256(t), 6), k);
}

// The codes of 32 floats. kFolded: the zero point is in k, and a result's
// 8-bit clamp takes the sum whole (clamp_u8(sat16(q + zp)) = clamp_u8(q +
// zp)); otherwise the zero point is added to the saturated results. The two
// differ only for a result of 32768 with a zero point from -32768 to -32513,
// which puts 32767 plus it below 255.
template <bool kFolded>
KDU_AVX2 inline __m256i quantize32(float const* in, __m256 r, __m256i k, __m256i zp16) {
  __m256i a = _mm256_packs_epi32(quantize8_i32(_mm256_loadu_ps(in), r, k), quantize8_i32(_mm256_loadu_ps(in + 8), r, k));
  __m256i b =
      _mm256_packs_epi32(quantize8_i32(_mm256_loadu_ps(in + 16), r, k), quantize8_i32(_mm256_loadu_ps(in + 24), r, k));
  if constexpr (!kFolded) {
    a = _mm256_adds_epi16(a, zp16);
    b = _mm256_adds_epi16(b, zp16);
  }
  // The two packs leave the four groups of 8 interleaved by lane.
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

template <bool kFolded>
KDU_AVX2 uint32_t quantize_run(uint8_t* out, float rs, int32_t zero_point, float const* in, uint32_t n) {
  const __m256 r = _mm256_set1_ps(rs);
  const int32_t zp = int32_t(int16_t(uint16_t(zero_point)));
  const __m256i k = _mm256_set1_epi32(0x1210000 - (kFolded ? zp : 0));
  const __m256i zp16 = _mm256_set1_epi16(int16_t(zp));
  uint32_t i = 0;
  for (; i + 32 <= n; i += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), quantize32<kFolded>(in + i, r, k, zp16));
  return i;
}

}  // namespace

KDU_AVX2 void kdu::qkernels::avx2::quantize_f32_to_u8_flat(uint8_t* out, float scale, int32_t zero_point,
                                                            float const* in, uint32_t n) {
  const float rs = 1.0f / scale;
  const bool folded = int16_t(uint16_t(zero_point)) > -32513;
  uint32_t i = folded ? quantize_run<true>(out, rs, zero_point, in, n) : quantize_run<false>(out, rs, zero_point, in, n);
  for (; i < n; ++i) out[i] = quantize_one_f32_to_u8(in[i], rs, zero_point);
}

void kdu::qkernels::avx2::requantize_flat_b(uint8_t* out, uint8_t const* in, uint32_t n, uint32_t requant_word,
                                            uint32_t zero_word) {
  if (requantize_lanes(out, in, n, requant_word, zero_word)) return;
  uint8_t map[256];
  requant_map(map, requant_word, zero_word);
  map_bytes(out, in, map, n);
}

void kdu::qkernels::avx2::table_lookup_flat_b(uint8_t* out, uint8_t const* in, uint8_t const* table, uint32_t n) {
  uint8_t map[256];
  table_map(map, table);
  map_bytes(out, in, map, n);
}
