// AVX2 form of the 2x2 stride-2 8-bit max pooling slice kernel: each output
// pixel is the byte maximum of four 32-byte input records (two rows, two
// columns, always inside one input block for start code 0), requantised in
// 16-bit lanes: (x - zin) << k, a rounding Q15 multiply (mulhrs), zout << s
// added with saturation, a rounding shift by s and an unsigned pack. Slices
// of fewer than 32 channels take the plain form.
// GCC 12 reports the undefined registers of its own intrinsic headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstdint>

#include "intrinsic/pooling_kernels_internal.h"
#include "kernels/pooling_kernels.h"

#define KDU_AVX2 __attribute__((target("avx2")))

namespace kdu::poolk {

bool pooling_fast_available() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

KDU_AVX2 void maxpoolb2x2_slice_fast(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                     uint32_t requant_word) {
  if (out->depth < 32) {
    kdu::kernels::maxpoolb2x2_slice_plain(out, in, zero_word, requant_word);
    return;
  }
  uint8_t* const* it = kdu::kernels::view_table(*in);
  uint8_t* const* ot = kdu::kernels::view_table(*out);
  const uint32_t k = requant_word >> 24, s = (requant_word >> 16) & 0xFFu;
  const __m256i zin = _mm256_set1_epi16(int16_t(zero_word & 0xFFu));
  const __m256i mult = _mm256_set1_epi16(int16_t(requant_word & 0xFFFFu));
  const __m256i zs = _mm256_set1_epi16(int16_t(uint16_t(((zero_word >> 16) << s) & 0xFFFFu)));
  const __m256i rnd = _mm256_set1_epi16(int16_t(s == 0 ? 0 : (1 << (s - 1))));
  const __m128i kc = _mm_cvtsi32_si128(int(k)), sc = _mm_cvtsi32_si128(int(s));
  auto requant = [&](__m128i half) KDU_AVX2 {
    __m256i t = _mm256_sub_epi16(_mm256_cvtepu8_epi16(half), zin);
    t = _mm256_sll_epi16(t, kc);
    __m256i p = _mm256_mulhrs_epi16(t, mult);
    p = _mm256_adds_epi16(p, zs);
    return _mm256_sra_epi16(_mm256_adds_epi16(p, rnd), sc);
  };
  for (uint32_t y = 0; y < out->height; ++y) {
    const uint32_t r = 2 * y;
    uint8_t* const* irow = it + (r / 8) * in->stride_h;
    uint8_t* const* orow = ot + (y / 8) * out->stride_h;
    const uint32_t ioff = (r % 8) * 256, ooff = (y % 8) * 256;
    for (uint32_t x = 0; x < out->width; ++x) {
      const uint32_t c = 2 * x;
      const uint8_t* p = irow[(c / 8) * in->stride_w] + ioff + (c % 8) * 32;
      const __m256i a = _mm256_max_epu8(_mm256_load_si256(reinterpret_cast<const __m256i*>(p)),
                                        _mm256_load_si256(reinterpret_cast<const __m256i*>(p + 32)));
      const __m256i b = _mm256_max_epu8(_mm256_load_si256(reinterpret_cast<const __m256i*>(p + 256)),
                                        _mm256_load_si256(reinterpret_cast<const __m256i*>(p + 288)));
      const __m256i m = _mm256_max_epu8(a, b);
      const __m256i lo = requant(_mm256_castsi256_si128(m));
      const __m256i hi = requant(_mm256_extracti128_si256(m, 1));
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
      uint8_t* o = orow[(x / 8) * out->stride_w] + ooff + (x % 8) * 32;
      _mm256_store_si256(reinterpret_cast<__m256i*>(o), packed);
    }
  }
}

}  // namespace kdu::poolk
