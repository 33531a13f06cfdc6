// The column step of the 8-bit bilinear slice core: plain and AVX2 forms.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "kernels/resize_kernels.h"

namespace kdu::kernels {

void resize_col_pass_u8_plain(uint8_t* out32, uint16_t const* i0, uint16_t const* i1, uint32_t w1) {
  const uint32_t w0 = 0x8888u - w1;
  for (unsigned k = 0; k < 32; ++k) {
    const uint32_t a = w0 * i0[k] + w1 * i1[k];
    const uint32_t h = std::min<uint32_t>((a + 0x8000u) >> 16, 32767u);
    out32[k] = uint8_t(std::min<uint32_t>((h + 64) >> 7, 255u));
  }
}

__attribute__((target("avx2"))) void resize_col_pass_u8_avx2(uint8_t* out32, uint16_t const* i0, uint16_t const* i1,
                                                             uint32_t w1) {
  const __m256i vw0 = _mm256_set1_epi32(int(0x8888u - w1)), vw1 = _mm256_set1_epi32(int(w1));
  const __m256i rnd = _mm256_set1_epi32(0x8000), lim = _mm256_set1_epi32(32767), r7 = _mm256_set1_epi32(64);
  __m256i v[4];
  for (int g = 0; g < 4; ++g) {
    const __m256i a0 = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<__m128i const*>(i0 + 8 * g)));
    const __m256i a1 = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<__m128i const*>(i1 + 8 * g)));
    const __m256i a = _mm256_add_epi32(_mm256_mullo_epi32(a0, vw0), _mm256_mullo_epi32(a1, vw1));
    const __m256i h = _mm256_min_epu32(_mm256_srli_epi32(_mm256_add_epi32(a, rnd), 16), lim);
    v[g] = _mm256_srli_epi32(_mm256_add_epi32(h, r7), 7);  // at most 256: packus saturates to 255
  }
  const __m256i p01 = _mm256_packus_epi32(v[0], v[1]), p23 = _mm256_packus_epi32(v[2], v[3]);
  const __m256i b = _mm256_packus_epi16(p01, p23);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out32), _mm256_permutevar8x32_epi32(b, order));
}

bool resize_avx2_available() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

ResizeColPassFn resize_col_pass_u8() {
  static const ResizeColPassFn fn = resize_avx2_available() ? &resize_col_pass_u8_avx2 : &resize_col_pass_u8_plain;
  return fn;
}

}  // namespace kdu::kernels
